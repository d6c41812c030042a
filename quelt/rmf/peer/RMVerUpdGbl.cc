/*
 * Offers a replication group as the version and update object of a resource manager. The
 * constructor checks its arguments, builds the group and registers itself with the connection
 * object, and the remaining calls go straight to the group. The destructor withdraws that
 * registration before the group is destroyed, so later bind calls do not reach it.
 */
#include "quelt/rmf/RMVerUpdGbl.h"

#include "quelt/cu/root.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcpGbl.h"
#include "replication_group.h"

namespace quelt_rmf2v {

namespace {

// A null or empty directory selects the default; the name "Demo" gives /var/qz/rmf/raft/Demo.
std::string dataDirectoryOf(const char* data_directory, const char* rm_name) {
  if (data_directory && *data_directory) return data_directory;
  return std::string("/var/qz/rmf/raft/") + rm_name;
}

}  // namespace

RMVerUpdGbl::RMVerUpdGbl(const quelt_rmf::RMObjectListEntry* object_list, uint32_t object_count,
                         RMRmcp* rmcp, const char* cluster_name, RMController* controller,
                         const char* rm_name, uint32_t node_count, const char* data_directory,
                         int flags) {
  (void)node_count;  // the group follows the controller's online nodes
  (void)flags;
  // The name may become the last part of the data path, so it must be a plain name before any
  // directory is derived from it.
  if (!rmcp || !controller || !rm_name || !quelt_cu::isPlainName(rm_name))
    throw quelt_rmf::RMOperError("RMVerUpdGbl::RMVerUpdGbl", __LINE__, __FILE__,
                                 "connection object, controller or name missing", 0);
  if (!cluster_name || controller->getDomainName() != cluster_name)
    throw quelt_rmf::RMOperError("RMVerUpdGbl::RMVerUpdGbl", __LINE__, __FILE__,
                                 "the controller is of another domain", 0);
  try {
    group_ =
        std::make_unique<RMReplicationGroup>(object_list, object_count, rmcp, controller, rm_name,
                                             dataDirectoryOf(data_directory, rm_name));
  } catch (const quelt_rmf::RMOperError&) {
    // Passed on unchanged to keep its original place and text; other exceptions are wrapped below.
    throw;
  } catch (const std::exception& e) {
    throw quelt_rmf::RMOperError("RMVerUpdGbl::RMVerUpdGbl", __LINE__, __FILE__, e.what(), 0);
  }
  if (auto* gbl = dynamic_cast<RMRmcpGbl*>(rmcp)) {
    // Comes after the group is built, because bindRCCP uses the group as soon as this pointer is
    // visible. The loop then binds the classes that were there before.
    gbl->setVerUpd(this);
    for (RMRccp* rccp : rmcp->getRccps()) group_->bindClass(rccp);
  }
  rmcp_ = rmcp;
}

RMVerUpdGbl::~RMVerUpdGbl() {
  if (auto* gbl = dynamic_cast<RMRmcpGbl*>(rmcp_)) {
    // Another object may have registered since, and its registration must stay.
    if (gbl->getVerUpd() == this) gbl->setVerUpd(nullptr);
  }
  group_.reset();
}

int RMVerUpdGbl::isReady(int object_number) {
  return group_->isReady(object_number) ? 1 : 0;
}

uint64_t RMVerUpdGbl::getGroupLeaderNodeId() {
  return group_->leaderNodeId();
}

quelt_rmf::RMCachedTable* RMVerUpdGbl::getResourceTable(const char* class_name) {
  return group_->resourceTable(class_name);
}

quelt_rmf::RMTable* RMVerUpdGbl::getClassTable(const char* class_name) {
  return group_->classTable(class_name);
}

const quelt_rmf::RMObjectListEntry* RMVerUpdGbl::findObject(const char* class_name) const {
  return group_->findObject(class_name);
}

quelt_cu::ErrorPtr RMVerUpdGbl::commit(const std::vector<RMReplicatedChange>& changes) {
  return group_->commit(changes);
}

uint64_t RMVerUpdGbl::getAppliedIndex() {
  return group_->appliedIndex();
}

uint64_t RMVerUpdGbl::getCommitIndex() {
  return group_->commitIndex();
}

}  // namespace quelt_rmf2v
