// Round trips of a client request through a qznoxeld process to a resource
// manager process (the scripted one) and back, on this machine. The program
// starts both under a temporary state root, runs the benchmarks, and stops
// them. Round trips per second are the items per second of each benchmark.
//
//   BM_QueryThroughDaemon/0  mc_query_p_handle_bp_1 over the local socket
//   BM_QueryThroughDaemon/1  the same over TCP to the node's address
//   BM_DaemonOnly            a request the daemon answers itself (no manager)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "build_info.h"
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

void BM_QueryThroughDaemon(benchmark::State& state) {
  Session session(state.range(0) != 0);
  if (!session.ok()) return state.SkipWithError("no session");
  qz_resource_handle_t handle{};
  {
    Response<mc_enumerate_rsp_t> listed;
    uint32_t count = 0;
    if (mc_enumerate_resources_bp_1(session.handle(), &listed.items, &count, kClass, nullptr) !=
            MC_OK ||
        count != 1 || listed.items[0].mc_count != 1)
      return state.SkipWithError("the class has no resource");
    handle = listed.items[0].mc_rsrc_hndls[0];
  }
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  add_build_context();
  try {
    Processes started;
    processes = &started;
    benchmark::RunSpecifiedBenchmarks();
    processes = nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_link_roundtrip: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
