// Node groups at scale: recomputing a selection group over 10,000 managed
// nodes beside the same condition as an indexed SQLite WHERE over the same
// rows in the same run (SqliteReference says what it does), and the define
// and recomputation of a static group of 10,000 members. The registry's side
// has the value indices it keeps for every table, built as the rows are
// stored, before any round is timed.
//
// The program makes its own state root, stores the nodes, hosts the
// daemon's classes in-process with the in-process node-table store, and
// prints the median of several runs.
//
//   build/bench/bench_node_group [runs]
// The daemon's own trace specification is in force; BENCH_TRACE_SPEC sets
// another.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quelt/cu/cluster.h"
#include "quelt/cu/root.h"
#include "quelt/di/node_table_backend.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"
#include "quelt/tr/trace.h"
#include "support/recording_responses.h"
#include "support/temp_root.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeGroup.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kNodeId = 0x1234567890abcdefULL;
constexpr uint32_t kNodes = 10000;
constexpr const char* kNodeTable = "/Vorda/ManagedNode/Resources";
constexpr const char* kCondition = "HWModel==\"m1\" && Mode==\"Managed\"";

std::string hostOf(uint32_t i) {
  return "node" + std::to_string(i) + ".example";
}

// Every other node has model m1; every fourth one is minimally managed.
void storeNodes() {
  quelt_rmf::RMTree tree(kLocalTreePath);
  tree.mountTree();
  quelt_rmf::RMCachedTable* nodes = quelt_rmf::RMCreateResourceTable(
      &tree, kNodeTable, persResAttrs, kMNAttributeCount, "ResourceHandle", nullptr, 1);
  nodes->setSyncMode(1);
  quelt_cu::OwnedValue node_ids = quelt_cu::OwnedValue::ofUint64Array({kNodeId});
  quelt_cu::OwnedValue one = quelt_cu::OwnedValue::ofUint32(1);
  for (uint32_t i = 0; i < kNodes; ++i) {
    quelt_cu::OwnedValue handle = quelt_cu::OwnedValue::ofHandle(
        {1, cu_class_id_1("Vorda.ManagedNode"), kNodeId, i + 1ull, i + 1ull});
    quelt_cu::OwnedValue host = quelt_cu::OwnedValue::ofString(hostOf(i));
    quelt_cu::OwnedValue model = quelt_cu::OwnedValue::ofString(i % 2 ? "m2" : "m1");
    quelt_cu::OwnedValue mode =
        quelt_cu::OwnedValue::ofString(i % 4 == 2 ? "MinManaged" : "Managed");
    const char* names[] = {"ResourceHandle", "Variety", "Hostname", "Name",
                           "HWModel",        "Mode",    "NodeIDs"};
    const qz_value_t values[] = {handle.value(), one.value(),  host.value(),    host.value(),
                                 model.value(),  mode.value(), node_ids.value()};
    const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,   QZ_CHAR_PTR,    QZ_CHAR_PTR,
                                    QZ_CHAR_PTR,        QZ_CHAR_PTR, QZ_UINT64_ARRAY};
    nodes->addRow(names, values, types, 7);
  }
  nodes->sync();
  tree.closeTable(nodes);
  tree.unmountTree();
}

// The reference: the same rows as an SQLite table, with the work a well-set
// SQLite reader does. The rows are copied from the registry file into an
// in-memory database (the registry keeps its rows in memory too), with an
// index on the two selected columns; the connection stays open and the
// statement is prepared once. Each round steps the statement and copies
// every host name out, as the selection side does.
class SqliteReference {
 public:
  SqliteReference() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    const std::string file = quelt_cu::rootPath(kLocalTreePath);
    exec("ATTACH DATABASE '" + file + "' AS registry");
    exec(std::string("CREATE TABLE nodes AS SELECT * FROM registry.\"") + kNodeTable + "\"");
    exec("DETACH DATABASE registry");
    exec("CREATE INDEX nodes_model_mode ON nodes (\"HWModel\", \"Mode\")");
    exec("ANALYZE");
    const char* sql =
        "SELECT \"Hostname\" FROM nodes WHERE \"HWModel\" = 'm1' AND \"Mode\" = 'Managed'";
    if (sqlite3_prepare_v2(db_, sql, -1, &select_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    if (!usesIndex()) throw std::runtime_error("the reference does not use its index");
  }
  ~SqliteReference() {
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  SqliteReference(const SqliteReference&) = delete;
  SqliteReference& operator=(const SqliteReference&) = delete;

  // The host names of the rows that match the condition.
  std::vector<std::string> select() {
    std::vector<std::string> hosts;
    sqlite3_reset(select_);
    while (sqlite3_step(select_) == SQLITE_ROW)
      hosts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)));
    return hosts;
  }

 private:
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }
  bool usesIndex() {
    sqlite3_stmt* plan = nullptr;
    const std::string sql = std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(select_);
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &plan, nullptr) != SQLITE_OK) return false;
    bool indexed = false;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      const char* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
      if (detail && std::string(detail).find("nodes_model_mode") != std::string::npos)
        indexed = true;
    }
    sqlite3_finalize(plan);
    return indexed;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double timeOnce(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

NodeGroupRcp* define(NodeGroupRccp* groups, const std::vector<rm_attribute_value_t>& values) {
  kelmo_test::RecordingDefineResponse response;
  groups->defineResource(&response, nullptr, values.data(), static_cast<uint32_t>(values.size()));
  if (response.handles_.empty()) throw std::runtime_error("define refused: " + response.error.text);
  return groups->rcpOf(response.handles_[0]);
}

rm_attribute_value_t stringAttr(int32_t id, const char* text) {
  rm_attribute_value_t value{id, QZ_CHAR_PTR, {}};
  value.rm_value.ptr_char = const_cast<char*>(text);
  return value;
}

uint32_t countOf(qz_array_t* list) {
  qz_value_t value{};
  value.ptr_array = list;
  quelt_cu::OwnedValue owned(QZ_CHAR_PTR_ARRAY, value);
  return list ? list->element_count : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  static const tr_category_t categories[] = {{TESKRM_TRACE_ERRORS, "Errors"},
                                             {TESKRM_TRACE_INFO, "Info"}};
  pTrace = quelt_base::CTraceManager::newComponent(TESKRM_TRACE_COMPONENT, categories, 2);
  quelt_base::CTraceManager::setTraceSpec(getenv("BENCH_TRACE_SPEC")
                                              ? getenv("BENCH_TRACE_SPEC")
                                              : "*:Errors=255,_RMF:Info=2,_TKD:Info=1");
  std::printf("bench_node_group: build type %s, %u managed nodes, median of %d runs\n",
              KELMO_BUILD_TYPE, kNodes, runs);
  try {
    kelmo_test::TempRoot root;
    quelt_cu::NodeConfig config;
    config.node_name = "ms.example";
    config.node_id = kNodeId;
    config.cluster_name = "IW";
    quelt_cu::writeNodeConfig(config);
    quelt_di::installBackend(&quelt_di::inProcessBackend());
    storeNodes();
    auto rmcp = std::make_unique<TESKRMRmcp>("Vorda.TESKRM", 1);
    for (const char* name : {"Vorda.TeskCtrl", "Vorda.MNNetworkInterface", "Vorda.ManagedNode"}) {
      cu_error_t* err = nullptr;
      if (!rmcp->createRCCP(name, &err))
        throw std::runtime_error(std::string("cannot create ") + name);
    }
    cu_error_t* err = nullptr;
    auto* groups = dynamic_cast<NodeGroupRccp*>(rmcp->createRCCP("Vorda.NodeGroup", &err));
    if (!groups) throw std::runtime_error("cannot create Vorda.NodeGroup");

    NodeGroupRcp* selection =
        define(groups, {stringAttr(kNGName, "models"), stringAttr(kNGSelectStr, kCondition)});
    std::vector<std::string> hosts;
    for (uint32_t i = 0; i < kNodes; ++i) hosts.push_back(hostOf(i));
    quelt_cu::OwnedValue members = quelt_cu::OwnedValue::ofStringArray(hosts);
    const rm_attribute_value_t member_list{kNGMemberList, QZ_CHAR_PTR_ARRAY, members.value()};

    SqliteReference reference;
    std::vector<double> expand, recompute, sqlite, static_define, static_recompute, select_only;
    uint32_t selected = 0, raw_selected = 0, static_members = 0;
    for (int run = 0; run < runs; ++run) {
      auto lock = groups->lockRccp();
      expand.push_back(timeOnce([&] { selected = countOf(selection->retExpandedMemberList(1)); }));
      recompute.push_back(timeOnce([&] { selection->updateExpMemList(1, 1); }));
      select_only.push_back(timeOnce([&] { groups->selectionHosts(kCondition); }));
      sqlite.push_back(
          timeOnce([&] { raw_selected = static_cast<uint32_t>(reference.select().size()); }));
      const std::string name = "static" + std::to_string(run);
      NodeGroupRcp* fixed = nullptr;
      static_define.push_back(timeOnce([&] {
        fixed = define(groups, {stringAttr(kNGName, name.c_str()), member_list});
      }));
      static_recompute.push_back(
          timeOnce([&] { static_members = countOf(fixed->retExpandedMemberList(0)); }));
    }
    if (selected != raw_selected) throw std::runtime_error("the selection and SQLite disagree");
    std::printf("selection group (%u of %u nodes):\n", selected, kNodes);
    std::printf("  sqlite WHERE: in-memory copy of the rows, index on (HWModel, Mode), open\n"
                "  connection, statement prepared once, every host name copied out\n");
    std::printf("  expansion %.2f ms, whole recompute %.2f ms, sqlite WHERE %.2f ms\n",
                median(expand) * 1e3, median(recompute) * 1e3, median(sqlite) * 1e3);
    std::printf("  of which the selection over the managed-node table %.2f ms\n",
                median(select_only) * 1e3);
    std::printf("  ratio expansion/sqlite %.2f, recompute/sqlite %.2f\n",
                median(expand) / median(sqlite), median(recompute) / median(sqlite));
    std::printf("static group (%u members): define %.2f ms, expansion %.2f ms\n", static_members,
                median(static_define) * 1e3, median(static_recompute) * 1e3);
    groups = nullptr;
    rmcp.reset();
    quelt_di::installBackend(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_node_group: %s\n", e.what());
    return 1;
  }
  return 0;
}
