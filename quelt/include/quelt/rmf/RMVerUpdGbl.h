// Replication object: keeps the class tables of a resource manager's object
// list in one Raft group formed by the manager's instances on the domain's
// online nodes. A changing request (define, undefine, set) is committed
// through the group's log; every member applies committed entries in order
// to its own registry, so reads stay local. A change is answered as done
// only once it committed on a majority. Formats and guarantees:
// quelt/rmf/peer/PEERDOMAIN.md.
#ifndef QUELT_RMF_RMVERUPDGBL_H
#define QUELT_RMF_RMVERUPDGBL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/rmf/RMClassDef.h"

namespace quelt_rmf {
class RMTree;
class RMCachedTable;
class RMTable;
}  // namespace quelt_rmf

namespace quelt_rmf2v {

class RMRmcp;
class RMController;
class RMReplicationGroup;

// One change of a replicated class, as it travels through the log.
struct RMReplicatedChange {
  // kWriteClass writes the class table's row (handle unused).
  enum class Kind : uint8_t { kAddRow = 1, kWriteRow = 2, kDeleteRow = 3, kWriteClass = 4 };
  Kind kind = Kind::kAddRow;
  uint32_t object_number = 0;  // the class's entry in the object list
  qz_resource_handle_t handle{};
  // Columns and values (encoded with the registry's value codec); empty for
  // a delete.
  std::vector<std::string> names;
  std::vector<std::vector<unsigned char>> values;
};

class RMVerUpdGbl {
 public:
  // (object list, its count, connection object, cluster name, controller,
  // resource-manager name, node count, data directory, flags). The data
  // directory, a path under the state root, is where this member keeps its
  // log, snapshots and replicated tables (nullptr:
  // "/var/qz/rmf/raft/<resource manager>"); flags is 0.
  // Opens the replicated tables in the connection object's tree and starts
  // this member of the group. Throws quelt_rmf::RMOperError when it cannot.
  RMVerUpdGbl(const quelt_rmf::RMObjectListEntry* object_list, uint32_t object_count, RMRmcp* rmcp,
              const char* cluster_name, RMController* controller, const char* rm_name,
              uint32_t node_count, const char* data_directory, int flags);
  // Leaves the group cleanly: no thread or socket stays, nothing half-applied.
  virtual ~RMVerUpdGbl();
  RMVerUpdGbl(const RMVerUpdGbl&) = delete;
  RMVerUpdGbl& operator=(const RMVerUpdGbl&) = delete;

  // Readiness query: non-zero once this member has applied every entry that
  // was committed when it joined the group. object_number -1 asks about
  // every object of the list, else about that object.
  virtual int isReady(int object_number);

  // The 64-bit node id of the group's current leader, 0 while there is none.
  uint64_t getGroupLeaderNodeId();

  // The replicated table of a class of the object list (nullptr for a class
  // outside it). Reads are local; the framework changes rows only through
  // commit.
  quelt_rmf::RMCachedTable* getResourceTable(const char* class_name);
  quelt_rmf::RMTable* getClassTable(const char* class_name);
  // The object-list entry of a class, or nullptr.
  const quelt_rmf::RMObjectListEntry* findObject(const char* class_name) const;

  // Commits the changes as one log entry and waits until this member has
  // applied it. Returns nullptr on success, else an error that the caller
  // owns: not the leader, cut off from the majority, a change the tables
  // refuse (nothing of the entry is then applied on any member).
  quelt_cu::ErrorPtr commit(const std::vector<RMReplicatedChange>& changes);

  // This member's applied position and the group's commit position as it
  // knows them.
  uint64_t getAppliedIndex();
  uint64_t getCommitIndex();

  // The framework's own side of the object (binding class control points).
  RMReplicationGroup& replicationGroup() { return *group_; }

 private:
  RMRmcp* rmcp_ = nullptr;
  std::unique_ptr<RMReplicationGroup> group_;
};

}  // namespace quelt_rmf2v

#endif
