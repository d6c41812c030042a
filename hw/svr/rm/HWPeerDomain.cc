#include "hw/svr/rm/HWPeerDomain.h"

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMDaemon.h"
#include "hw/svr/rm/BRAVIKRMRmcp.h"
#include "hw/svr/rm/HWReplication.h"
#include "quelt/rmf/RMErrors.h"

namespace {

constexpr int kWorkerThreads = 5;

// The replication view while the daemon runs without the framework's
// peer-domain part: the node is a domain of its own, ready at once, and its
// own group leader.
class HWSingleNodeReplication : public HWReplication {
 public:
  explicit HWSingleNodeReplication(uint64_t node_id) : node_id_(node_id) {}
  int isReady(int) override { return 1; }
  uint64_t getGroupLeaderNodeId() override { return node_id_; }

 private:
  uint64_t node_id_;
};

}  // namespace

void hw_connect_peer_domain(BRAVIKRMDaemon* daemon) {
  (void)daemon;
  for (const HWResourceClass& row : resourceClasses) {
    cu_error_t* err = nullptr;
    quelt_rmf2v::RMRccp* rccp = pRmcp->createRCCP(row.name, &err);
    quelt_cu::ErrorPtr owner(err);
    if (!rccp) {
      bravikrm_trace_error("hw_connect_peer_domain", err);
      throw quelt_rmf::RMOperError(__func__, __LINE__, __FILE__, "createRCCP()", 0);
    }
  }
  // Created once and never destroyed: other threads may read it until the
  // process ends.
  static HWSingleNodeReplication replication(pRmcp->getNodeId());
  pVerUpd = &replication;
  for (int i = 0; i < kWorkerThreads; ++i) pRmcp->start(nullptr);
}

void hw_register_node_changes() {
  // Without the framework's peer-domain part there is no node table to
  // register with and no callback thread to start.
}
