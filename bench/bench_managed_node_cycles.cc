// The managed-node class's two status rounds over 1,000 nodes, beside the
// heartbeat Frequency period they must fit in:
//  - the ping cycle ("NodeStatusUpdate") of 1,000 minimally managed nodes,
//    with the machine's real fping against 1,000 loopback addresses;
//  - the console power round ("NodePowerStatusUpdate") of 1,000 nodes whose
//    partitions all change state every round (a scripted console status
//    command leaves the lists), PowerStatus monitored on every node.
// Each state root holds the stored nodes, a qznoxeld and the daemon's
// classes in-process; each figure is the median of several runs.
//
//   build/bench/bench_managed_node_cycles [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "managed_node_bench_support.h"
#include "quelt/cu/clock.h"
#include "quelt/noxel/noxel_fixture.h"
#include "support/monitor_commands.h"
#include "support/recording_responses.h"
#include "support/temp_root.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

using kelmo_bench::kNodeId;
using kelmo_bench::median;
using kelmo_bench::storeNodes;
using kelmo_bench::timeOnce;

constexpr uint32_t kNodes = 1000;

// Node i answers ping on the loopback network: 127.1.x.y.
std::string loopbackOf(uint32_t i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

std::unique_ptr<TESKRMRmcp> startDaemon(ManagedNodeRccp** nodes) {
  auto rmcp = std::make_unique<TESKRMRmcp>("Vorda.TESKRM", 1);
  for (const char* name : {"Vorda.TeskCtrl", "Vorda.MNNetworkInterface", "Vorda.ManagedNode"}) {
    cu_error_t* err = nullptr;
    quelt_rmf2v::RMRccp* rccp = rmcp->createRCCP(name, &err);
    if (!rccp) throw std::runtime_error(std::string("cannot create ") + name);
    *nodes = dynamic_cast<ManagedNodeRccp*>(rccp);
  }
  return rmcp;
}

uint32_t frequency(TESKRMRmcp& rmcp) {
  return dynamic_cast<TeskCtrlRccp*>(rmcp.findRccpByName("Vorda.TeskCtrl"))->getHbFrequency();
}

// Seconds of one ping cycle, and the Frequency period.
std::pair<double, uint32_t> pingCycle(int runs) {
  kelmo_test::TempRoot root;
  if (!kelmo_test::installSystemPing(root)) throw std::runtime_error("no fping on this machine");
  kelmo_test::NoxelProcess noxel(root, kNodeId);
  storeNodes(kNodes, "MinManaged", loopbackOf);
  ManagedNodeRccp* nodes = nullptr;
  std::unique_ptr<TESKRMRmcp> rmcp = startDaemon(&nodes);  // the first cycle runs here
  std::vector<double> cycles;
  for (int run = 0; run < runs; ++run)
    cycles.push_back(timeOnce([&] { ManagedNodeRccp::nodeStatusUpdate(nodes); }));
  uint32_t up = 0;
  for (uint32_t i = 0; i < kNodes; ++i)
    up += nodes->pingList().getHostStatus(loopbackOf(i).c_str()) == 1;
  if (up != kNodes) std::fprintf(stderr, "ping cycle: only %u of %u nodes up\n", up, kNodes);
  return {median(cycles), frequency(*rmcp)};
}

// Seconds of one console power round, and the Frequency period.
std::pair<double, uint32_t> powerRound(int runs) {
  kelmo_test::TempRoot root;
  root.write("/opt/wendra/bin/lswendra", "");
  kelmo_test::installScriptedConsole(root);
  kelmo_test::NoxelProcess noxel(root, kNodeId);
  storeNodes(kNodes);
  std::string all, even, odd;
  for (uint32_t i = 0; i < kNodes; ++i) {
    const std::string key = std::to_string(i) + "*9117-MMA*10A1B2C\n";
    all += key;
    (i % 2 ? odd : even) += key;
  }
  kelmo_test::setConsoleLists(root, {even, all, std::string("9117-MMA*10A1B2C\n"), 0});
  ManagedNodeRccp* nodes = nullptr;
  std::unique_ptr<TESKRMRmcp> rmcp = startDaemon(&nodes);
  for (uint32_t i = 0; i < kNodes; ++i) {
    ManagedNodeRcp* node = nodes->getRcpByHostname(kelmo_bench::addressOf(i).c_str());
    if (!node) throw std::runtime_error("a stored node is missing");
    kelmo_test::RecordingValueResponse monitor;
    const rm_monitoring_data_t entry{kMNDynPowerStatus, 0};
    node->startMonitoringResourceAttrs(&monitor, &entry, 1);
    node->unreserve();
  }
  std::vector<double> rounds;
  for (int run = 0; run < runs; ++run) {
    // Every partition changes state: the active half swaps.
    kelmo_test::setConsoleLists(root,
                                {run % 2 ? even : odd, all, std::string("9117-MMA*10A1B2C\n"), 0});
    rounds.push_back(timeOnce([&] { ManagedNodeRccp::nodePowerStatusUpdate(nodes); }));
  }
  return {median(rounds), frequency(*rmcp)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  kelmo_bench::startDaemonTrace();
  // The schedulers' own next runs are pushed far out, so that only the
  // measured calls run the rounds.
  quelt_cu::ScaledClock slow_clock(1000.0);
  quelt_cu::installClock(&slow_clock);
  std::printf("bench_managed_node_cycles: build type %s, median of %d runs, %u nodes\n",
              KELMO_BUILD_TYPE, runs, kNodes);
  try {
    const auto [ping, ping_period] = pingCycle(runs);
    const auto [power, power_period] = powerRound(runs);
    std::printf("%-40s %10s %12s %8s\n", "round", "time(s)", "period(s)", "share");
    std::printf("%-40s %10.3f %12u %7.1f%%\n", "ping cycle (fping, loopback)", ping, ping_period,
                100.0 * ping / ping_period);
    std::printf("%-40s %10.3f %12u %7.1f%%\n", "console power round (all change)", power,
                power_period, 100.0 * power / power_period);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_managed_node_cycles: %s\n", e.what());
    quelt_cu::installClock(nullptr);
    return 1;
  }
  quelt_base::CTraceManager::flush();
  quelt_cu::installClock(nullptr);
  return 0;
}
