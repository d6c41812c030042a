// A management-domain session (scope 4, no contact) on a management server
// with managed nodes on loopback addresses: the server's own daemon and each
// node of its Noxel node table, every one with its root, its qznoxeld and a
// scripted resource manager serving the same class.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_nodes.h"
#include "quelt/cu/clock.h"
#include "quelt/di/di.h"
#include "quelt/mc/mc.h"

namespace {

using kelmo_e2e::json;
using kelmo_e2e::Node;
using kelmo_e2e::RootScope;
using kelmo_e2e::ScriptedManager;
using namespace std::chrono_literals;

constexpr const char* kClass = "Test.Gadget";

json gadgetFixture(const std::string& rm_name, const std::vector<std::string>& names) {
  json fixture = json::parse(R"({"classes": [{"name": "Test.Gadget",
      "persistent": [["Name", "string"]], "dynamic": [["OpState", "int32"]]}]})");
  fixture["rm_name"] = rm_name;
  json resources = json::array();
  for (const std::string& name : names) resources.push_back({{"Name", name}, {"OpState", 2}});
  fixture["classes"][0]["resources"] = resources;
  return fixture;
}

std::string lastError() {
  cu_error_t* err = nullptr;
  cu_get_error_1(&err);
  quelt_cu::ErrorPtr owned(err);
  return quelt_cu::errorMessage(owned.get());
}

template <typename T>
struct Rsp {
  T* p = nullptr;
  ~Rsp() { mc_free_response_1(p); }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// What the dispatcher saw: each event as "node:OpState".
struct Seen {
  std::mutex mutex;
  std::vector<std::string> events;
};

void recordEvent(mc_sess_hndl_t, mc_event_2_t* event, void* argument) {
  auto* seen = static_cast<Seen*>(argument);
  std::string text = event->mc_node_name ? event->mc_node_name : "?";
  for (uint32_t i = 0; i < event->mc_attr_count; ++i)
    if (std::string(event->mc_attrs[i].mc_at_name) == "OpState")
      text += ":" + std::to_string(event->mc_attrs[i].mc_at_value.val_int32);
  {
    std::lock_guard lock(seen->mutex);
    seen->events.push_back(text);
  }
  mc_free_response_1(event);
}

// Registers the session for OpState == 1 on the class; the answer's error.
int registerForOpState(mc_sess_hndl_t session, const char* class_name, Seen& seen) {
  Rsp<mc_reg_rsp_t> registered;
  const char* names[] = {"OpState"};
  EXPECT_EQ(mc_reg_event_select_bp_2(session, registered.out(), 2, class_name, nullptr, names, 1,
                                     "OpState == 1", nullptr, recordEvent, &seen),
            MC_OK)
      << lastError();
  return registered.p ? registered->mc_error.mc_errnum : -1;
}

// While it lives, the process clock runs a hundred times fast.
class FastClock {
 public:
  FastClock() { quelt_cu::installClock(&clock_); }
  ~FastClock() { quelt_cu::installClock(nullptr); }
  FastClock(const FastClock&) = delete;
  FastClock& operator=(const FastClock&) = delete;

 private:
  quelt_cu::ScaledClock clock_{0.01};
};

class DomainSessionTest : public ::testing::Test {
 protected:
  DomainSessionTest() {
    node_a_.trust(server_);
    node_b_.trust(server_);
    // The server knows each node's daemon by its host key.
    for (const Node* node : {&node_a_, &node_b_, &node_stopped_}) server_.trustKeyOf(*node);
    // The server's table: node A, node B, and a node whose daemon never
    // answers (stopped), which a session start must not wait for.
    addToTable(node_a_);
    addToTable(node_b_);
    addToTable(node_stopped_);
    node_stopped_.noxel().process().signal(SIGSTOP);
  }
  ~DomainSessionTest() override { node_stopped_.noxel().process().signal(SIGCONT); }

  void addToTable(const Node& node) {
    RootScope scope(server_.root());
    di_table_handle_t txn = nullptr;
    ASSERT_EQ(di_init_table_1(DI_TABLE_ADD, &txn), DI_RC_OK);
    const char* names[] = {node.config().node_name.c_str()};
    const char* addresses[] = {node.config().address.c_str()};
    ASSERT_EQ(di_mn_table_entry_1(txn, node.config().node_id, names[0], names, 1, addresses, 1),
              DI_RC_OK);
    ASSERT_EQ(di_refresh_table_1(txn), DI_RC_OK);
    di_free_table_1(txn);
  }

  // Entries of the server's table with no daemon behind them.
  void addBareEntries(const std::vector<std::string>& addresses) {
    RootScope scope(server_.root());
    di_table_handle_t txn = nullptr;
    ASSERT_EQ(di_init_table_1(DI_TABLE_ADD, &txn), DI_RC_OK);
    for (size_t i = 0; i < addresses.size(); ++i) {
      const std::string name = "gone" + std::to_string(i);
      const char* names[] = {name.c_str()};
      const char* entry_addresses[] = {addresses[i].c_str()};
      ASSERT_EQ(di_mn_table_entry_1(txn, 0x100000 + i, names[0], names, 1, entry_addresses, 1),
                DI_RC_OK);
    }
    ASSERT_EQ(di_refresh_table_1(txn), DI_RC_OK);
    di_free_table_1(txn);
  }

  // A session of the server, as its daemon's classes open one.
  mc_sess_hndl_t startOnServer(mc_session_opts_t options) {
    RootScope scope(server_.root());
    mc_sess_hndl_t session = nullptr;
    EXPECT_EQ(mc_start_session_2(nullptr, 0, options, &session), MC_OK) << lastError();
    return session;
  }

  std::vector<std::string> namesOf(mc_sess_hndl_t session, const char* selection) {
    Rsp<mc_enumerate_rsp_t> found;
    uint32_t count = 0;
    EXPECT_EQ(mc_enumerate_resources_bp_1(session, found.out(), &count, kClass, selection), MC_OK)
        << lastError();
    EXPECT_EQ(found->mc_error.mc_errnum, 0) << found->mc_error.mc_error_msg;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < found->mc_count; ++i) {
      Rsp<mc_attribute_rsp_t> values;
      const char* wanted[] = {"Name"};
      EXPECT_EQ(mc_query_p_handle_bp_1(session, values.out(), found->mc_rsrc_hndls[i], wanted, 1),
                MC_OK);
      if (values->mc_attr_count == 1) names.push_back(values->mc_attrs[0].mc_at_value.ptr_char);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The handle of the resource of that name.
  qz_resource_handle_t handleOf(mc_sess_hndl_t session, const std::string& name) {
    Rsp<mc_enumerate_rsp_t> found;
    uint32_t count = 0;
    const std::string selection = "Name == \"" + name + "\"";
    EXPECT_EQ(mc_enumerate_resources_bp_1(session, found.out(), &count, kClass, selection.c_str()),
              MC_OK);
    EXPECT_EQ(found->mc_count, 1u);
    return found->mc_count ? found->mc_rsrc_hndls[0] : qz_resource_handle_t{};
  }

  std::string ms_address_ = kelmo_test::uniqueLoopbackAddress();
  std::string a_address_ = kelmo_test::uniqueLoopbackAddress();
  std::string b_address_ = kelmo_test::uniqueLoopbackAddress();
  std::string stopped_address_ = kelmo_test::uniqueLoopbackAddress();
  uint16_t port_ = kelmo_e2e::freePortOn({ms_address_, a_address_, b_address_, stopped_address_});
  Node server_{"ms.test", 0x5151, ms_address_, port_};
  Node node_a_{"nodeA", 0xA1A1, a_address_, port_};
  Node node_b_{"nodeB", 0xB2B2, b_address_, port_};
  Node node_stopped_{"nodeS", 0xC3C3, stopped_address_, port_};
  ScriptedManager own_{server_, gadgetFixture("Test.OwnGadgets", {"own1"})};
  ScriptedManager on_a_{node_a_, gadgetFixture("Test.GadgetsA", {"a1", "a2"})};
  ScriptedManager on_b_{node_b_, gadgetFixture("Test.GadgetsB", {"b1"})};
};

TEST_F(DomainSessionTest, EnumeratesEveryReachableNodeAndRoutesHandlesToTheirNode) {
  const auto started = std::chrono::steady_clock::now();
  mc_sess_hndl_t domain = startOnServer(MC_SESSION_OPTS_DM_SCOPE);
  ASSERT_NE(domain, nullptr);
  // The stopped node costs the start limit at most.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(namesOf(domain, nullptr), (std::vector<std::string>{"a1", "a2", "b1", "own1"}));
  EXPECT_EQ(namesOf(domain, "Name ?= \"a%\""), (std::vector<std::string>{"a1", "a2"}));
  // A class that no node serves is answered with the daemons' error.
  Rsp<mc_enumerate_rsp_t> nobody;
  uint32_t count = 0;
  ASSERT_EQ(mc_enumerate_resources_bp_1(domain, nobody.out(), &count, "Test.Nobody", nullptr),
            MC_OK);
  EXPECT_EQ(nobody->mc_error.mc_errnum, 0x10004);
  EXPECT_EQ(nobody->mc_count, 0u);
  // A request on a handle reaches the node that made it.
  Rsp<mc_rsrc_hndl_rsp_t> online;
  ASSERT_EQ(mc_online_bp_2(domain, online.out(), handleOf(domain, "b1"), nullptr), MC_OK);
  EXPECT_EQ(online->mc_error.mc_errnum, 0) << online->mc_error.mc_error_msg;
  auto onlineOn = [](const ScriptedManager& manager) {
    int count = 0;
    for (const json& entry : manager.requests()) count += entry.at("op") == "online";
    return count;
  };
  EXPECT_EQ(onlineOn(on_b_), 1);
  EXPECT_EQ(onlineOn(on_a_) + onlineOn(own_), 0);
  EXPECT_EQ(mc_end_session_1(domain), MC_OK);

  // Scope 1 without a contact, and scope 4 with one, reach one daemon only.
  mc_sess_hndl_t local = startOnServer(MC_SESSION_OPTS_LOCAL_SCOPE);
  EXPECT_EQ(namesOf(local, nullptr), std::vector<std::string>{"own1"});
  EXPECT_EQ(mc_end_session_1(local), MC_OK);
  // Dialled by its address, node A's daemon is known by the token trusted
  // under that address.
  server_.trustKeyOf(node_a_, a_address_);
  RootScope scope(server_.root());
  const mc_contact_t contact{0, 0, a_address_.c_str()};
  mc_sess_hndl_t to_a = nullptr;
  ASSERT_EQ(mc_start_session_2(&contact, 1, MC_SESSION_OPTS_DM_SCOPE, &to_a), MC_OK) << lastError();
  EXPECT_EQ(namesOf(to_a, nullptr), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(mc_end_session_1(to_a), MC_OK);
}

TEST_F(DomainSessionTest, OneDispatchOutlivesAnotherNodeAndEndsWith3WhenItsOwnDaemonGoes) {
  FastClock fast;  // another node is tried again after 0.1 s instead of 10 s
  mc_sess_hndl_t domain = startOnServer(MC_SESSION_OPTS_DM_SCOPE);
  ASSERT_NE(domain, nullptr);
  Seen seen;
  ASSERT_EQ(registerForOpState(domain, kClass, seen), 0);
  auto dispatched =
      std::async(std::launch::async, [&] { return mc_dispatch_1(domain, MC_DISPATCH_OPTS_WAIT); });
  auto setOpState = [&](const char* name, bool online) {
    Rsp<mc_rsrc_hndl_rsp_t> answer;
    qz_resource_handle_t handle = handleOf(domain, name);
    return online ? mc_online_bp_2(domain, answer.out(), handle, nullptr)
                  : mc_offline_bp_2(domain, answer.out(), handle, 0, nullptr);
  };
  for (const char* name : {"a2", "own1", "b1"}) ASSERT_EQ(setOpState(name, true), MC_OK);
  auto seenEvents = [&] {
    std::lock_guard lock(seen.mutex);
    std::vector<std::string> events = seen.events;
    std::sort(events.begin(), events.end());
    return events;
  };
  auto seenCount = [&](const std::string& event) {
    std::vector<std::string> events = seenEvents();
    return std::count(events.begin(), events.end(), event);
  };
  EXPECT_TRUE(kelmo_test::waitFor([&] { return seenEvents().size() >= 3; }, 20s));
  EXPECT_EQ(seenEvents(), (std::vector<std::string>{"ms.test:1", "nodeA:1", "nodeB:1"}));

  // Node B's daemon goes: the dispatch goes on with the other nodes' events.
  node_b_.noxel().kill();
  EXPECT_EQ(dispatched.wait_for(500ms), std::future_status::timeout);
  ASSERT_EQ(setOpState("a2", false), MC_OK);
  ASSERT_EQ(setOpState("a2", true), MC_OK);
  EXPECT_TRUE(kelmo_test::waitFor([&] { return seenCount("nodeA:1") == 2; }, 20s));

  // Node B comes back: it joins again in the background, with the
  // registration, and its events reach the same dispatch.
  node_b_.startNoxel();
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] {
        std::vector<std::string> names = namesOf(domain, nullptr);
        return std::find(names.begin(), names.end(), "b1") != names.end();
      },
      20s));
  EXPECT_TRUE(kelmo_test::waitFor(
      [&] {
        setOpState("b1", false);
        setOpState("b1", true);
        return seenCount("nodeB:1") >= 2;
      },
      20s));
  EXPECT_EQ(dispatched.wait_for(0ms), std::future_status::timeout);

  // This node's own daemon goes: the dispatch ends with 3 so that the
  // caller starts again.
  server_.noxel().kill();
  ASSERT_EQ(dispatched.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(dispatched.get(), MC_ECONNLOST);
  EXPECT_EQ(mc_end_session_1(domain), MC_OK);
}

size_t threadsOfThisProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST_F(DomainSessionTest, ATableOfThousandsOfUnreachableNodesIsTriedOnABoundedPool) {
  std::vector<std::string> nobody_listens(2000);
  for (std::string& address : nobody_listens) address = kelmo_test::uniqueLoopbackAddress();
  addBareEntries(nobody_listens);
  const size_t threads_before = threadsOfThisProcess();
  std::atomic<bool> sampling{true};
  size_t most_threads = threads_before;
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max(most_threads, threadsOfThisProcess());
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  mc_sess_hndl_t domain = startOnServer(MC_SESSION_OPTS_DM_SCOPE);
  ASSERT_NE(domain, nullptr);
  // This node serves the class: the registration stands at once, without
  // waiting for the other nodes (the stopped one alone costs 3 s).
  Seen seen;
  EXPECT_EQ(registerForOpState(domain, kClass, seen), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // An answer about the whole domain waits for the first round of starts.
  EXPECT_EQ(namesOf(domain, nullptr), (std::vector<std::string>{"a1", "a2", "b1", "own1"}));
  sampling = false;
  sampler.join();
  // The pool of 32 starts and the session's own few threads, never one per node.
  EXPECT_LT(most_threads - threads_before, 50u);
  EXPECT_EQ(mc_end_session_1(domain), MC_OK);
}

// A listener that closes every connection at once and counts them: a node
// whose daemon refuses every session.
class RefusingListener {
 public:
  RefusingListener(const std::string& address, uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer < 0) continue;
        ++accepted_;
        close(peer);
      }
    });
  }
  ~RefusingListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(DomainSessionTest, ANodeThatCannotBeReachedIsTriedAgainWithAGrowingDelay) {
  FastClock fast;  // ten seconds of table reading take a tenth of a second
  // Every round waits for its slowest start: the stopped node answers here.
  node_stopped_.noxel().process().signal(SIGCONT);
  const std::string refusing_address = kelmo_test::uniqueLoopbackAddress();
  RefusingListener refusing(refusing_address, port_);
  addBareEntries({refusing_address});
  mc_sess_hndl_t domain = startOnServer(MC_SESSION_OPTS_DM_SCOPE);
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(namesOf(domain, nullptr), (std::vector<std::string>{"a1", "a2", "b1", "own1"}));
  // 200 s of clock time from the first round: tried then and after 10, 30,
  // 70 and 150 s, where a try at every reading of the table would make 20.
  const int first = refusing.accepted();
  EXPECT_GE(first, 1);
  std::this_thread::sleep_for(2s);
  EXPECT_GE(refusing.accepted() - first, 2);
  EXPECT_LE(refusing.accepted() - first, 7);
  EXPECT_EQ(mc_end_session_1(domain), MC_OK);
}

TEST_F(DomainSessionTest, ARegistrationOneNodeTakesHoldsAndANodeThatComesLaterGetsIt) {
  FastClock fast;  // ten seconds of table reading take a tenth of a second
  // The session's later starts run as the server's, as in its daemon.
  RootScope as_server(server_.root());
  // Only node A serves the class now: this node and node B refuse.
  own_.kill();
  on_b_.kill();
  ASSERT_TRUE(kelmo_test::waitFor([&] { return !own_.routed() && !on_b_.routed(); }));
  mc_sess_hndl_t domain = startOnServer(MC_SESSION_OPTS_DM_SCOPE);
  ASSERT_NE(domain, nullptr);
  Seen seen;
  EXPECT_EQ(registerForOpState(domain, kClass, seen), 0);
  EXPECT_EQ(registerForOpState(domain, "Test.Nobody", seen), 0x10004);  // no node takes it
  auto dispatched =
      std::async(std::launch::async, [&] { return mc_dispatch_1(domain, MC_DISPATCH_OPTS_WAIT); });
  struct EndAtExit {
    mc_sess_hndl_t session;
    ~EndAtExit() { mc_end_session_1(session); }  // also when an assertion left early
  } end_at_exit{domain};
  auto seenEvents = [&] {
    std::lock_guard lock(seen.mutex);
    std::vector<std::string> events = seen.events;
    std::sort(events.begin(), events.end());
    return events;
  };
  Rsp<mc_rsrc_hndl_rsp_t> online_a;
  ASSERT_EQ(mc_online_bp_2(domain, online_a.out(), handleOf(domain, "a1"), nullptr), MC_OK);
  EXPECT_TRUE(kelmo_test::waitFor([&] { return !seenEvents().empty(); }, 20s));

  // The node that did not answer when the session opened answers now and
  // serves the class: it joins, with the session's registration.
  node_stopped_.noxel().process().signal(SIGCONT);
  node_stopped_.trust(server_);
  ScriptedManager on_s{node_stopped_, gadgetFixture("Test.GadgetsS", {"s1"})};
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return node_stopped_.trace("qznoxeld").find("(root@ms.test)") != std::string::npos; },
      20s));
  ASSERT_TRUE(kelmo_test::waitFor([&] { return namesOf(domain, nullptr).size() == 3; }, 20s));
  EXPECT_EQ(namesOf(domain, nullptr), (std::vector<std::string>{"a1", "a2", "s1"}));
  // S's manager published after S joined, so S is given the registration at
  // one of the session's next table readings (every 10 s), which can come
  // after s1 went online. An event is sent when the selection becomes true,
  // not for a state a resource already has: s1 goes offline and online
  // again until the registration is there to report it.
  auto seenFromS = [&] {
    std::vector<std::string> events = seenEvents();
    return std::count(events.begin(), events.end(), "nodeS:1");
  };
  const qz_resource_handle_t s1 = handleOf(domain, "s1");
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (seenFromS() == 0 && std::chrono::steady_clock::now() < deadline) {
    Rsp<mc_rsrc_hndl_rsp_t> offline_s, online_s;
    ASSERT_EQ(mc_offline_bp_2(domain, offline_s.out(), s1, 0, nullptr), MC_OK);
    ASSERT_EQ(mc_online_bp_2(domain, online_s.out(), s1, nullptr), MC_OK);
    kelmo_test::waitFor([&] { return seenFromS() > 0; }, 2s);
  }
  EXPECT_GE(seenFromS(), 1);
  std::vector<std::string> events = seenEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "nodeA:1"), 1);
  EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), "nodeS:1")),
            events.size() - 1)
      << "only the two nodes' OpState 1 events are reported";
  EXPECT_EQ(mc_end_session_1(domain), MC_OK);
  EXPECT_EQ(dispatched.get(), MC_ESESSION_ENDED);
}

}  // namespace
