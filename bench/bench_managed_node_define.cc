// Managed-node defines and status at scale:
//  - define 1,000 and 10,000 nodes through the client interface, against
//    qznoxeld and a resource manager process hosting the daemon's classes;
//  - the class's registry sync ("TableSync") of 10,000 new rows, beside
//    inserting the same rows into a fresh SQLite file in one transaction
//    (same journal and sync settings as the registry), in the same run;
//  - one IP status message of 1,000 and of 10,000 entries handled by the
//    connection object, each address an interface of a managed node.
//
//   build/bench/bench_managed_node_define [runs]
// Host names are dotted addresses, so that nothing waits on a resolver.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "managed_node_bench_support.h"
#include "quelt/cu/clock.h"
#include "quelt/cu/root.h"
#include "quelt/mc/mc.h"
#include "quelt/noxel/noxel_fixture.h"
#include "quelt/tr/trace.h"
#include "support/child_process.h"
#include "support/temp_root.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NoxelMessages.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

using kelmo_bench::addressOf;
using kelmo_bench::kNodeId;
using kelmo_bench::median;
using kelmo_bench::timeOnce;

using namespace std::chrono_literals;

// ---- Defines through the client -------------------------------------------------

// Defines count nodes through one client session; the seconds taken. With
// full, each node carries an id, Mode "Managed" and one address, so each
// define also adds a Noxel entry and an interface row; otherwise only its
// host name.

double defineThroughClient(uint32_t count, bool full) {
  kelmo_test::TempRoot root;
  kelmo_test::NoxelProcess noxel(root, kNodeId);
  kelmo_test::ChildProcess manager(TESKRM_CLASSES_RM_PATH, {}, {{"QUELT_ROOT", root.path()}},
                                   root.path() + "/rm");
  if (!kelmo_test::waitFor(
          [&] { return std::filesystem::exists(root.at("/var/qz/run/Test.TeskClasses.ready")); },
          20s))
    throw std::runtime_error("the resource manager did not start");
  mc_sess_hndl_t session = nullptr;
  if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0)
    throw std::runtime_error("no client session");
  // The class is routed once the manager has published it.
  kelmo_test::waitFor(
      [&] {
        mc_enumerate_rsp_t* listed = nullptr;
        uint32_t answers = 0;
        const int rc =
            mc_enumerate_resources_bp_1(session, &listed, &answers, "Vorda.ManagedNode", nullptr);
        const bool ok = rc == 0 && listed && listed->mc_error.mc_errnum == 0;
        if (listed) mc_free_response_1(listed);
        return ok;
      },
      20s);
  const double taken = timeOnce([&] {
    for (uint32_t i = 0; i < count; ++i) kelmo_bench::defineNode(session, i, full);
  });
  mc_end_session_1(session);
  return taken;
}

// ---- The registry sync and raw SQLite ---------------------------------------

// The daemon's classes in-process, with the schedulers slowed so far that no
// "TableSync" runs by itself.
struct InProcessDaemon {
  quelt_cu::ScaledClock slow_clock{100000.0};
  std::unique_ptr<TESKRMRmcp> rmcp;
  ManagedNodeRccp* nodes = nullptr;
  MNNetworkInterfaceRccp* interfaces = nullptr;

  InProcessDaemon() {
    quelt_cu::installClock(&slow_clock);
    rmcp = std::make_unique<TESKRMRmcp>("Vorda.TESKRM", 1);
    cu_error_t* err = nullptr;
    rmcp->createRCCP("Vorda.TeskCtrl", &err);
    interfaces =
        dynamic_cast<MNNetworkInterfaceRccp*>(rmcp->createRCCP("Vorda.MNNetworkInterface", &err));
    nodes = dynamic_cast<ManagedNodeRccp*>(rmcp->createRCCP("Vorda.ManagedNode", &err));
    if (!nodes || !interfaces) throw std::runtime_error("cannot create the classes");
  }
  ~InProcessDaemon() {
    rmcp.reset();
    quelt_cu::installClock(nullptr);
  }

  // Rows as a define writes them (handle, Variety, host name and Name, id,
  // NodeIDs, Mode, addresses), added to the class's cached table.
  void addRows(uint32_t count) {
    auto lock = nodes->lockRccp();
    quelt_cu::OwnedValue node_ids = quelt_cu::OwnedValue::ofUint64Array({kNodeId});
    quelt_cu::OwnedValue one = quelt_cu::OwnedValue::ofUint32(1);
    quelt_cu::OwnedValue mode = quelt_cu::OwnedValue::ofString("PreManaged");
    for (uint32_t i = 0; i < count; ++i) {
      const std::string address = addressOf(i);
      qz_resource_handle_t handle;
      nodes->makeResourceHandles(0, 1, 1, &handle);
      quelt_cu::OwnedValue handle_value = quelt_cu::OwnedValue::ofHandle(handle);
      quelt_cu::OwnedValue host = quelt_cu::OwnedValue::ofString(address);
      quelt_cu::OwnedValue id = quelt_cu::OwnedValue::ofUint64(0x1000 + i);
      quelt_cu::OwnedValue addresses = quelt_cu::OwnedValue::ofStringArray({address});
      const char* names[] = {"ResourceHandle", "Variety", "Hostname", "Name",
                             "UniversalId",    "NodeIDs", "Mode",     "ConnectivityIPAddrs"};
      const qz_value_t values[] = {handle_value.value(), one.value(),      host.value(),
                                   host.value(),         id.value(),       node_ids.value(),
                                   mode.value(),         addresses.value()};
      const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,        QZ_CHAR_PTR,
                                      QZ_CHAR_PTR,        QZ_UINT64,        QZ_UINT64_ARRAY,
                                      QZ_CHAR_PTR,        QZ_CHAR_PTR_ARRAY};
      nodes->resourceTable()->addRow(names, values, types, 8);
    }
  }

  // One interface per node, as a define makes them.
  void addInterfaces(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      interfaces->createResource(addressOf(i).c_str(), 0x1000 + i, addressOf(i).c_str());
  }
};

// The same rows inserted into a fresh SQLite file in one transaction: one
// column per attribute of the class, arrays and handles as blobs.
double rawSqliteInsert(uint32_t count, const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  auto exec = [&](const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  std::string create = "CREATE TABLE nodes (";
  std::string insert = "INSERT INTO nodes VALUES (";
  for (int32_t id = 0; id < kMNAttributeCount; ++id) {
    create += std::string(id ? ", " : "") + "\"" + persResAttrs[id].name + "\"";
    insert += id ? ", ?" : "?";
  }
  exec(create + ")");
  insert += ")";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, insert.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  const double taken = timeOnce([&] {
    exec("BEGIN");
    for (uint32_t i = 0; i < count; ++i) {
      const std::string host = addressOf(i);
      const qz_resource_handle_t handle{1, 2, kNodeId, i + 1, i + 1};
      const uint64_t node_ids[1] = {kNodeId};
      // The registry stores 0 in an integer column that a row does not set.
      for (int32_t id = 0; id < kMNAttributeCount; ++id)
        if (!(cu_dtc_flags(persResAttrs[id].dataType) & CU_DTC_POINTER))
          sqlite3_bind_int64(statement, id + 1, 0);
      sqlite3_bind_blob(statement, 1, &handle, sizeof handle, SQLITE_TRANSIENT);
      sqlite3_bind_int64(statement, 2, 1);
      sqlite3_bind_text(statement, 3, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 9, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(statement, 21, 0x1000 + i);
      sqlite3_bind_blob(statement, 25, node_ids, sizeof node_ids, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 34, "PreManaged", -1, SQLITE_STATIC);
      sqlite3_bind_blob(statement, 45, host.c_str(), static_cast<int>(host.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(statement);
    }
    exec("COMMIT");
  });
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return taken;
}

struct SyncFigures {
  double sync;
  double raw;
};

// The class's "TableSync" of count rows added to its table since the last
// sync (the rows a define adds), beside the raw insert.
SyncFigures measureSync(uint32_t count) {
  kelmo_test::TempRoot root;
  kelmo_test::NoxelProcess noxel(root, kNodeId);
  SyncFigures figures{};
  {
    InProcessDaemon daemon;
    daemon.addRows(count);
    figures.sync = timeOnce([&] { ManagedNodeRccp::tableSync(daemon.nodes); });
  }
  figures.raw = rawSqliteInsert(count, root.at("/raw.db"));
  return figures;
}

// ---- IP status messages ------------------------------------------------------

// A type 1 message from one node: count entries, every address one of the
// defined nodes' interfaces, status 1.
std::vector<unsigned char> ipStatusMessage(uint32_t count) {
  std::vector<unsigned char> message(kIpStatusHeaderSize + kIpStatusEntrySize * count);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) message[at + b] = static_cast<unsigned char>(v >> (8 * b));
  };
  put32(0, 0x1000);
  put32(8, count);
  for (uint32_t i = 0; i < count; ++i) {
    put32(kIpStatusHeaderSize + kIpStatusEntrySize * i, 1);
    put32(kIpStatusHeaderSize + kIpStatusEntrySize * i + 4, static_cast<uint32_t>(message.size()));
    const std::string address = addressOf(i);
    message.insert(message.end(), address.begin(), address.end());
    message.push_back('\0');
  }
  return message;
}

constexpr int kLeastIpStatusMessages = 21;
constexpr int kIpStatusDaemons = 3;

double measureIpStatus(uint32_t count, int runs) {
  kelmo_test::TempRoot root;
  kelmo_test::NoxelProcess noxel(root, kNodeId);
  InProcessDaemon daemon;
  daemon.addInterfaces(count);
  const std::vector<unsigned char> up = ipStatusMessage(count);
  std::vector<unsigned char> down = up;
  for (uint32_t i = 0; i < count; ++i) down[kIpStatusHeaderSize + kIpStatusEntrySize * i] = 0;
  std::vector<double> taken;
  for (int run = 0; run < runs; ++run) {
    // Every entry changes the status of its interface.
    const std::vector<unsigned char>& message = run % 2 ? down : up;
    taken.push_back(timeOnce([&] {
      daemon.rmcp->NoxelMessageReceived(NOXEL_RM_MSG_IP_STATUS, 0, message.data(),
                                        static_cast<uint32_t>(message.size()));
    }));
  }
  return median(taken);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kelmo_bench::startDaemonTrace();
  std::printf("bench_managed_node_define: build type %s, median of %d runs\n", KELMO_BUILD_TYPE,
              runs);
  try {
    std::vector<double> syncs, raws;
    for (int run = 0; run < runs; ++run) {
      SyncFigures f = measureSync(10000);
      syncs.push_back(f.sync);
      raws.push_back(f.raw);
    }
    const double sync = median(syncs), raw = median(raws);
    std::printf(
        "registry sync of 10,000 new rows: %.1f ms; raw SQLite insert in one "
        "transaction: %.1f ms; ratio %.2f\n",
        sync * 1e3, raw * 1e3, sync / raw);

    // One message takes milliseconds: each size is the median of more of
    // them than the runs asked for, and of three daemons of that size, built
    // in turn with those of the other size, since the time a daemon takes
    // per message varies with the daemon (its memory, the trace file).
    const int messages = std::max(runs, kLeastIpStatusMessages);
    std::vector<double> ip_1k_each, ip_10k_each;
    for (int daemon = 0; daemon < kIpStatusDaemons; ++daemon) {
      ip_1k_each.push_back(measureIpStatus(1000, messages));
      ip_10k_each.push_back(measureIpStatus(10000, messages));
    }
    const double ip_1k = median(ip_1k_each), ip_10k = median(ip_10k_each);
    std::printf(
        "IP status message (median of %d daemons of each size, %d messages each): 1,000 "
        "entries %.2f ms, 10,000 entries %.2f ms, growth 10k/1k %.2f\n",
        kIpStatusDaemons, messages, ip_1k * 1e3, ip_10k * 1e3, ip_10k / ip_1k);
    const double full_1k = defineThroughClient(1000, true);
    std::printf(
        "define through the client, with id, Mode and address: 1,000 nodes %.2f s "
        "(%.2f ms each)\n",
        full_1k, full_1k);
    const double define_1k = defineThroughClient(1000, false);
    const double define_10k = defineThroughClient(10000, false);
    std::printf(
        "define through the client, host name only: 1,000 nodes %.2f s (%.2f ms each), "
        "10,000 nodes %.2f s (%.2f ms each), growth 10k/1k %.2f\n",
        define_1k, define_1k, define_10k, define_10k / 10, define_10k / define_1k);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_managed_node_define: %s\n", e.what());
    return 1;
  }
  quelt_base::CTraceManager::flush();
  return 0;
}
