/*
 * Drives the mc_ client calls from session start to event dispatch, mostly against a node daemon
 * with a fake resource manager behind it. The fixtures start the manager first and then open the
 * session, and the tests check both what the client gets back and what the manager was asked.
 * Failure shows on two levels: a call that cannot be carried out returns a code other than MC_OK,
 * while a request that was answered with an error returns MC_OK and carries the error inside its
 * response. Events take a path of their own: the manager sends them, mc_dispatch_1 runs the
 * callback on the thread that called it, and the callback hands a text line to the test thread.
 */
#include "quelt/mc/mc.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/cluster.h"
#include "quelt/cu/error.h"
#include "quelt/mc/noxel_node.h"

namespace {

using kelmo_test::FakeManager;
using kelmo_test::NoxelNode;
using kelmo_test::Request;
using kelmo_test::widgetAnswers;
using kelmo_test::widgetHandle;
using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;

// Fetches the error left by the last failed call. ErrorPtr takes over the raw pointer, so the text
// is returned as a string of its own.
std::string lastErrorText() {
  cu_error_t* raw = nullptr;
  cu_get_error_1(&raw);
  quelt_cu::ErrorPtr err(raw);
  return quelt_cu::errorMessage(err.get());
}

// Owns a response for the length of a test.
template <typename T>
struct Rsp {
  T* p = nullptr;
  // Freeing must succeed for a null pointer as well: a call that fails can leave p null, as the
  // enumerate on a lost connection does at the end of the last test.
  ~Rsp() { EXPECT_EQ(mc_free_response_1(p), MC_OK); }
  // Hands a call the place to store its response. Use an Rsp for one call: a second one would
  // overwrite p, and the first response would not be freed.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

TEST(SessionStartTest, FailuresComeBackInBoundedTimeWithTheirReason) {
  kelmo_test::TempRoot root;
  quelt_cu::NodeConfig config;
  config.node_name = "lonely";
  config.node_id = 3;
  config.port = kelmo_test::freePort();
  quelt_cu::writeNodeConfig(config);
  root.write("/etc/hosts", "127.0.0.1 lonely.test lonely\n");
  // Names the root's hosts file lacks are not handed to the system resolver.
  setenv("QUELT_RESOLVER", "files", 1);

  // A listener that never accepts: connecting works, the welcome never comes.
  quelt_cu::UniqueFd silent(socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, so bind picks a free one and getsockname reads it back. With the backlog
  // of 4 the kernel completes handshakes although accept is not called.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(silent.get(), 4), 0);
  getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &size);
  const uint32_t silent_port = ntohs(address.sin_port);

  // One row per way to fail, with the code and a piece of the error text that tells the reasons
  // apart. MC_ECONNECT alone would not: it covers a missing daemon, a refused port and a peer that
  // stays silent. Options 0x401 appear with an address, where the wait for an answer fails, and
  // with a name, which is refused for being one.
  struct Case {
    const char* what;
    const char* host;  // nullptr: no contact
    uint32_t port;
    mc_session_opts_t options;
    int expected;
    const char* reason;
  };
  const Case cases[] = {
      {"no local daemon", nullptr, 0, 1, MC_ECONNECT, "this node's Noxel daemon"},
      {"nothing listens", "lonely", 0, 1, MC_ECONNECT, "127.0.0.1"},
      {"no answer", "127.0.0.1", silent_port, 0x401, MC_ECONNECT, "did not answer"},
      {"unknown host", "no-such-host", 0, 4, MC_EHOSTNAME, "does not resolve"},
      {"name with address-only option", "lonely", 0, 0x401, MC_EADDRESS_REQUIRED, "lonely"},
      {"unknown scope", nullptr, 0, 8, MC_EINVALID, "scope"},
      {"unknown option bit", nullptr, 0, 0x1001, MC_EINVALID, "options"},
      {"an unauthenticated session to this node's socket", nullptr, 0, 0x801, MC_EINVALID,
       "unauthenticated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_contact_t contact{0, c.port, c.host};
    // Starts out non-null on purpose, so that the null check below shows that a failed start
    // clears the handle instead of leaving it untouched.
    mc_sess_hndl_t session = reinterpret_cast<mc_sess_hndl_t>(0x1);
    auto start = std::chrono::steady_clock::now();
    int rc = mc_start_session_2(c.host ? &contact : nullptr, c.host ? 1 : 0, c.options, &session);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(session, nullptr);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_NE(lastErrorText().find(c.reason), std::string::npos) << lastErrorText();
  }
  EXPECT_EQ(mc_end_session_1(nullptr), MC_EINVALID);
  // The address of a local object is not a response, and the call has to say so instead of freeing
  // it.
  EXPECT_EQ(mc_free_response_1(&config), MC_EINVALID);
  // The environment belongs to the whole process, so the setting would otherwise carry over into
  // the tests that run later.
  unsetenv("QUELT_RESOLVER");
}

// Sessions to this node's daemon over the Unix socket and over TCP.
class RoundTripTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the transport: true passes a contact and goes over TCP, false passes none
  // and uses the local socket. The manager is started first so that it is there for the requests
  // to come.
  void SetUp() override {
    manager_ = node_.startManager(widgetAnswers);
    mc_contact_t contact{0, 0, "127.0.0.1"};
    ASSERT_EQ(mc_start_session_2(GetParam() ? &contact : nullptr, GetParam() ? 1 : 0, 1, &session_),
              MC_OK)
        << lastErrorText();
  }
  void TearDown() override {
    // The session is null when SetUp failed, and ending a null session would add a second,
    // misleading failure.
    if (session_) {
      EXPECT_EQ(mc_end_session_1(session_), MC_OK);
    }
  }
  // Members are destroyed in reverse order, so the manager goes before the node whose daemon it
  // works with. Keep node_ declared first.
  NoxelNode node_;
  std::unique_ptr<FakeManager> manager_;
  mc_sess_hndl_t session_ = nullptr;
};

// Each step has its own block, so its response is freed before the next request. Only the defined
// handle outlives its block, as a copy.
TEST_P(RoundTripTest, EnumerateQueryDefineUndefine) {
  {
    Rsp<mc_enumerate_rsp_t> rsp;
    uint32_t count = 0;
    ASSERT_EQ(mc_enumerate_resources_bp_1(session_, rsp.out(), &count, kelmo_test::kWidgetClass,
                                          "Name == \"w1\""),
              MC_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0);
    ASSERT_EQ(rsp->mc_count, 1u);
    qz_resource_handle_t expected = widgetHandle(1);
    EXPECT_TRUE(cu_handle_equal(&rsp->mc_rsrc_hndls[0], &expected));
  }
  {
    // A handle this session was never given: its class is found by hash.
    Rsp<mc_attribute_rsp_t> rsp;
    const char* names[] = {"Name", "Tags", "Bogus"};
    ASSERT_EQ(mc_query_p_handle_bp_1(session_, rsp.out(), widgetHandle(2), names, 3), MC_OK)
        << lastErrorText();
    // A refused name does not fail the query. Of the three names asked for, two come back as
    // attributes and the third as an attribute error, with the call itself still MC_OK.
    ASSERT_EQ(rsp->mc_attr_count, 2u);
    EXPECT_STREQ(rsp->mc_attrs[0].mc_at_name, "Name");
    EXPECT_EQ(rsp->mc_attrs[0].mc_at_dtype, QZ_CHAR_PTR);
    EXPECT_STREQ(rsp->mc_attrs[0].mc_at_value.ptr_char, "w1");
    EXPECT_EQ(rsp->mc_attrs[1].mc_at_dtype, QZ_CHAR_PTR_ARRAY);
    EXPECT_EQ(rsp->mc_attrs[1].mc_at_value.ptr_array->element_count, 2u);
    // The refused attribute is the response's error and listed by name.
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0x10006);
    ASSERT_EQ(rsp->mc_attr_error_count, 1u);
    EXPECT_STREQ(rsp->mc_attr_errors[0].mc_at_name, "Bogus");
    EXPECT_STREQ(rsp->mc_attr_errors[0].mc_error.mc_error_msg, "no attribute Bogus");
  }
  {
    Rsp<mc_attribute_rsp_t> rsp;
    ASSERT_EQ(mc_query_p_class_bp_1(session_, rsp.out(), kelmo_test::kWidgetClass, nullptr, 0),
              MC_OK);
    ASSERT_EQ(rsp->mc_attr_count, 1u);
    EXPECT_STREQ(rsp->mc_attrs[0].mc_at_value.ptr_char, "2");
    // A class query concerns no single resource, so the handle in its response is the null one.
    EXPECT_TRUE(cu_handle_is_null(&rsp->mc_rsrc_hndl));
  }
  qz_resource_handle_t defined{};
  {
    Rsp<mc_rsrc_hndl_rsp_t> rsp;
    mc_attribute_t attrs[] = {{"Name", QZ_CHAR_PTR, {}}, {"Size", QZ_UINT32, {}}};
    // The field is a plain char pointer while the literal is const, hence the cast. The literal
    // must not be written to or freed.
    attrs[0].mc_at_value.ptr_char = const_cast<char*>("w9");
    attrs[1].mc_at_value.val_uint32 = 12;
    ASSERT_EQ(
        mc_define_resource_bp_1(session_, rsp.out(), kelmo_test::kWidgetClass, attrs, 2, nullptr),
        MC_OK);
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0);
    // Copied out by value because the response is freed at the end of this block and the undefine
    // below still needs the handle.
    defined = rsp->mc_rsrc_hndl;
    qz_resource_handle_t expected = widgetHandle(9);
    EXPECT_TRUE(cu_handle_equal(&defined, &expected));
  }
  {
    Rsp<mc_rsrc_hndl_rsp_t> rsp;
    ASSERT_EQ(mc_undefine_resource_bp_1(session_, rsp.out(), defined, nullptr), MC_OK);
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0);
    EXPECT_TRUE(cu_handle_equal(&rsp->mc_rsrc_hndl, &defined));
  }
  // What the resource manager was asked carries the arguments as given.
  std::vector<Request> asked = manager_->requests();
  // Returns the first request with this op. A lambda that returns a value cannot use ASSERT, so a
  // missing op is recorded with ADD_FAILURE and an empty request is returned.
  auto find = [&](const std::string& op) {
    for (const auto& r : asked)
      if (r.op == op) return r;
    ADD_FAILURE() << "no " << op;
    return Request{};
  };
  EXPECT_EQ(find("enumerate").args.at("selection").asString(), "Name == \"w1\"");
  // Kept in a named variable because names refers into it; a reference into the temporary returned
  // by find would dangle on the next line.
  const Request query = find("query_p");
  const Array& names = query.args.at("names").asArray();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2].asString(), "Bogus");
  const Request define = find("define");
  const Array& attrs = define.args.at("attrs").asArray();
  ASSERT_EQ(attrs.size(), 2u);
  // Each attribute reaches the manager as a pair of name and value, so element 1 of the second
  // pair is the Size of 12.
  quelt_cu::OwnedValue size = quelt_link::toOwned(attrs[1].asArray().at(1));
  EXPECT_EQ(size.type(), QZ_UINT32);
  EXPECT_EQ(size.value().val_uint32, 12u);
}

// Threads of one session take turns reading the connection: each request
// gets its own reply, whichever thread read it.
TEST_P(RoundTripTest, ThreadsSharingASessionEachGetTheirOwnReply) {
  // Three shapes of answer: the class's one attribute, the resource's two,
  // and the resource's two with a refused name.
  struct Case {
    bool of_class;
    std::vector<const char*> names;
    uint32_t attributes;
    uint32_t attribute_errors;
  };
  const std::vector<Case> cases = {
      {true, {"Version"}, 1, 0}, {false, {"Name"}, 2, 0}, {false, {"Bogus"}, 2, 1}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 9; ++t) {
    threads.emplace_back([&, t] {
      // Nine threads over three cases give three threads per shape. The shapes differ in their
      // counts (1 and 0, 2 and 0, 2 and 1), so a reply that went to a thread of another shape is
      // noticed. t is captured by value because the loop goes on changing it.
      const Case& c = cases[t % cases.size()];
      const auto count = static_cast<uint32_t>(c.names.size());
      for (int i = 0; i < 40; ++i) {
        Rsp<mc_attribute_rsp_t> rsp;
        int rc = c.of_class ? mc_query_p_class_bp_1(session_, rsp.out(), kelmo_test::kWidgetClass,
                                                    c.names.data(), count)
                            : mc_query_p_handle_bp_1(session_, rsp.out(), widgetHandle(1),
                                                     c.names.data(), count);
        // rc is tested first: after a failed call there may be no response to look into.
        if (rc != MC_OK || rsp->mc_attr_count != c.attributes ||
            rsp->mc_attr_error_count != c.attribute_errors)
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_P(RoundTripTest, ActionsCarryStructuredDataBothWays) {
  // The input mixes a number and a text, so the comparison below covers a value stored in place as
  // well as one behind a pointer.
  quelt_cu::OwnedValue input(QZ_SD_PTR, qz_value_t{});
  input.value().ptr_sd = cu_new_sd(2);
  input.value().ptr_sd->elements[0].data_type = QZ_UINT32;
  input.value().ptr_sd->elements[0].value.val_uint32 = 5;
  input.value().ptr_sd->elements[1].data_type = QZ_CHAR_PTR;
  input.value().ptr_sd->elements[1].value.ptr_char = cu_new_string("text");
  for (bool on_class : {true, false}) {
    SCOPED_TRACE(on_class ? "class action" : "resource action");
    Rsp<mc_action_rsp_t> rsp;
    uint32_t count = 0;
    int rc = on_class ? mc_invoke_class_action_bp_2(session_, rsp.out(), &count,
                                                    kelmo_test::kWidgetClass, "Echo", nullptr, 0,
                                                    input.value().ptr_sd)
                      : mc_invoke_action_bp_1(session_, rsp.out(), &count, widgetHandle(1), "Poke",
                                              input.value().ptr_sd);
    ASSERT_EQ(rc, MC_OK) << lastErrorText();
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0);
    ASSERT_EQ(rsp->mc_data_count, 1u);
    // A plain view of the data inside the response, which still owns it. The comparison has to
    // come before rsp goes out of scope.
    qz_value_t output;
    output.ptr_sd = rsp->mc_data[0];
    EXPECT_TRUE(cu_value_equal(QZ_SD_PTR, &input.value(), &output));
  }
  Rsp<mc_action_rsp_t> rsp;
  uint32_t count = 0;
  const char* nodes[] = {"elsewhere"};
  // A node list naming another node is refused by the call itself, not by an error inside a
  // response.
  EXPECT_EQ(mc_invoke_class_action_bp_2(session_, rsp.out(), &count, kelmo_test::kWidgetClass,
                                        "Echo", nodes, 1, nullptr),
            MC_EINVALID);
}

TEST_P(RoundTripTest, ErrorAnswersSurfaceAsTheResponsesError) {
  struct Case {
    const char* what;
    const char* class_name;
    const char* selection;
    int32_t errnum;
    const char* message;  // part of the message
  };
  const Case cases[] = {
      {"the manager's answer", kelmo_test::kWidgetClass, "broken", 0x10009, "bad selection"},
      {"a class nobody serves", "Test.Nobody", nullptr, 0x10004, "Test.Nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rsp<mc_enumerate_rsp_t> rsp;
    uint32_t count = 0;
    // The call succeeds even though the answer is an error: one response arrives, with no handles
    // and the error in mc_error.
    ASSERT_EQ(mc_enumerate_resources_bp_1(session_, rsp.out(), &count, c.class_name, c.selection),
              MC_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(rsp->mc_error.mc_errnum, c.errnum);
    EXPECT_NE(std::string(rsp->mc_error.mc_error_msg).find(c.message), std::string::npos)
        << rsp->mc_error.mc_error_msg;
    EXPECT_EQ(rsp->mc_count, 0u);
  }
  // A define without attributes is answered with an error too, and the handle in its response is
  // then null.
  Rsp<mc_rsrc_hndl_rsp_t> defined;
  ASSERT_EQ(mc_define_resource_bp_1(session_, defined.out(), kelmo_test::kWidgetClass, nullptr, 0,
                                    nullptr),
            MC_OK);
  EXPECT_EQ(defined->mc_error.mc_errnum, 0x10013);
  EXPECT_TRUE(cu_handle_is_null(&defined->mc_rsrc_hndl));
  Rsp<mc_attribute_rsp_t> set;
  // A refused set reports twice: once as the response's error and once in the list of attribute
  // errors, under the name Size.
  mc_attribute_t size{"Size", QZ_UINT32, {}};
  ASSERT_EQ(mc_set_handle_bp_1(session_, set.out(), widgetHandle(1), &size, 1), MC_OK);
  EXPECT_EQ(set->mc_error.mc_errnum, 0x10010);
  ASSERT_EQ(set->mc_attr_error_count, 1u);
  EXPECT_STREQ(set->mc_attr_errors[0].mc_at_name, "Size");
}

// Runs each TEST_P above twice, with false for the local socket and true for TCP, and puts Local
// or Tcp into the test name.
INSTANTIATE_TEST_SUITE_P(LocalAndTcp, RoundTripTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Local"; });

// Events seen by the callback, for the test thread to wait on.
struct Seen {
  // Guards lines and thread, which the dispatching thread writes while the test thread waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::thread::id thread;
};

// Turns an event into one line of registration, class, node, flags and attributes, such as "<id>
// Test.Widget test-node 32 Hostname=node-b". Attribute values are read as strings, which fits
// because the fixture registers for Hostname alone.
void recordEvent(mc_sess_hndl_t, mc_event_2_t* event, void* argument) {
  auto* seen = static_cast<Seen*>(argument);
  std::string line = std::to_string(event->mc_reg_id) + " " + event->mc_class_name + " " +
                     (event->mc_node_name ? event->mc_node_name : "-") + " " +
                     std::to_string(event->mc_flags);
  for (uint32_t i = 0; i < event->mc_attr_count; ++i)
    line += std::string(" ") + event->mc_attrs[i].mc_at_name + "=" +
            event->mc_attrs[i].mc_at_value.ptr_char;
  // The callback has to free the event, and does so after everything needed from it has been
  // copied into line.
  EXPECT_EQ(mc_free_response_1(event), MC_OK);
  std::lock_guard lock(seen->mutex);
  seen->thread = std::this_thread::get_id();
  seen->lines.push_back(line);
  seen->changed.notify_all();
}

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = node_.startManager(widgetAnswers);
    ASSERT_EQ(mc_start_session_2(nullptr, 0, 4, &session_), MC_OK) << lastErrorText();
    Rsp<mc_reg_rsp_t> rsp;
    const char* names[] = {"Hostname"};
    ASSERT_EQ(mc_reg_event_select_bp_2(session_, rsp.out(), 2, kelmo_test::kWidgetClass, nullptr,
                                       names, 1, "ConfigChanged", nullptr, recordEvent, &seen_),
              MC_OK)
        << lastErrorText();
    ASSERT_EQ(rsp->mc_error.mc_errnum, 0) << rsp->mc_error.mc_error_msg;
    registration_ = rsp->mc_reg_id;
    // sendHostnameEvent takes the last entry of this list, and back() on an empty one is
    // undefined, so the setup waits until the manager has the registration.
    ASSERT_TRUE(kelmo_test::waitFor([&] { return !manager_->registrations().empty(); }));
  }
  void sendHostnameEvent(uint32_t flags, const char* host) {
    manager_->sendEvent(
        manager_->registrations().back(), widgetHandle(1), flags,
        Array{Array{"Hostname", quelt_link::fromOwned(quelt_cu::OwnedValue::ofString(host))}});
  }
  bool waitForLines(size_t count) {
    std::unique_lock lock(seen_.mutex);
    // The predicate is checked before waiting and after each wakeup, so lines that came earlier
    // count and a stray wakeup does not. After ten seconds without enough lines the result is
    // false.
    return seen_.changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return seen_.lines.size() >= count; });
  }
  NoxelNode node_;
  std::unique_ptr<FakeManager> manager_;
  mc_sess_hndl_t session_ = nullptr;
  mc_reg_id_t registration_ = 0;
  Seen seen_;
};

TEST_F(EventTest, DispatchDeliversEventsOnItsThreadAndReturns4WhenEnded) {
  // The registration reached the manager with the client's arguments.
  bool found = false;
  for (const auto& r : manager_->requests()) {
    if (r.op != "register") continue;
    found = true;
    EXPECT_EQ(r.args.at("expr").asString(), "ConfigChanged");
    EXPECT_EQ(r.args.at("names").asArray().at(0).asString(), "Hostname");
    // The registration passed a null selection, which has to arrive as nil and not as an empty
    // string.
    EXPECT_TRUE(r.args.at("selection").isNil());
  }
  EXPECT_TRUE(found);

  // The dispatcher returns its thread id along with its code, to be compared with the thread on
  // which the callback ran.
  auto dispatcher = std::async(std::launch::async, [&] {
    return std::make_pair(mc_dispatch_1(session_, MC_DISPATCH_OPTS_WAIT),
                          std::this_thread::get_id());
  });
  sendHostnameEvent(0, "node-a");
  sendHostnameEvent(MC_EVENT_RSRC_UNDEFINED, "node-b");
  // Waiting for both lines also proves that the dispatcher is running; without it the call below
  // could become the first dispatcher instead of being refused as the second.
  ASSERT_TRUE(waitForLines(2));
  // A second dispatcher on the same session is refused.
  EXPECT_EQ(mc_dispatch_1(session_, 0), MC_EINVALID);
  // Ending the session is what releases the dispatcher from its wait.
  ASSERT_EQ(mc_end_session_1(session_), MC_OK);
  ASSERT_EQ(dispatcher.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [rc, thread] = dispatcher.get();
  session_ = nullptr;
  EXPECT_EQ(rc, MC_ESESSION_ENDED);
  std::string reg = std::to_string(registration_);
  // The lines are read without the lock because the dispatcher has returned and nobody writes them
  // now. The second line shows MC_EVENT_RSRC_UNDEFINED as 32.
  EXPECT_EQ(seen_.lines,
            (std::vector<std::string>{reg + " Test.Widget test-node 0 Hostname=node-a",
                                      reg + " Test.Widget test-node 32 Hostname=node-b"}));
  EXPECT_EQ(seen_.thread, thread);
}

TEST_F(EventTest, UnregisteredEventsAreNotDeliveredAndALostDaemonEndsDispatchWithAnotherCode) {
  Rsp<mc_simple_rsp_t> rsp;
  ASSERT_EQ(mc_unreg_event_bp_1(session_, rsp.out(), registration_), MC_OK) << lastErrorText();
  EXPECT_EQ(rsp->mc_error.mc_errnum, 0);
  sendHostnameEvent(0, "late");
  // Gives the late event time to reach the client, so that the empty result below does not merely
  // come from looking too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(mc_dispatch_1(session_, 0), MC_OK);  // drains what is queued, without waiting
  EXPECT_TRUE(seen_.lines.empty());

  auto dispatcher = std::async(std::launch::async,
                               [&] { return mc_dispatch_1(session_, MC_DISPATCH_OPTS_WAIT); });
  // A killed daemon cannot end the session in an orderly way, so dispatch has to report a lost
  // connection, not MC_ESESSION_ENDED. The code must be the same whether the dispatcher is already
  // waiting or only about to.
  node_.daemon().signal(SIGKILL);
  ASSERT_EQ(dispatcher.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(dispatcher.get(), MC_ECONNLOST);
  Rsp<mc_enumerate_rsp_t> after;
  uint32_t count = 0;
  // The loss is lasting: a later request on the session fails with the same code and leaves the
  // response pointer null.
  EXPECT_EQ(
      mc_enumerate_resources_bp_1(session_, after.out(), &count, kelmo_test::kWidgetClass, nullptr),
      MC_ECONNLOST);
  EXPECT_EQ(after.p, nullptr);
}

}  // namespace
