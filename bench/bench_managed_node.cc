// Managed-node class at scale: building the class from 1,000 and 10,000
// stored nodes, and the whole push of the Noxel managed-node table, each
// measured beside reading the same rows straight from the registry's SQLite
// file in the same run.
//
// The program makes its own state root per size, stores the nodes (each
// with one address and its interface row, as after earlier starts), starts
// qznoxeld there and hosts the daemon's classes in-process. Each figure is
// the median of several runs. Host names are dotted addresses, so that the
// push measures the class and the table, not a hosts file.
//
//   build/bench/bench_managed_node [runs]
// The daemon's own trace specification is in force (its trace points cost
// about a third of the construction); BENCH_TRACE_SPEC sets another.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "managed_node_bench_support.h"
#include "quelt/cu/root.h"
#include "quelt/noxel/noxel_fixture.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"
#include "quelt/tr/trace.h"
#include "support/temp_root.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

using kelmo_bench::addressOf;
using kelmo_bench::kNodeId;
using kelmo_bench::median;
using kelmo_bench::storeNodes;
using kelmo_bench::timeOnce;

constexpr const char* kNodeTable = "/Vorda/ManagedNode/Resources";

// Every column of every node row, read straight from the registry file.
size_t readRowsFromSqlite() {
  sqlite3* db = nullptr;
  const std::string file = quelt_cu::rootPath(kLocalTreePath);
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + file);
  sqlite3_stmt* select = nullptr;
  const std::string sql = std::string("SELECT * FROM \"") + kNodeTable + "\"";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  size_t bytes = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(select);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(select, c)) {
        case SQLITE_INTEGER:
          bytes += static_cast<size_t>(sqlite3_column_int64(select, c) & 1);
          break;
        case SQLITE_TEXT:
          bytes += std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, c)),
                               static_cast<size_t>(sqlite3_column_bytes(select, c)))
                       .size();
          break;
        case SQLITE_BLOB: {
          const auto* blob = static_cast<const char*>(sqlite3_column_blob(select, c));
          bytes += std::string(blob, static_cast<size_t>(sqlite3_column_bytes(select, c))).size();
          break;
        }
        default:
          break;
      }
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return bytes;
}

// The daemon's connection object with the classes the managed-node class
// reads while it is built.
std::unique_ptr<TESKRMRmcp> startDaemon() {
  auto rmcp = std::make_unique<TESKRMRmcp>("Vorda.TESKRM", 1);
  for (const char* name : {"Vorda.TeskCtrl", "Vorda.MNNetworkInterface"}) {
    cu_error_t* err = nullptr;
    if (!rmcp->createRCCP(name, &err))
      throw std::runtime_error(std::string("cannot create ") + name);
  }
  return rmcp;
}

ManagedNodeRccp* createNodes(TESKRMRmcp& rmcp) {
  cu_error_t* err = nullptr;
  auto* nodes = dynamic_cast<ManagedNodeRccp*>(rmcp.createRCCP("Vorda.ManagedNode", &err));
  if (!nodes) throw std::runtime_error("cannot create Vorda.ManagedNode");
  return nodes;
}

struct Figures {
  uint32_t nodes;
  double construction;
  double construction_raw;
  double first_push;
  double push;
  double push_raw;
  // The lowest and highest ratio of single runs (each run beside its own
  // SQLite read).
  std::pair<double, double> construction_ratios;
  std::pair<double, double> push_ratios;
};

std::pair<double, double> ratioRange(const std::vector<double>& times,
                                     const std::vector<double>& raw) {
  std::vector<double> ratios;
  for (size_t i = 0; i < times.size(); ++i) ratios.push_back(times[i] / raw[i]);
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  return {*low, *high};
}

Figures measure(uint32_t count, int runs) {
  kelmo_test::TempRoot root;
  kelmo_test::NoxelProcess noxel(root, kNodeId);
  storeNodes(count);
  Figures figures{count, 0, 0, 0, 0, 0, {}, {}};

  std::vector<double> construction, construction_raw;
  for (int run = 0; run < runs; ++run) {
    std::unique_ptr<TESKRMRmcp> rmcp = startDaemon();
    construction.push_back(timeOnce([&] { createNodes(*rmcp); }));
    rmcp.reset();
    construction_raw.push_back(timeOnce([] { readRowsFromSqlite(); }));
  }
  figures.construction = median(construction);
  figures.construction_raw = median(construction_raw);
  figures.construction_ratios = ratioRange(construction, construction_raw);

  std::unique_ptr<TESKRMRmcp> rmcp = startDaemon();
  ManagedNodeRccp* nodes = createNodes(*rmcp);
  auto push = [&] {
    auto lock = nodes->lockRccp();
    if (nodes->sendAllManagedNodesNoxelDforKelmo() != 0) throw std::runtime_error("push failed");
  };
  figures.first_push = timeOnce(push);  // every node refused (20), then added
  std::vector<double> pushes, push_raw;
  for (int run = 0; run < runs; ++run) {
    pushes.push_back(timeOnce(push));
    push_raw.push_back(timeOnce([] { readRowsFromSqlite(); }));
  }
  figures.push = median(pushes);
  figures.push_raw = median(push_raw);
  figures.push_ratios = ratioRange(pushes, push_raw);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  kelmo_bench::startDaemonTrace();
  std::printf("bench_managed_node: build type %s, median of %d runs\n", KELMO_BUILD_TYPE, runs);
  try {
    std::vector<Figures> all;
    for (uint32_t count : {1000u, 10000u}) all.push_back(measure(count, runs));
    std::printf("%8s %14s %14s %8s %12s %12s %14s %8s\n", "nodes", "construct(ms)", "sqlite(ms)",
                "ratio", "push1st(ms)", "push(ms)", "sqlite(ms)", "ratio");
    for (const Figures& f : all)
      std::printf("%8u %14.2f %14.2f %8.2f %12.1f %12.1f %14.2f %8.1f\n", f.nodes,
                  f.construction * 1e3, f.construction_raw * 1e3,
                  f.construction / f.construction_raw, f.first_push * 1e3, f.push * 1e3,
                  f.push_raw * 1e3, f.push / f.push_raw);
    for (const Figures& f : all)
      std::printf("%u nodes, ratio of single runs: construct %.2f to %.2f, push %.1f to %.1f\n",
                  f.nodes, f.construction_ratios.first, f.construction_ratios.second,
                  f.push_ratios.first, f.push_ratios.second);
    std::printf("construction growth 10k/1k: %.2f (sqlite read: %.2f)\n",
                all[1].construction / all[0].construction,
                all[1].construction_raw / all[0].construction_raw);
    std::printf("push growth 10k/1k: %.2f\n", all[1].push / all[0].push);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_managed_node: %s\n", e.what());
    return 1;
  }
  quelt_base::CTraceManager::flush();
  return 0;
}
