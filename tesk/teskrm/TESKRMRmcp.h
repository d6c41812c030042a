// The node-management daemon's connection object: creates the class control
// points from the class table, owns the local registry tree, and handles the
// status messages and connection changes of the Noxel daemon.
#ifndef KELMO_TESK_TESKRM_TESKRMRMCP_H
#define KELMO_TESK_TESKRM_TESKRMRMCP_H

#include <pthread.h>

#include <span>

#include "quelt/rmf/RMRmcp.h"
#include "tesk/teskrm/ResourceClasses.h"

namespace quelt_rmf {
class RMTree;
}

constexpr const char* kLocalTreePath = "/var/qz/IW/registry/local_tree";

class TESKRMRmcp : public quelt_rmf2v::RMRmcp {
 public:
  // classes: the class table to create from (the daemon's own by default).
  TESKRMRmcp(const char* rm_name, int option,
             std::span<const ResourceClassEntry> classes = resourceClasses());
  ~TESKRMRmcp() override;

  void connectionChanged(int change) override;
  quelt_rmf::RMTree* getTree() override { return tree_; }
  quelt_rmf2v::RMRccp* createRCCP(const char* class_name, cu_error_t** err) override;
  void asyncError(int level, int error_code, const cu_error_t* err) override;
  void NoxelMessageReceived(int type, int flags, const void* data, uint32_t length) override;

  // Framework clean-up, then the registry tree. Called by the destructor.
  void cleanup();

  // Held around every transaction with the Noxel daemon's node tables.
  pthread_mutex_t tableMutex;
  // Held for the whole handling of one incoming status message.
  pthread_mutex_t messageMutex;

 private:
  void handleIpStatus(const unsigned char* data, uint32_t length);
  void handleManagedNodeStatus(const unsigned char* data, uint32_t length);

  quelt_rmf::RMTree* tree_ = nullptr;
  std::span<const ResourceClassEntry> classes_;
};

#endif
