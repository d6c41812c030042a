// The framework's side of a replication object: one member of the Raft
// group of a resource manager, its replicated tables and the class control
// points bound to them.
#ifndef QUELT_RMF_PEER_REPLICATION_GROUP_H
#define QUELT_RMF_PEER_REPLICATION_GROUP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/rmf/RMVerUpdGbl.h"

namespace quelt_rmf2v {

class RMRccp;
class RMRmcp;

class RMReplicationGroup {
 public:
  struct Impl;
  RMReplicationGroup(const quelt_rmf::RMObjectListEntry* object_list, uint32_t object_count,
                     RMRmcp* rmcp, RMController* controller, const std::string& rm_name,
                     const std::string& data_directory);
  ~RMReplicationGroup();

  void bindClass(RMRccp* rccp);
  void unbindClass(RMRccp* rccp);

  bool isReady(int object_number);
  uint64_t leaderNodeId();
  quelt_rmf::RMCachedTable* resourceTable(const char* class_name);
  quelt_rmf::RMTable* classTable(const char* class_name);
  const quelt_rmf::RMObjectListEntry* findObject(const char* class_name) const;
  quelt_cu::ErrorPtr commit(const std::vector<RMReplicatedChange>& changes);
  uint64_t appliedIndex();
  uint64_t commitIndex();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt_rmf2v

#endif
