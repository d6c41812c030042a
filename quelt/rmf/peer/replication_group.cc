#include "replication_group.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <uv.h>

// The library's headers declare C functions without C linkage for C++.
extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "domain_controller.h"
#include "group_position.h"
#include "peer_handshake.h"
#include "quelt/cu/owned_value.h"
#include "quelt/cu/root.h"
#include "quelt/cu/value_codec.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"
#include "replication_entry.h"
#include "replication_errors.h"

namespace quelt_rmf2v {

namespace {

using quelt_rmf_peer::DomainMembership;

constexpr unsigned kElectionTimeoutMs = 600;
constexpr unsigned kHeartbeatTimeoutMs = 60;
// Entries between snapshots, and entries kept behind a snapshot so a member
// that is a little behind catches up from the log.
constexpr unsigned kSnapshotThreshold = 1024;
constexpr unsigned kSnapshotTrailing = 256;
// How often the loop refreshes what other threads read (leader, positions)
// and, on the leader, brings the configuration to the online nodes.
constexpr uint64_t kTickMs = 20;
// Longest wait for a change to commit; a leader cut off from the majority
// gives up its leadership within an election timeout, so this is a bound.
constexpr std::chrono::seconds kCommitWait{15};
// Least time between two writes of the position file while a member runs.
constexpr std::chrono::milliseconds kPositionInterval{100};

constexpr const char* kHandleColumn = "ResourceHandle";
constexpr const char* kVarietyColumn = "Variety";

std::string tablePrefix(const std::string& class_name) {
  std::string path = "/" + class_name;
  std::replace(path.begin(), path.end(), '.', '/');
  return path;
}

std::string raftAddress(const RMNodeEntry& node, uint16_t port) {
  return node.addresses.front() + ":" + std::to_string(port);
}

void makePrivateDirectory(const std::string& path) {
  if (!quelt_cu::makeParentDirectories(path + "/x"))
    throw quelt_rmf::RMOperError("RMVerUpdGbl", __LINE__, __FILE__, ("cannot make " + path).c_str(),
                                 0);
  chmod(path.c_str(), 0700);
}

}  // namespace

struct RMReplicationGroup::Impl {
  // ---- set at construction, read by every thread
  std::vector<quelt_rmf::RMObjectListEntry> objects;
  RMRmcp* rmcp = nullptr;
  quelt_rmf_peer::DomainController* controller = nullptr;
  std::string rm_name;
  uint64_t node_id = 0;
  std::string root_prefix;
  std::unique_ptr<quelt_rmf::RMTree> tree;
  struct ClassTables {
    quelt_rmf::RMCachedTable* resources = nullptr;
    quelt_rmf::RMTable* class_row = nullptr;
  };
  std::map<uint32_t, ClassTables> tables;  // by object number

  // ---- bound class control points
  std::mutex bound_mutex;
  std::map<uint32_t, RMRccp*> bound;

  // ---- what the loop publishes
  std::atomic<uint64_t> leader{0};
  std::atomic<uint64_t> applied{0};
  std::atomic<uint64_t> committed{0};
  std::atomic<uint64_t> term{0};
  std::atomic<bool> ready{false};

  // ---- the loop and its Raft member
  uv_loop_t loop{};
  uv_async_t wake{};
  uv_timer_t tick{};
  raft_uv_transport tcp{};
  // The transport that raft sees; raft_uv_init takes its data word, so the
  // group is found from the wrapper.
  struct Filter {
    raft_uv_transport transport{};
    Impl* group = nullptr;
  } filter;
  raft_uv_accept_cb raft_accept = nullptr;
  raft_uv_transport_close_cb raft_transport_closed = nullptr;
  raft_io io{};
  raft_fsm fsm{};
  struct raft raft {};
  bool raft_started = false;
  bool closing = false;
  bool change_in_flight = false;
  raft_change change{};
  bool barrier_pending = false;
  struct raft_barrier barrier {};
  uint64_t ready_target = 0;  // commit position to reach before ready
  bool ready_target_known = false;
  uint64_t caught_up_ticks = 0;
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  std::thread thread;
  DomainMembership membership;  // loop thread only
  int listener_id = 0;
  std::unique_ptr<quelt_rmf_peer::PeerHandshakes> handshakes;
  std::string data_directory;

  // ---- the member's life: it runs while this node is online in the domain
  std::mutex member_mutex;  // held while it starts or stops, and by commits
  std::atomic<bool> member_running{false};
  bool started_before = false;
  // A member started again rebuilds its tables from the log; the bound
  // classes are told of changes only once it is past where it stopped.
  bool replaying = false;
  uint64_t replay_target = 0;
  bool leaving = false;  // stopping: no new change is taken
  struct raft_transfer transfer {};
  void startMember();
  void stopMember();
  void closeEngine();
  void followOwnState(const DomainMembership& now);
  void endReplayWhenPast(uint64_t applied_index);

  // ---- the position file of this member
  std::mutex position_mutex;
  std::string position_written;
  std::chrono::steady_clock::time_point position_written_at{};
  void publishPosition(bool now);

  // ---- tables
  quelt_rmf::RMCachedTable* resourcesOf(uint32_t object) {
    auto it = tables.find(object);
    return it == tables.end() ? nullptr : it->second.resources;
  }
  const quelt_rmf::RMObjectListEntry* objectByNumber(uint32_t number) const {
    for (const auto& entry : objects)
      if (entry.objectNumber == number) return &entry;
    return nullptr;
  }
  void openTables();
  void applyChange(const RMReplicatedChange& change, bool tell_classes);
  int applyTransaction(const std::vector<RMReplicatedChange>& changes);
  void applyEntry(std::string_view bytes);
  std::vector<int> last_outcomes;  // of the entry applied last

  // ---- commits waiting to go into the log together
  struct PendingCommit {
    std::vector<RMReplicatedChange> changes;
    std::promise<int> outcome;
  };
  std::vector<std::shared_ptr<PendingCommit>> waiting_commits;  // queue_mutex
  void flushCommits();
  std::vector<RMReplicatedChange> allRows();
  void clearTables();
  // After a snapshot replaced the rows: the bound classes' resource control
  // points follow (gone rows lose theirs, new rows get one).
  void resyncBoundClasses();
  void syncTables();

  // ---- loop
  void post(std::function<void()> work);
  void run();
  void onTick();
  void followMembership();
  void updateReadiness();
  bool isMemberAddress(uint64_t id, const char* address, uv_stream_t* stream);
};

// ---- tables -----------------------------------------------------------------

void RMReplicationGroup::Impl::openTables() {
  tree->mountTree();
  for (const auto& entry : objects) {
    const quelt_rmf::RMClassDef* def = entry.classDef;
    const std::string prefix = tablePrefix(def->className);
    ClassTables opened;
    opened.resources = quelt_rmf::RMCreateResourceTable(tree.get(), (prefix + "/Resources").c_str(),
                                                        def->persResAttrs, def->persResAttrCount,
                                                        kHandleColumn, nullptr, 0);
    // The log is what makes a change durable; the tables are rebuilt from it
    // at start, so they reach their file in batches, once a tick.
    opened.resources->setSyncMode(1);
    if (def->persClassAttrCount > 0)
      opened.class_row = quelt_rmf::RMCreateClassTable(tree.get(), (prefix + "/Class").c_str(),
                                                       def->persClassAttrs, def->persClassAttrCount,
                                                       kVarietyColumn);
    tables[entry.objectNumber] = opened;
  }
  tree->unmountTree();
}

void RMReplicationGroup::Impl::resyncBoundClasses() {
  std::vector<RMRccp*> classes;
  {
    std::lock_guard<std::mutex> guard(bound_mutex);
    for (auto& [number, rccp] : bound) classes.push_back(rccp);
  }
  for (RMRccp* rccp : classes) {
    if (!rccp->rcpsCreated()) continue;
    quelt_rmf::RMTable* table = rccp->getResourceTable();
    for (RMRcp* rcp : rccp->reserveAllRcps()) {
      qz_value_t handle_value;
      handle_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(rcp->getResourceHandle());
      quelt_rmf::RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, handle_value};
      quelt_rmf::RMResultSet* rows = table->selectRows("ResourceHandle==$RH", &binding, 1);
      const bool present = rows->rowCount() > 0;
      table->releaseResultSet(rows);
      rcp->unreserve();
      if (!present) rcp->deleteRcp();
    }
    rccp->createRCPs();
  }
}

void RMReplicationGroup::Impl::clearTables() {
  for (auto& [number, opened] : tables) opened.resources->deleteRows(nullptr);
}

// Values of a change decoded into owned values of the columns' types.
struct DecodedColumns {
  std::vector<const char*> names;
  std::vector<quelt_cu::OwnedValue> owned;
  std::vector<qz_value_t> values;
  std::vector<qz_data_type_t> types;
};

static DecodedColumns decodeColumns(const RMReplicatedChange& change,
                                    const std::vector<quelt_rmf::RMColumnInfo>& columns) {
  DecodedColumns decoded;
  for (size_t i = 0; i < change.names.size(); ++i) {
    auto column = std::find_if(columns.begin(), columns.end(),
                               [&](const auto& c) { return c.name == change.names[i]; });
    if (column == columns.end())
      throw quelt_rmf::RMRegistryError("replicated change names unknown column " + change.names[i]);
    std::string bytes(change.values[i].begin(), change.values[i].end());
    decoded.owned.emplace_back(column->dataType, quelt_cu::decodeValue(column->dataType, bytes));
    decoded.names.push_back(change.names[i].c_str());
    decoded.types.push_back(column->dataType);
  }
  for (auto& value : decoded.owned) decoded.values.push_back(value.value());
  return decoded;
}

void RMReplicationGroup::Impl::applyChange(const RMReplicatedChange& change, bool tell_classes) {
  quelt_rmf::RMCachedTable* table = resourcesOf(change.object_number);
  if (!table) throw quelt_rmf::RMRegistryError("replicated change of an unknown object");
  RMRccp* rccp = nullptr;
  if (tell_classes) {
    std::lock_guard<std::mutex> guard(bound_mutex);
    auto it = bound.find(change.object_number);
    if (it != bound.end()) rccp = it->second;
  }
  switch (change.kind) {
    case RMReplicatedChange::Kind::kAddRow: {
      DecodedColumns columns = decodeColumns(change, table->columns());
      std::vector<const char*> names = columns.names;
      std::vector<qz_value_t> values = columns.values;
      std::vector<qz_data_type_t> types = columns.types;
      qz_value_t handle_value;
      handle_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&change.handle);
      names.push_back(kHandleColumn);
      values.push_back(handle_value);
      types.push_back(QZ_RSRC_HANDLE_PTR);
      table->addRow(names.data(), values.data(), types.data(), static_cast<uint32_t>(names.size()));
      if (rccp && rccp->rcpsCreated()) {
        rccp->createRcpForRow(change.handle);
        rccp->notifyResourcesDefined(&change.handle, 1);
      }
      break;
    }
    case RMReplicatedChange::Kind::kWriteRow: {
      DecodedColumns columns = decodeColumns(change, table->columns());
      table->writeRowByHandle(change.handle, columns.names.data(), columns.values.data(),
                              columns.types.data(), static_cast<uint32_t>(columns.names.size()));
      if (rccp) {
        if (RMRcp* rcp = rccp->findAndReserveRcp(change.handle)) {
          std::vector<rm_attribute_value_t> reported;
          rcp->unreserve();
          (void)reported;
        }
      }
      break;
    }
    case RMReplicatedChange::Kind::kDeleteRow: {
      qz_value_t handle_value;
      handle_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&change.handle);
      quelt_rmf::RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, handle_value};
      if (table->deleteRows("ResourceHandle==$RH", &binding, 1) == 0)
        throw quelt_rmf::RMRegistryError("replicated delete of a row that is not there");
      if (rccp) {
        if (RMRcp* rcp = rccp->findRcpByHandle(change.handle)) rcp->deleteRcp();
        rccp->notifyResourcesUndefined(&change.handle, 1);
      }
      break;
    }
    case RMReplicatedChange::Kind::kWriteClass: {
      auto it = tables.find(change.object_number);
      if (it == tables.end() || !it->second.class_row)
        throw quelt_rmf::RMRegistryError("replicated class change of a class without a table");
      DecodedColumns columns = decodeColumns(change, it->second.class_row->columns());
      it->second.class_row->writeRow(0, columns.names.data(), columns.values.data(),
                                     columns.types.data(),
                                     static_cast<uint32_t>(columns.names.size()));
      break;
    }
  }
}

// Applies one committed entry on the loop thread. Every member applies the
// same entries in the same order to the same rows, so an entry that one
// member refuses every member refuses: the changes of an entry are checked
// against the tables first and then applied, or none is.
int RMReplicationGroup::Impl::applyTransaction(const std::vector<RMReplicatedChange>& changes) {
  for (const RMReplicatedChange& change : changes) {
    quelt_rmf::RMCachedTable* table = resourcesOf(change.object_number);
    if (!table) return quelt_rmf_peer::kRefusedEntry;
    if (change.kind == RMReplicatedChange::Kind::kWriteClass) continue;
    qz_value_t handle_value;
    handle_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&change.handle);
    quelt_rmf::RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, handle_value};
    quelt_rmf::RMResultSet* rows = table->selectRows("ResourceHandle==$RH", &binding, 1);
    const bool present = rows->rowCount() > 0;
    table->releaseResultSet(rows);
    if (present == (change.kind == RMReplicatedChange::Kind::kAddRow))
      return quelt_rmf_peer::kRefusedEntry;
  }
  try {
    for (const RMReplicatedChange& change : changes) applyChange(change, !replaying);
  } catch (const std::exception&) {
    return quelt_rmf_peer::kRefusedEntry;
  }
  return 0;
}

// Applies one committed entry on the loop thread. Every member applies the
// same entries in the same order to the same rows, so a transaction that one
// member refuses every member refuses: its changes are checked against the
// tables first and then applied, or none is. The outcomes wait in
// last_outcomes for the leader's callback, which the engine calls right
// after this.
void RMReplicationGroup::Impl::applyEntry(std::string_view bytes) {
  last_outcomes.clear();
  std::vector<quelt_rmf_peer::Transaction> transactions;
  try {
    transactions = quelt_rmf_peer::decodeEntry(bytes);
  } catch (const quelt_rmf_peer::EntryFormatError&) {
    return;  // refused as a whole: no outcome for any transaction
  }
  for (const auto& changes : transactions) last_outcomes.push_back(applyTransaction(changes));
}

std::vector<RMReplicatedChange> RMReplicationGroup::Impl::allRows() {
  std::vector<RMReplicatedChange> rows;
  for (auto& [number, opened] : tables) {
    const std::vector<quelt_rmf::RMColumnInfo> columns = opened.resources->columns();
    std::vector<const char*> names;
    for (const auto& column : columns) names.push_back(column.name.c_str());
    quelt_rmf::RMResultSet* result = opened.resources->selectRows(nullptr);
    for (uint32_t row = 0; row < result->rowCount(); ++row) {
      std::vector<qz_value_t> values(names.size());
      opened.resources->readResultRow(result, row, names.data(), values.data(), nullptr,
                                      static_cast<uint32_t>(names.size()));
      RMReplicatedChange change;
      change.kind = RMReplicatedChange::Kind::kAddRow;
      change.object_number = number;
      for (size_t i = 0; i < columns.size(); ++i) {
        quelt_cu::OwnedValue owned(columns[i].dataType, values[i]);
        if (columns[i].name == kHandleColumn) {
          change.handle = *owned.value().ptr_rsrc_handle;
          continue;
        }
        const std::string bytes = quelt_cu::encodeValue(columns[i].dataType, owned.value());
        change.names.push_back(columns[i].name);
        change.values.emplace_back(bytes.begin(), bytes.end());
      }
      rows.push_back(std::move(change));
    }
    opened.resources->releaseResultSet(result);
  }
  return rows;
}

// ---- the loop ---------------------------------------------------------------

void RMReplicationGroup::Impl::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(queue_mutex);
    queue.push_back(std::move(work));
  }
  uv_async_send(&wake);
}

bool RMReplicationGroup::Impl::isMemberAddress(uint64_t id, const char* address,
                                               uv_stream_t* stream) {
  const RMNodeEntry* node = membership.findNode(id);
  if (!node || !address) return false;
  const uint16_t port = quelt_rmf_peer::groupPort(membership, rm_name);
  if (raftAddress(*node, port) != address) return false;
  // The peer's socket must come from the loopback or a domain address: the
  // TCP transport does not bind its outgoing sockets, so the source address
  // of a member on this machine is not its own.
  sockaddr_storage peer{};
  int length = sizeof peer;
  if (uv_tcp_getpeername(reinterpret_cast<uv_tcp_t*>(stream), reinterpret_cast<sockaddr*>(&peer),
                         &length) != 0 ||
      peer.ss_family != AF_INET)
    return false;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  if (std::strncmp(text, "127.", 4) == 0) return true;
  for (const auto& member : membership.nodes)
    if (std::find(member.addresses.begin(), member.addresses.end(), text) != member.addresses.end())
      return true;
  return false;
}

void RMReplicationGroup::Impl::updateReadiness() {
  const uint64_t now_applied = raft_last_applied(&raft);
  applied.store(now_applied);
  committed.store(raft.commit_index);
  term.store(raft.current_term);
  raft_id leader_id = 0;
  const char* leader_address = nullptr;
  raft_leader(&raft, &leader_id, &leader_address);
  leader.store(leader_id);
  if (ready.load()) return;
  if (!ready_target_known) {
    if (raft_state(&raft) == RAFT_LEADER) {
      // A new leader knows what is committed once an entry of its own term
      // is: the barrier.
      if (!barrier_pending) {
        barrier_pending = true;
        barrier.data = this;
        if (raft_barrier(&raft, &barrier, [](struct raft_barrier* request, int status) {
              auto* self = static_cast<Impl*>(request->data);
              self->barrier_pending = false;
              if (status == 0) {
                self->ready_target = raft_last_applied(&self->raft);
                self->ready_target_known = true;
              }
            }) != 0)
          barrier_pending = false;
      }
    } else if (leader_id != 0 && leader_id != node_id) {
      // A follower has caught up once it holds no entry beyond what is
      // committed and has applied all of it, for a few heartbeats running
      // (the leader sends what a member lacks in more than one message).
      const bool caught_up = raft.commit_index > 0 && now_applied >= raft.commit_index &&
                             raft_last_index(&raft) == raft.commit_index;
      caught_up_ticks = caught_up ? caught_up_ticks + 1 : 0;
      if (caught_up_ticks * kTickMs >= 4 * kHeartbeatTimeoutMs) {
        ready_target = raft.commit_index;
        ready_target_known = true;
      }
    }
  }
  if (ready_target_known && now_applied >= ready_target) ready.store(true);
}

void RMReplicationGroup::Impl::followMembership() {
  if (raft_state(&raft) != RAFT_LEADER || change_in_flight) return;
  const uint16_t port = quelt_rmf_peer::groupPort(membership, rm_name);
  const std::vector<uint64_t> online = membership.onlineNodeIds();
  const raft_configuration& configuration = raft.configuration;
  change.data = this;
  auto done = [](raft_change* request, int) {
    static_cast<Impl*>(request->data)->change_in_flight = false;
  };
  // One change at a time: first bring in an online node, then give it a
  // vote, then let go of a node that left.
  for (uint64_t id : online) {
    bool present = false;
    for (unsigned i = 0; i < configuration.n; ++i) {
      if (configuration.servers[i].id != id) continue;
      present = true;
      if (configuration.servers[i].role != RAFT_VOTER) {
        if (raft_assign(&raft, &change, id, RAFT_VOTER, done) == 0) change_in_flight = true;
        return;
      }
    }
    if (!present) {
      const RMNodeEntry* node = membership.findNode(id);
      const std::string address = raftAddress(*node, port);
      if (raft_add(&raft, &change, id, address.c_str(), done) == 0) change_in_flight = true;
      return;
    }
  }
  for (unsigned i = 0; i < configuration.n; ++i) {
    const uint64_t id = configuration.servers[i].id;
    if (id == node_id || std::find(online.begin(), online.end(), id) != online.end()) continue;
    if (raft_remove(&raft, &change, id, done) == 0) change_in_flight = true;
    return;
  }
}

void RMReplicationGroup::Impl::syncTables() {
  for (auto& [number, opened] : tables) {
    try {
      opened.resources->sync();
    } catch (const std::exception&) {
      // The changes stay pending for the next tick; reads see them already.
    }
  }
}

void RMReplicationGroup::Impl::onTick() {
  if (!raft_started || closing) return;
  syncTables();
  updateReadiness();
  endReplayWhenPast(raft_last_applied(&raft));
  followMembership();
  publishPosition(false);
}

void RMReplicationGroup::Impl::endReplayWhenPast(uint64_t applied_index) {
  if (!replaying || applied_index < replay_target) return;
  replaying = false;
  resyncBoundClasses();
}

// Writes the position file when what it says changed, at most every
// kPositionInterval while the member runs (now: at once).
void RMReplicationGroup::Impl::publishPosition(bool now) {
  quelt_rmf_peer::GroupPosition position;
  position.group = rm_name;
  position.node_id = node_id;
  position.running = member_running.load();
  position.ready = ready.load();
  position.leader = leader.load();
  position.term = term.load();
  position.applied = applied.load();
  position.committed = committed.load();
  const std::string text = quelt_rmf_peer::positionText(position);
  const auto at = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(position_mutex);
  if (text == position_written || (!now && at - position_written_at < kPositionInterval)) return;
  if (quelt_rmf_peer::writePosition(position)) {
    position_written = text;
    position_written_at = at;
  }
}

void RMReplicationGroup::Impl::run() {
  uv_run(&loop, UV_RUN_DEFAULT);
}

// ---- the transport filter -------------------------------------------------

namespace {

// The group of the inner TCP transport (its data word) or of the filter.
RMReplicationGroup::Impl* groupOfTransport(raft_uv_transport* transport) {
  return static_cast<RMReplicationGroup::Impl*>(transport->data);
}
RMReplicationGroup::Impl* groupOfFilter(raft_uv_transport* transport) {
  return reinterpret_cast<RMReplicationGroup::Impl::Filter*>(transport)->group;
}

void closeRefused(uv_stream_t* stream) {
  uv_close(reinterpret_cast<uv_handle_t*>(stream), [](uv_handle_t* handle) { raft_free(handle); });
}

}  // namespace

// Starts this node's member: a loop thread of its own with the engine, its
// transport and its timer, from the log and snapshots on disk. A member
// that ran before in this process rebuilds the tables from them too; the
// bound classes hear of the rows that differ once it is back where it was.
void RMReplicationGroup::Impl::startMember() {
  Impl& g = *this;
  auto fail = [](const std::string& text) {
    throw quelt_rmf::RMOperError("RMVerUpdGbl", __LINE__, __FILE__, text.c_str(), 0);
  };
  const RMNodeEntry* self = g.membership.findNode(g.node_id);
  if (!self) fail("this node is not in the domain's membership");
  const std::string address = raftAddress(*self, quelt_rmf_peer::groupPort(g.membership, rm_name));
  g.loop = {};
  g.wake = {};
  g.tick = {};
  g.tcp = {};
  g.filter.transport = {};
  g.io = {};
  g.fsm = {};
  g.raft = {};
  g.change = {};
  g.barrier = {};
  g.raft_started = false;
  g.closing = false;
  g.leaving = false;
  g.change_in_flight = false;
  g.barrier_pending = false;
  g.ready_target = 0;
  g.ready_target_known = false;
  g.caught_up_ticks = 0;
  g.ready.store(false);
  g.leader.store(0);
  if (g.started_before) {
    g.clearTables();
    g.replay_target = g.applied.load();
    g.replaying = true;
  }
  g.started_before = true;

  int rc = uv_loop_init(&g.loop);
  if (rc != 0) fail(std::string("uv_loop_init: ") + uv_strerror(rc));
  uv_async_init(&g.loop, &g.wake, [](uv_async_t* handle) {
    auto* self = static_cast<Impl*>(handle->data);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> guard(self->queue_mutex);
      work.swap(self->queue);
    }
    for (auto& item : work) item();
    self->flushCommits();
  });
  g.wake.data = &g;
  uv_timer_init(&g.loop, &g.tick);
  g.tick.data = &g;

  g.handshakes = std::make_unique<quelt_rmf_peer::PeerHandshakes>(g.node_id);
  rc = raft_uv_tcp_init(&g.tcp, &g.loop);
  if (rc != 0) fail("raft_uv_tcp_init failed");
  g.tcp.data = &g;
  g.filter.group = &g;
  g.filter.transport.init = [](raft_uv_transport* t, raft_id id, const char* addr) {
    return groupOfFilter(t)->tcp.init(&groupOfFilter(t)->tcp, id, addr);
  };
  g.filter.transport.listen = [](raft_uv_transport* t, raft_uv_accept_cb cb) {
    Impl* self = groupOfFilter(t);
    self->raft_accept = cb;
    return self->tcp.listen(&self->tcp, [](raft_uv_transport* inner, raft_id id, const char* addr,
                                           uv_stream_t* stream) {
      Impl* group = groupOfTransport(inner);
      if (group->closing || !group->isMemberAddress(id, addr, stream)) {
        closeRefused(stream);
        return;
      }
      const RMNodeEntry* node = group->membership.findNode(id);
      const std::string address = addr;
      group->handshakes->accept(stream, id, node->name, [group, id, address](uv_stream_t* proven) {
        group->raft_accept(&group->filter.transport, id, address.c_str(), proven);
      });
    });
  };
  g.filter.transport.connect = [](raft_uv_transport* t, raft_uv_connect* req, raft_id id,
                                  const char* addr, raft_uv_connect_cb cb) {
    Impl* self = groupOfFilter(t);
    // The engine's request is answered once the host-key handshake is done.
    struct Outbound {
      raft_uv_connect inner;
      raft_uv_connect* request;
      raft_uv_connect_cb done;
      Impl* group;
      raft_id id;
    };
    auto* outbound = new Outbound{{}, req, cb, self, id};
    outbound->inner.data = outbound;
    const int rc = self->tcp.connect(
        &self->tcp, &outbound->inner, id, addr,
        [](raft_uv_connect* inner, uv_stream_t* stream, int status) {
          auto* pending = static_cast<Outbound*>(inner->data);
          if (status != 0 || pending->group->closing) {
            if (status == 0) closeRefused(stream);
            pending->done(pending->request, nullptr, status != 0 ? status : RAFT_CANCELED);
            delete pending;
            return;
          }
          const RMNodeEntry* node = pending->group->membership.findNode(pending->id);
          if (!node) {
            closeRefused(stream);
            pending->done(pending->request, nullptr, RAFT_NOCONNECTION);
            delete pending;
            return;
          }
          pending->group->handshakes->connect(stream, pending->id, node->name,
                                              [pending](uv_stream_t* proven, int result) {
                                                pending->done(pending->request, proven, result);
                                                delete pending;
                                              });
        });
    if (rc != 0) delete outbound;
    return rc;
  };
  g.filter.transport.close = [](raft_uv_transport* t, raft_uv_transport_close_cb cb) {
    Impl* self = groupOfFilter(t);
    self->raft_transport_closed = cb;
    self->handshakes->closeAll();
    self->tcp.close(&self->tcp, [](raft_uv_transport* inner) {
      Impl* group = groupOfTransport(inner);
      group->raft_transport_closed(&group->filter.transport);
    });
  };

  const std::string log_directory = g.data_directory + "/log";
  rc = raft_uv_init(&g.io, &g.loop, log_directory.c_str(), &g.filter.transport);
  if (rc != 0) fail(std::string("raft_uv_init: ") + g.io.errmsg);

  g.fsm.version = 1;
  g.fsm.data = &g;
  g.fsm.apply = [](raft_fsm* fsm, const raft_buffer* buf, void** result) {
    auto* self = static_cast<Impl*>(fsm->data);
    self->endReplayWhenPast(raft_last_applied(&self->raft));
    self->applyEntry(std::string_view(static_cast<const char*>(buf->base), buf->len));
    *result = nullptr;
    return 0;
  };
  g.fsm.snapshot = [](raft_fsm* fsm, raft_buffer* bufs[], unsigned* n_bufs) {
    auto* self = static_cast<Impl*>(fsm->data);
    std::string bytes;
    try {
      bytes = quelt_rmf_peer::encodeSnapshot(self->allRows());
    } catch (const std::exception&) {
      return RAFT_IOERR;
    }
    *bufs = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    if (!*bufs) return RAFT_NOMEM;
    (*bufs)[0].base = raft_malloc(bytes.size() ? bytes.size() : 1);
    if (!(*bufs)[0].base) {
      raft_free(*bufs);
      return RAFT_NOMEM;
    }
    memcpy((*bufs)[0].base, bytes.data(), bytes.size());
    (*bufs)[0].len = bytes.size();
    *n_bufs = 1;
    return 0;
  };
  g.fsm.restore = [](raft_fsm* fsm, raft_buffer* buf) {
    auto* self = static_cast<Impl*>(fsm->data);
    int outcome = 0;
    try {
      auto rows = quelt_rmf_peer::decodeSnapshot(
          std::string_view(static_cast<const char*>(buf->base), buf->len));
      self->clearTables();
      for (const auto& row : rows) self->applyChange(row, false);
      self->resyncBoundClasses();
    } catch (const std::exception&) {
      outcome = RAFT_CORRUPT;
    }
    raft_free(buf->base);
    return outcome;
  };

  rc = raft_init(&g.raft, &g.io, &g.fsm, g.node_id, address.c_str());
  if (rc != 0) fail(std::string("raft_init: ") + raft_errmsg(&g.raft));
  raft_set_election_timeout(&g.raft, kElectionTimeoutMs);
  raft_set_heartbeat_timeout(&g.raft, kHeartbeatTimeoutMs);
  raft_set_snapshot_threshold(&g.raft, kSnapshotThreshold);
  raft_set_snapshot_trailing(&g.raft, kSnapshotTrailing);
  raft_set_pre_vote(&g.raft, true);

  // The founding members start with the same configuration: the nodes
  // online in the domain when it was made. A member that joins later starts
  // empty and is brought in by the leader.
  if (std::find(g.membership.founders.begin(), g.membership.founders.end(), g.node_id) !=
      g.membership.founders.end()) {
    raft_configuration configuration;
    raft_configuration_init(&configuration);
    const uint16_t port = quelt_rmf_peer::groupPort(g.membership, rm_name);
    for (uint64_t id : g.membership.founders)
      if (const RMNodeEntry* node = g.membership.findNode(id))
        raft_configuration_add(&configuration, id, raftAddress(*node, port).c_str(), RAFT_VOTER);
    rc = raft_bootstrap(&g.raft, &configuration);
    raft_configuration_close(&configuration);
    if (rc != 0 && rc != RAFT_CANTBOOTSTRAP)
      fail(std::string("raft_bootstrap: ") + raft_strerror(rc));
  }
  rc = raft_start(&g.raft);
  if (rc != 0) fail(std::string("raft_start: ") + raft_strerror(rc) + ": " + raft_errmsg(&g.raft));
  g.raft_started = true;
  uv_timer_start(
      &g.tick, [](uv_timer_t* timer) { static_cast<Impl*>(timer->data)->onTick(); }, kTickMs,
      kTickMs);
  // The loop works under the root the group was made under (keys, trusted
  // hosts), whatever root its own thread would see.
  g.thread = std::thread([&g] {
    quelt_cu::ThreadRoot root(g.root_prefix);
    g.run();
  });
  g.member_running = true;
  publishPosition(true);
}

// Stops the member: the engine closes its log, its transport's sockets and
// its timer, the loop ends and its thread is joined. Commits that wait are
// refused; the tables stay as they are and serve reads.
void RMReplicationGroup::Impl::stopMember() {
  Impl& g = *this;
  g.post([&g] {
    // A leader that leaves hands its leadership to a voter first, so that
    // the others have a leader again within a round, not after an election
    // timeout; it takes no change meanwhile. The engine answers the
    // transfer once the other leads, or after an election timeout.
    g.leaving = true;
    if (raft_state(&g.raft) == RAFT_LEADER) {
      g.transfer = {};
      g.transfer.data = &g;
      if (raft_transfer(&g.raft, &g.transfer, 0, [](struct raft_transfer* request) {
            auto* self = static_cast<Impl*>(request->data);
            self->post([self] { self->closeEngine(); });
          }) == 0)
        return;
    }
    g.closeEngine();
  });
  g.thread.join();
  uv_loop_close(&g.loop);
  g.handshakes.reset();
  g.member_running = false;
  g.leader.store(0);
  g.ready.store(false);
  std::vector<std::shared_ptr<PendingCommit>> refused;
  {
    std::lock_guard<std::mutex> guard(queue_mutex);
    refused.swap(waiting_commits);
    queue.clear();
  }
  for (auto& commit : refused) commit->outcome.set_value(quelt_rmf_peer::kOffline);
  publishPosition(true);
}

void RMReplicationGroup::Impl::closeEngine() {
  if (closing) return;
  closing = true;
  uv_timer_stop(&tick);
  raft_close(&raft, [](struct raft* r) {
    auto* self = static_cast<Impl*>(r->fsm->data);
    self->applied.store(raft_last_applied(r));
    raft_uv_close(&self->io);
    raft_uv_tcp_close(&self->tcp);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->tick), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&self->wake), nullptr);
  });
}

// The membership changed: the loop takes the new view, and the member stops
// when this node went offline or left the domain, and starts again when it
// came back online.
void RMReplicationGroup::Impl::followOwnState(const DomainMembership& now) {
  std::lock_guard<std::mutex> guard(member_mutex);
  const RMNodeEntry* self = now.findNode(node_id);
  const bool online = self && self->online;
  if (member_running) {
    post([this, now] { membership = now; });
    if (!online) stopMember();
    return;
  }
  membership = now;
  if (!online) return;
  try {
    startMember();
  } catch (const std::exception& e) {
    // The member stays stopped (commits refused as offline) until the next
    // change of the membership tries again.
    fprintf(stderr, "%s: the peer-domain member cannot start: %s\n", rm_name.c_str(), e.what());
  }
}

// ---- the group --------------------------------------------------------------

RMReplicationGroup::RMReplicationGroup(const quelt_rmf::RMObjectListEntry* object_list,
                                       uint32_t object_count, RMRmcp* rmcp,
                                       RMController* controller, const std::string& rm_name,
                                       const std::string& data_directory)
    : impl_(std::make_unique<Impl>()) {
  Impl& g = *impl_;
  auto fail = [](const std::string& text) {
    throw quelt_rmf::RMOperError("RMVerUpdGbl::RMVerUpdGbl", __LINE__, __FILE__, text.c_str(), 0);
  };
  if (!object_list || object_count == 0) fail("empty object list");
  for (uint32_t i = 0; i < object_count; ++i) {
    const auto& entry = object_list[i];
    if (entry.kind != quelt_rmf::kRMObjectListClass || !entry.classDef ||
        !entry.classDef->className || g.objectByNumber(entry.objectNumber))
      fail("bad object list entry");
    g.objects.push_back(entry);
  }
  g.rmcp = rmcp;
  g.controller = dynamic_cast<quelt_rmf_peer::DomainController*>(controller);
  if (!g.controller) fail("not a controller of this framework");
  g.rm_name = rm_name;
  g.node_id = rmcp->getNodeId();
  g.membership = g.controller->nodeTable().membership();
  const RMNodeEntry* self = g.membership.findNode(g.node_id);
  if (!self) fail("this node is not in the domain's membership");

  // Raft data and the replicated registry, private to the resource manager.
  g.data_directory = quelt_cu::rootPath(data_directory);
  makePrivateDirectory(g.data_directory);
  makePrivateDirectory(g.data_directory + "/log");
  g.tree = std::make_unique<quelt_rmf::RMTree>(data_directory + "/registry.db");
  chmod((g.data_directory + "/registry.db").c_str(), 0600);
  g.openTables();
  // The log and snapshots are what is kept; the tables are rebuilt from
  // them, so an entry is never applied twice nor lost between the two.
  g.clearTables();

  // A peer that goes away while this member writes to it must end that
  // connection, not the process: the transport writes without MSG_NOSIGNAL.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    signal(SIGPIPE, SIG_IGN);

  g.root_prefix = quelt_cu::rootPrefix();
  {
    std::lock_guard<std::mutex> guard(g.member_mutex);
    if (self->online)
      g.startMember();
    else
      g.publishPosition(true);
  }
  g.listener_id = g.controller->nodeTable().addListener(
      [&g](const DomainMembership& now) { g.followOwnState(now); });
  // A change made before the listener was there is followed now.
  g.followOwnState(g.controller->nodeTable().membership());
}

RMReplicationGroup::~RMReplicationGroup() {
  Impl& g = *impl_;
  g.controller->nodeTable().removeListener(g.listener_id);
  {
    std::lock_guard<std::mutex> guard(g.member_mutex);
    if (g.member_running) g.stopMember();
  }
  std::lock_guard<std::mutex> guard(g.bound_mutex);
  g.bound.clear();
}

void RMReplicationGroup::bindClass(RMRccp* rccp) {
  Impl& g = *impl_;
  for (const auto& entry : g.objects) {
    if (rccp->getClassName() != entry.classDef->className) continue;
    std::lock_guard<std::mutex> guard(g.bound_mutex);
    g.bound[entry.objectNumber] = rccp;
  }
}

void RMReplicationGroup::unbindClass(RMRccp* rccp) {
  Impl& g = *impl_;
  std::lock_guard<std::mutex> guard(g.bound_mutex);
  for (auto it = g.bound.begin(); it != g.bound.end();)
    it = it->second == rccp ? g.bound.erase(it) : std::next(it);
}

bool RMReplicationGroup::isReady(int object_number) {
  if (object_number != -1 && !impl_->objectByNumber(static_cast<uint32_t>(object_number)))
    return false;
  return impl_->ready.load();
}

uint64_t RMReplicationGroup::leaderNodeId() {
  return impl_->leader.load();
}

quelt_rmf::RMCachedTable* RMReplicationGroup::resourceTable(const char* class_name) {
  const auto* entry = findObject(class_name);
  return entry ? impl_->resourcesOf(entry->objectNumber) : nullptr;
}

quelt_rmf::RMTable* RMReplicationGroup::classTable(const char* class_name) {
  const auto* entry = findObject(class_name);
  if (!entry) return nullptr;
  auto it = impl_->tables.find(entry->objectNumber);
  return it == impl_->tables.end() ? nullptr : it->second.class_row;
}

const quelt_rmf::RMObjectListEntry* RMReplicationGroup::findObject(const char* class_name) const {
  if (!class_name) return nullptr;
  for (const auto& entry : impl_->objects)
    if (std::strcmp(entry.classDef->className, class_name) == 0) return &entry;
  return nullptr;
}

// Puts every commit that waits into one entry: one write to the log and one
// round to the followers for all of them.
void RMReplicationGroup::Impl::flushCommits() {
  std::vector<std::shared_ptr<PendingCommit>> batch;
  {
    std::lock_guard<std::mutex> guard(queue_mutex);
    batch.swap(waiting_commits);
  }
  if (batch.empty()) return;
  auto settle = [](std::vector<std::shared_ptr<PendingCommit>>& commits, int outcome) {
    for (auto& commit : commits) commit->outcome.set_value(outcome);
  };
  if (closing || leaving || raft_state(&raft) != RAFT_LEADER) {
    settle(batch, quelt_rmf_peer::kNotLeader);
    return;
  }
  std::vector<quelt_rmf_peer::Transaction> transactions;
  for (auto& commit : batch) transactions.push_back(std::move(commit->changes));
  const std::string bytes = quelt_rmf_peer::encodeEntry(transactions);
  raft_buffer buffer;
  buffer.len = bytes.size();
  buffer.base = raft_malloc(bytes.size());
  if (!buffer.base) {
    settle(batch, quelt_rmf_peer::kCommitFailed);
    return;
  }
  memcpy(buffer.base, bytes.data(), bytes.size());
  struct Request {
    struct raft_apply apply {};
    Impl* group;
    std::vector<std::shared_ptr<PendingCommit>> commits;
  };
  auto* request = new Request{{}, this, std::move(batch)};
  request->apply.data = request;
  const int rc = raft_apply(
      &raft, &request->apply, &buffer, 1, [](struct raft_apply* apply, int status, void*) {
        std::unique_ptr<Request> done(static_cast<Request*>(apply->data));
        const std::vector<int>& outcomes = done->group->last_outcomes;
        for (size_t i = 0; i < done->commits.size(); ++i) {
          int outcome = quelt_rmf_peer::kNotLeader;
          if (status == 0)
            outcome = outcomes.size() == done->commits.size() ? outcomes[i]
                                                              : quelt_rmf_peer::kRefusedEntry;
          else if (status != RAFT_NOTLEADER && status != RAFT_LEADERSHIPLOST)
            outcome = quelt_rmf_peer::kCommitFailed;
          done->commits[i]->outcome.set_value(outcome);
        }
      });
  if (rc != 0) {
    raft_free(buffer.base);
    std::unique_ptr<Request> failed(request);
    settle(failed->commits,
           rc == RAFT_NOTLEADER ? quelt_rmf_peer::kNotLeader : quelt_rmf_peer::kCommitFailed);
  }
}

quelt_cu::ErrorPtr RMReplicationGroup::commit(const std::vector<RMReplicatedChange>& changes) {
  Impl& g = *impl_;
  auto pending = std::make_shared<Impl::PendingCommit>();
  pending->changes = changes;
  std::future<int> outcome = pending->outcome.get_future();
  {
    std::lock_guard<std::mutex> member(g.member_mutex);
    if (!g.member_running) return quelt_rmf_peer::replicationError(quelt_rmf_peer::kOffline);
    std::lock_guard<std::mutex> guard(g.queue_mutex);
    g.waiting_commits.push_back(pending);
    uv_async_send(&g.wake);
  }
  if (outcome.wait_for(kCommitWait) != std::future_status::ready)
    return quelt_rmf_peer::replicationError(quelt_rmf_peer::kCommitFailed);
  const int result = outcome.get();
  if (result == 0) return nullptr;
  return quelt_rmf_peer::replicationError(result);
}

uint64_t RMReplicationGroup::appliedIndex() {
  return impl_->applied.load();
}

uint64_t RMReplicationGroup::commitIndex() {
  return impl_->committed.load();
}

}  // namespace quelt_rmf2v
