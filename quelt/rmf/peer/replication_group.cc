#include "replication_group.h"

#include "quelt/rmf/RMErrors.h"

namespace quelt_rmf2v {

// Interface skeleton: the Raft member comes in the next change.
struct RMReplicationGroup::Impl {
  std::vector<quelt_rmf::RMObjectListEntry> objects;
};

RMReplicationGroup::RMReplicationGroup(const quelt_rmf::RMObjectListEntry* object_list,
                                       uint32_t object_count, RMRmcp*, RMController*,
                                       const std::string&, const std::string&)
    : impl_(std::make_unique<Impl>()) {
  impl_->objects.assign(object_list, object_list + object_count);
}

RMReplicationGroup::~RMReplicationGroup() = default;
void RMReplicationGroup::bindClass(RMRccp*) {}
void RMReplicationGroup::unbindClass(RMRccp*) {}
bool RMReplicationGroup::isReady(int) {
  return false;
}
uint64_t RMReplicationGroup::leaderNodeId() {
  return 0;
}
quelt_rmf::RMCachedTable* RMReplicationGroup::resourceTable(const char*) {
  return nullptr;
}
quelt_rmf::RMTable* RMReplicationGroup::classTable(const char*) {
  return nullptr;
}
const quelt_rmf::RMObjectListEntry* RMReplicationGroup::findObject(const char*) const {
  return nullptr;
}
quelt_cu::ErrorPtr RMReplicationGroup::commit(const std::vector<RMReplicatedChange>&) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(0x10010, "RMVerUpdGbl::commit", &err);
  return quelt_cu::ErrorPtr(err);
}
uint64_t RMReplicationGroup::appliedIndex() {
  return 0;
}
uint64_t RMReplicationGroup::commitIndex() {
  return 0;
}

}  // namespace quelt_rmf2v
