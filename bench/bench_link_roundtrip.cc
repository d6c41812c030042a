// Round trips of a client request through a qznoxeld process to a resource
// manager process (the scripted one) and back, on this machine. The program
// starts both under a temporary state root, runs the benchmarks, and stops
// them. Round trips per second are the items per second of each benchmark.
//
//   BM_QueryThroughDaemon/0  mc_query_p_handle_bp_1 over the local socket
//   BM_QueryThroughDaemon/1  the same over TCP to the node's address
//   BM_DaemonOnly            a request the daemon answers itself (no manager)
//   BM_BareRelay             the reference: a 64-byte message through a relay
//                            process to a server process and back, raw Unix
//                            sockets, nothing encoded (bare_relay.h)
//   BM_QueryAgainstRelay     both in turn, each timed apart: their ratio
//   BM_PipelinedQueries/S/N  S sessions over the local socket, each keeping N
//                            query_p requests outstanding (one thread per
//                            session); items per second = requests answered
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_relay.h"
#include "build_info.h"
#include "quelt/link/message.h"
#include "quelt/mc/mc.h"
#include "quelt/mc/session.h"
#include "quelt/noxel/noxel_fixture.h"
#include "support/child_process.h"
#include "support/temp_root.h"

namespace {

constexpr const char* kClass = "Vorda.ManagementServer";
constexpr const char* kFixture = R"({
  "rm_name": "Bench.Scripted",
  "classes": [{
    "name": "Vorda.ManagementServer",
    "persistent": [["Name", "string"], ["Hostname", "string"]],
    "dynamic": [["OpState", "int32"]],
    "resources": [{"Name": "ms1", "Hostname": "h1", "OpState": 1}]
  }]
})";

// The daemon and the manager under one temporary root, for the whole run.
class Processes {
 public:
  Processes() : noxel_(root_) {
    const std::string fixture = root_.path() + "/fixture.json";
    std::ofstream(fixture) << kFixture;
    manager_ = std::make_unique<kelmo_test::ChildProcess>(
        SCRIPTED_RM_PATH, std::vector<std::string>{fixture},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.path()}},
        root_.path() + "/scripted_rm");
    auto session = quelt_mc::Session::open(std::nullopt, "bench");
    bool routed = kelmo_test::waitFor([&] {
      quelt_link::Value reply = session->request("", "list_classes", {});
      for (const auto& answer : reply.at("answers").asArray())
        for (const auto& row : answer.at("classes").asArray())
          if (row.asArray().at(0).asString() == kClass) return true;
      return false;
    });
    if (!routed)
      throw std::runtime_error("the scripted manager's class is not routed: " +
                               manager_->standardError());
  }
  const quelt_cu::NodeConfig& config() const { return noxel_.config(); }

 private:
  kelmo_test::TempRoot root_;
  kelmo_test::NoxelProcess noxel_;
  std::unique_ptr<kelmo_test::ChildProcess> manager_;
};

Processes* processes = nullptr;
kelmo_bench::BareRelay* bare_relay = nullptr;

// One client session, ended when it goes.
class Session {
 public:
  explicit Session(bool over_tcp) {
    const std::string& address = processes->config().address;
    mc_contact_t contact{0, processes->config().port, address.c_str()};
    rc_ = mc_start_session_2(over_tcp ? &contact : nullptr, over_tcp ? 1 : 0,
                             MC_SESSION_OPTS_LOCAL_SCOPE, &handle_);
  }
  ~Session() {
    if (handle_) mc_end_session_1(handle_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return rc_ == MC_OK; }
  mc_sess_hndl_t handle() const { return handle_; }

 private:
  mc_sess_hndl_t handle_ = nullptr;
  int rc_ = -1;
};

// Owns one response of the client interface.
template <typename T>
struct Response {
  T* items = nullptr;
  ~Response() { mc_free_response_1(items); }
};

// The handle of the fixture's one resource; false when it cannot be listed.
bool onlyResource(const Session& session, qz_resource_handle_t* handle) {
  Response<mc_enumerate_rsp_t> listed;
  uint32_t count = 0;
  if (mc_enumerate_resources_bp_1(session.handle(), &listed.items, &count, kClass, nullptr) !=
          MC_OK ||
      count != 1 || listed.items[0].mc_count != 1)
    return false;
  *handle = listed.items[0].mc_rsrc_hndls[0];
  return true;
}

void BM_QueryThroughDaemon(benchmark::State& state) {
  Session session(state.range(0) != 0);
  if (!session.ok()) return state.SkipWithError("no session");
  qz_resource_handle_t handle{};
  if (!onlyResource(session, &handle)) return state.SkipWithError("the class has no resource");
  const char* names[] = {"Hostname"};
  for (auto _ : state) {
    Response<mc_attribute_rsp_t> answer;
    if (mc_query_p_handle_bp_1(session.handle(), &answer.items, handle, names, 1) != MC_OK ||
        answer.items->mc_error.mc_errnum != 0 || answer.items->mc_attr_count != 1)
      return state.SkipWithError("query failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryThroughDaemon)->Arg(0)->Arg(1)->UseRealTime();

void BM_DaemonOnly(benchmark::State& state) {
  Session session(false);
  if (!session.ok()) return state.SkipWithError("no session");
  quelt_mc::Session& link = quelt_mc::sessionOf(session.handle());
  for (auto _ : state) benchmark::DoNotOptimize(link.request("", "list_classes", {}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonOnly)->UseRealTime();

void BM_BareRelay(benchmark::State& state) {
  for (auto _ : state)
    if (!bare_relay->roundTrip()) return state.SkipWithError("the relay failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRelay)->UseRealTime();

// The goal's comparison made at the same moments: each iteration is one
// bare relay round trip and one query through the daemon, timed apart, so
// the load of a shared machine weighs on both alike. Counters: the mean of
// each in microseconds and their ratio (query / relay).
void BM_QueryAgainstRelay(benchmark::State& state) {
  Session session(false);
  if (!session.ok()) return state.SkipWithError("no session");
  qz_resource_handle_t handle{};
  if (!onlyResource(session, &handle)) return state.SkipWithError("the class has no resource");
  const char* names[] = {"Hostname"};
  using Clock = std::chrono::steady_clock;
  Clock::duration relay{}, query{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!bare_relay->roundTrip()) return state.SkipWithError("the relay failed");
    const auto relayed = Clock::now();
    Response<mc_attribute_rsp_t> answer;
    if (mc_query_p_handle_bp_1(session.handle(), &answer.items, handle, names, 1) != MC_OK ||
        answer.items->mc_error.mc_errnum != 0 || answer.items->mc_attr_count != 1)
      return state.SkipWithError("query failed");
    query += Clock::now() - relayed;
    relay += relayed - start;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double relay_us = std::chrono::duration<double, std::micro>(relay).count() / iterations;
  const double query_us = std::chrono::duration<double, std::micro>(query).count() / iterations;
  state.counters["relay_us"] = relay_us;
  state.counters["query_us"] = query_us;
  state.counters["ratio"] = query_us / relay_us;
}
BENCHMARK(BM_QueryAgainstRelay)->UseRealTime();

// Requests each session has answered in one iteration.
constexpr int kRequestsPerSession = 400;

// One session's share of an iteration: keeps `outstanding` query_p requests
// in flight until kRequestsPerSession are answered. False on a failed reply.
bool drivePipeline(kelmo_test::LinkPeer& peer, const quelt_link::Value& args, int outstanding) {
  int sent = 0;
  for (; sent < outstanding; ++sent) peer.sendRequest(kClass, "query_p", args);
  for (int answered = 0; answered < kRequestsPerSession; ++answered) {
    quelt_link::Value reply = peer.next("reply");
    const quelt_link::Value* error = reply.find("error");
    if ((error && !error->isNil()) || reply.at("answers").asArray().size() != 1) return false;
    if (sent < kRequestsPerSession) {
      peer.sendRequest(kClass, "query_p", args);
      ++sent;
    }
  }
  return true;
}

// The arguments of a query_p of "Hostname" on the class's only resource;
// false when the class has none.
bool hostnameQueryOfOnlyResource(quelt_link::Value* args) {
  qz_resource_handle_t handle{};
  {
    Session lister(false);
    if (!lister.ok() || !onlyResource(lister, &handle)) return false;
  }
  *args = quelt_link::Value(quelt_link::Map{});
  (*args)["handle"] = quelt_link::fromHandle(handle);
  (*args)["names"] = quelt_link::Value(quelt_link::Array{quelt_link::Value("Hostname")});
  return true;
}

// Sessions on raw link connections, each said hello to as a client.
std::vector<std::unique_ptr<kelmo_test::LinkPeer>> openPeers(int sessions, const char* name) {
  std::vector<std::unique_ptr<kelmo_test::LinkPeer>> peers;
  for (int i = 0; i < sessions; ++i)
    peers.push_back(std::make_unique<kelmo_test::LinkPeer>("client", name));
  return peers;
}

void BM_PipelinedQueries(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const int outstanding = static_cast<int>(state.range(1));
  quelt_link::Value args;
  if (!hostnameQueryOfOnlyResource(&args)) return state.SkipWithError("the class has no resource");
  std::vector<std::unique_ptr<kelmo_test::LinkPeer>> peers = openPeers(sessions, "bench");
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::thread> drivers;
    for (auto& peer : peers)
      drivers.emplace_back([&, peer = peer.get()] {
        try {
          if (!drivePipeline(*peer, args, outstanding)) failed = true;
        } catch (const std::exception&) {
          failed = true;
        }
      });
    for (std::thread& driver : drivers) driver.join();
    if (failed) return state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * sessions * kRequestsPerSession);
}
BENCHMARK(BM_PipelinedQueries)->Args({64, 8})->UseRealTime()->Unit(benchmark::kMillisecond);

// Requests each session makes, one at a time, in one iteration of the load.
constexpr int kLoadRequestsPerSession = 100;
using LoadClock = std::chrono::steady_clock;

// The client that floods: sends queries as fast as it can and reads none,
// until the daemon ends its session (which it should) or it is told to stop.
void flood(const quelt_link::Value& args, const std::atomic<bool>& stop) {
  try {
    kelmo_test::LinkPeer peer("client", "flood");
    while (!stop) {
      quelt_link::Value message = quelt_link::newMessage("request");
      message["id"] = quelt_link::Value(uint64_t{1});
      message["class"] = quelt_link::Value(kClass);
      message["op"] = quelt_link::Value("query_p");
      message["args"] = args;
      if (!peer.connection().send(message)) return;
    }
  } catch (const std::exception&) {
  }
}

double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// BM_Load/S/F: S sessions, each asking one query_p at a time, with (F = 1)
// or without one more client flooding the same manager without reading.
// Throughput is the items per second; p50_us and p99_us the latency of one
// request over every session.
void BM_Load(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const bool flooding = state.range(1) != 0;
  quelt_link::Value args;
  if (!hostnameQueryOfOnlyResource(&args)) return state.SkipWithError("the class has no resource");
  std::vector<std::unique_ptr<kelmo_test::LinkPeer>> peers = openPeers(sessions, "load");
  std::atomic<bool> stop_flood{false};
  std::thread flooder;
  if (flooding) flooder = std::thread([&] { flood(args, stop_flood); });
  std::vector<double> latencies_us;
  std::mutex latencies_mutex;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::thread> drivers;
    for (auto& peer : peers)
      drivers.emplace_back([&, peer = peer.get()] {
        std::vector<double> mine;
        mine.reserve(kLoadRequestsPerSession);
        try {
          for (int i = 0; i < kLoadRequestsPerSession; ++i) {
            auto start = LoadClock::now();
            quelt_link::Value reply = peer->request(kClass, "query_p", args);
            mine.push_back(
                std::chrono::duration<double, std::micro>(LoadClock::now() - start).count());
            const quelt_link::Value* error = reply.find("error");
            if (error && !error->isNil()) failed = true;
          }
        } catch (const std::exception&) {
          failed = true;
        }
        std::lock_guard<std::mutex> guard(latencies_mutex);
        latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
      });
    for (std::thread& driver : drivers) driver.join();
    if (failed) break;
  }
  stop_flood = true;
  if (flooder.joinable()) flooder.join();
  if (failed) return state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * sessions * kLoadRequestsPerSession);
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
}
BENCHMARK(BM_Load)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({64, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  add_build_context();
  try {
    // Forked before any thread of this process exists.
    kelmo_bench::BareRelay relay;
    bare_relay = &relay;
    Processes started;
    processes = &started;
    benchmark::RunSpecifiedBenchmarks();
    processes = nullptr;
    bare_relay = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_link_roundtrip: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
