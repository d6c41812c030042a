// Replicated defines of a three-member peer domain on loopback (one process,
// each member under its own state root at 127.0.0.1-3), beside a local
// SQLite commit (WAL, synchronous=FULL) of the same row: one define
// acknowledged after it committed on a majority, and 64 clients defining at
// once on the leader.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../quelt/rmf/peer/domain_membership.h"
#include "build_info.h"
#include "quelt/cu/cluster.h"
#include "quelt/cu/root.h"
#include "quelt/rmf/RMClassDef.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRmcpGbl.h"
#include "quelt/rmf/RMVerUpdGbl.h"
#include "quelt/sec/sec.h"
#include "support/raft_ports.h"

namespace {

using quelt_rmf::RMPersAttrDefs;

// Row order matters: defineOn passes its value under id 2, which is Name when the rows are counted
// from 0.
const RMPersAttrDefs kResourceAttrs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 2, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, 2, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, 2, 0},
};
const uint8_t kInvalid[] = {0x03};
const uint8_t kRequired[] = {0x04};
const uint8_t kRcpAttrs[] = {0x03};
// The 3 is the number of rows in kResourceAttrs and has to change with that table.
const quelt_rmf::RMClassDef kClassDef = {
    "QzBench.Replicated", 0x14, kInvalid, kRequired, kRcpAttrs, nullptr, 0,
    kResourceAttrs,       3,    nullptr,  0,         nullptr,   0,       {0, 0, 0, 0}};
const quelt_rmf::RMObjectListEntry kObjects[] = {{quelt_rmf::kRMObjectListClass, 1, &kClassDef}};

// Receives the outcome of a define; a non-null error means it was refused. The object lives on
// defineOn's stack and is read as soon as defineResource returns, so the response must have
// arrived by then.
class Answer : public quelt_rmf2v::RMDefineResourceResponse {
 public:
  int defineResourceResponse(const qz_resource_handle_t*, const cu_error_t* err) override {
    failed = err != nullptr;
    return 0;
  }
  bool failed = false;
};

struct Member {
  std::string root;
  std::unique_ptr<quelt_rmf2v::RMRmcpGbl> rmcp;
  std::unique_ptr<quelt_rmf2v::RMVerUpdGbl> ver_upd;
  quelt_rmf2v::RMRccp* rccp = nullptr;
};

// One base has to suit all three addresses, because the members share a single port_base.
uint16_t freePortBase() {
  return kelmo_test::freeGroupPortBase("QzBenchRM", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, 12000);
}

// The three members, made once for every benchmark of the run.
class Domain {
 public:
  // Setup goes in passes over the members: describe the domain, collect the host keys, exchange
  // them, then start the members and wait for a leader. ThreadRoot selects the member's state root
  // for the calling thread until the scope ends.
  Domain() {
    // The process id keeps the directories of concurrent runs apart.
    base_ =
        std::filesystem::temp_directory_path() / ("kelmo-bench-domain-" + std::to_string(getpid()));
    quelt_rmf_peer::DomainMembership membership;
    membership.name = "BENCH";
    membership.port_base = freePortBase();
    for (int i = 1; i <= 3; ++i) {
      quelt_rmf2v::RMNodeEntry node;
      // For i = 1 this gives 0x3001, bench1 and 127.0.0.1. The node config written below repeats
      // the same formulas and must stay in step with them.
      node.node_id = 0x3000 + i;
      node.names = {"bench" + std::to_string(i)};
      node.name = node.names.front();
      node.addresses = {"127.0.0." + std::to_string(i)};
      node.online = true;
      membership.nodes.push_back(node);
      membership.founders.push_back(node.node_id);
    }
    // Every member trusts the others' host keys.
    std::vector<std::string> tokens;
    // All keys are collected before any is stored, since each member needs those of both others.
    for (int i = 1; i <= 3; ++i) {
      quelt_cu::ThreadRoot scope((base_ / ("node" + std::to_string(i))).string());
      sec_buffer_desc token{0, nullptr};
      sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token);
      // Copied with an explicit length, because the buffer is released next and the token need not
      // be text.
      tokens.emplace_back(static_cast<const char*>(token.value), token.length);
      sec_release_buffer(&token);
    }
    for (int i = 1; i <= 3; ++i) {
      quelt_cu::ThreadRoot scope((base_ / ("node" + std::to_string(i))).string());
      for (int j = 1; j <= 3; ++j) {
        if (j == i) continue;
        // The descriptor points into tokens without copying; node 1, for example, stores the keys
        // of bench2 and bench3.
        sec_buffer_desc token{static_cast<uint32_t>(tokens[j - 1].size()), tokens[j - 1].data()};
        sec_store_host_token(("bench" + std::to_string(j)).c_str(), &token);
      }
    }
    for (int i = 1; i <= 3; ++i) {
      Member member;
      member.root = (base_ / ("node" + std::to_string(i))).string();
      quelt_cu::ThreadRoot scope(member.root);
      quelt_cu::NodeConfig config;
      config.node_name = "bench" + std::to_string(i);
      config.node_id = 0x3000 + i;
      config.cluster_name = "BENCH";
      config.address = "127.0.0." + std::to_string(i);
      // The node config and the membership are written under this member's root before its objects
      // are built.
      quelt_cu::makeParentDirectories(quelt_cu::rootPath(quelt_cu::kNodeConfigPath));
      quelt_cu::writeNodeConfig(config);
      quelt_rmf_peer::writeMembership(membership);
      member.rmcp = std::make_unique<quelt_rmf2v::RMRmcpGbl>("QzBenchRM", 1, nullptr, 0, 2);
      member.rmcp->connectSubsystems(nullptr, 1);
      // This object is given raw pointers to rmcp and its controller, so rmcp is built first and
      // has to outlive it.
      member.ver_upd = std::make_unique<quelt_rmf2v::RMVerUpdGbl>(
          kObjects, 1, member.rmcp.get(), "BENCH", member.rmcp->getController(), "QzBenchRM", 3,
          nullptr, 0);
      member.rccp = new quelt_rmf2v::RMRccp(&kClassDef, member.rmcp.get(), 0);
      // Moving the member leaves those raw pointers valid, because the objects themselves stay
      // where they are on the heap.
      members_.push_back(std::move(member));
    }
    // Waits at most 500 * 20 ms = 10 seconds of sleep. If no leader appears the constructor still
    // returns, and the benchmarks report the missing leader themselves.
    for (int wait = 0; wait < 500 && !leader(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Members stop in reverse order of their start, each under its own root, and ver_upd goes before
  // the rmcp it points to. The files are removed once all have stopped; the error code keeps
  // remove_all from throwing in a destructor.
  ~Domain() {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      quelt_cu::ThreadRoot scope(it->root);
      it->rmcp->cleanup();
      it->ver_upd.reset();
      it->rmcp.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  // A member counts as leader when it is ready and its own view of the group names it. The pointer
  // stays valid because members_ does not change after construction.
  Member* leader() {
    for (auto& member : members_)
      if (member.ver_upd->isReady(-1) &&
          member.ver_upd->getGroupLeaderNodeId() == member.rmcp->getNodeId())
        return &member;
    return nullptr;
  }

 private:
  std::filesystem::path base_;
  std::vector<Member> members_;
};

// Built on the first call, ahead of the timed loop. Initialisation of a local static is
// thread-safe, so when 64 threads arrive together one builds the domain and the others wait.
Domain& domain() {
  static Domain instance;
  return instance;
}

// The value borrows the characters of name, which must therefore live until the call returns. The
// root is set here because it belongs to the calling thread, and benchmark threads come in without
// one.
bool defineOn(Member& member, const std::string& name) {
  rm_attribute_value_t value{2, QZ_CHAR_PTR, {}};
  value.rm_value.ptr_char = const_cast<char*>(name.c_str());
  Answer answer;
  quelt_cu::ThreadRoot scope(member.root);
  member.rccp->defineResource(&answer, nullptr, &value, 1);
  return !answer.failed;
}

// Shared by both benchmarks, their threads and repeated runs, so no name is used twice in the
// domain.
std::atomic<uint64_t> next_name{0};

void BM_ReplicatedDefine(benchmark::State& state) {
  Member* leader = domain().leader();
  if (!leader) {
    state.SkipWithError("no leader");
    return;
  }
  for (auto _ : state)
    if (!defineOn(*leader, "r" + std::to_string(next_name++))) state.SkipWithError("refused");
}
// Wall time is reported because the caller spends much of a define waiting for other threads, the
// network and the disk, which its CPU time would not show.
BENCHMARK(BM_ReplicatedDefine)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReplicatedDefine64Clients(benchmark::State& state) {
  Member* leader = domain().leader();
  if (!leader) {
    state.SkipWithError("no leader");
    return;
  }
  for (auto _ : state)
    if (!defineOn(*leader, "c" + std::to_string(next_name++))) state.SkipWithError("refused");
  // The count is per thread and the library sums it, so the rate covers all 64 clients together.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplicatedDefine64Clients)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The reference: the same row committed to a local SQLite file, WAL and
// synchronous=FULL, one transaction per row.
void BM_LocalSqliteCommitFull(benchmark::State& state) {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("kelmo-bench-sqlite-" + std::to_string(getpid()) + ".db");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE IF NOT EXISTS r (handle BLOB PRIMARY KEY, variety INTEGER, name TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO r VALUES (?, 1, ?)", -1, &insert, nullptr);
  // The library may call this function several times while choosing an iteration count. Restarting
  // at 0 does not collide with the primary key, because the file is deleted at the end of each
  // call.
  uint64_t serial = 0;
  for (auto _ : state) {
    qz_resource_handle_t handle{1, 7, 0x3001, ++serial, 0};
    const std::string name = "s" + std::to_string(serial);
    // SQLITE_TRANSIENT makes SQLite take its own copy, as handle and name go out of scope with the
    // iteration.
    sqlite3_bind_blob(insert, 1, &handle, sizeof handle, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    // A stepped statement must be reset before it can be bound again.
    sqlite3_reset(insert);
  }
  // The statement is finalized first, since sqlite3_close refuses to close a connection that still
  // has one.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove(path);
  // Closing the last connection normally deletes the -wal and -shm files already; remove simply
  // returns false for a file that is not there.
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
}
BENCHMARK(BM_LocalSqliteCommitFull)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

KELMO_BENCHMARK_MAIN();
