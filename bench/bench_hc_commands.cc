// Commands through liborlet_power to the stand-in hardware-control daemon:
// the library is started in this process under a temporary state root, and
// each iteration is one hc_action "query" for N nodes on one connection.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hc_power.h"
#include "hw/hc_root.h"

namespace {

// The records of one query for N nodes, reused across iterations.
struct Query {
  std::vector<std::string> texts;
  std::vector<hc_node> nodes;
  hc_point point = {};
  std::string control_point = "127.0.0.2";

  explicit Query(int count) {
    texts.reserve(2 * count);
    nodes.resize(count);
    for (int i = 0; i < count; ++i) {
      texts.push_back("node" + std::to_string(i));
      nodes[i].hostname = texts.back().data();
      texts.push_back("id" + std::to_string(i));
      nodes[i].nodeid = texts.back().data();
      if (i + 1 < count) nodes[i].next = &nodes[i + 1];
    }
    point.hostname = control_point.data();
    point.cmd_node = &nodes[0];
  }
  // Releases what the library stored; false when any node failed.
  bool reset() {
    bool ok = true;
    for (auto& node : nodes) {
      if (node.error) {
        ok = false;
        cu_rel_error_1(node.error);
        node.error = nullptr;
      }
      free(node.action_info);
      node.action_info = nullptr;
    }
    return ok;
  }
};

void BM_Query(benchmark::State& state) {
  Query query(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int rc = hc_action("query", &query.point);
    if (rc != 0 || !query.reset()) return state.SkipWithError("query failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // nodes per second
  state.counters["commands_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["us_per_node"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Query)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("build_type", KELMO_BUILD_TYPE);
  // A fast clock only for the daemon's start-up waits; commands do not wait.
  setenv("QUELT_TIME_SCALE", "0.01", 1);
  auto hc = std::make_unique<kelmo_test::HcRoot>("127.0.0.51");
  hc->fixture(R"({"answers": {"1": {"*": {"text": "on"}}}})");
  if (hc_init() != 0) {
    std::fprintf(stderr, "bench_hc_commands: hc_init failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  hc_cleanup();
  benchmark::Shutdown();
  return 0;
}
