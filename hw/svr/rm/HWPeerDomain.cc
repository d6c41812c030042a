#include "hw/svr/rm/HWPeerDomain.h"

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMDaemon.h"
#include "hw/svr/rm/BRAVIKRMRmcp.h"
#include "hw/svr/rm/HWNodeTableNotify.h"
#include "hw/svr/rm/HWReplication.h"
#include "hw/svr/rm/hw_domain.h"
#include "hw/svr/rm/hw_element.h"
#include "hw/svr/rm/hw_frame.h"
#include "hw/svr/rm/hw_manager.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMVerUpdGbl.h"

namespace {

constexpr int kWorkerThreads = 5;

// The replicated objects: {0xff, object number, class definition}.
const quelt_rmf::RMObjectListEntry objectList[4] = {
    {quelt_rmf::kRMObjectListClass, 1, &hw_elementClassDef},
    {quelt_rmf::kRMObjectListClass, 2, &hw_frameClassDef},
    {quelt_rmf::kRMObjectListClass, 3, &hw_domainClassDef},
    {quelt_rmf::kRMObjectListClass, 4, &hw_managerClassDef},
};

// What the classes read of the replication object.
class HWVerUpdReplication : public HWReplication {
 public:
  explicit HWVerUpdReplication(quelt_rmf2v::RMVerUpdGbl* ver_upd) : ver_upd_(ver_upd) {}
  int isReady(int how) override { return ver_upd_->isReady(how); }
  uint64_t getGroupLeaderNodeId() override { return ver_upd_->getGroupLeaderNodeId(); }

 private:
  quelt_rmf2v::RMVerUpdGbl* ver_upd_;
};

BRAVIKRMRmcp* connection() {
  auto* rmcp = dynamic_cast<BRAVIKRMRmcp*>(pRmcp);
  if (!rmcp)
    throw quelt_rmf::RMOperError(__func__, __LINE__, __FILE__, "no peer-domain connection", 0);
  return rmcp;
}

HWNodeTableNotify& nodeObserver() {
  static HWNodeTableNotify notify;  // outlives every registration
  return notify;
}

}  // namespace

void hw_connect_peer_domain(BRAVIKRMDaemon* daemon) {
  BRAVIKRMRmcp* rmcp = connection();
  rmcp->connectSubsystems(daemon, 1);
  // Both stay while the daemon runs, also after a failure of this thread;
  // only the daemon's end takes them down.
  pVerUpd = new quelt_rmf2v::RMVerUpdGbl(objectList, 4, rmcp, rmcp->getClusterName(),
                                         rmcp->getController(), BRAVIKRM_RM_NAME,
                                         rmcp->getNumNodes(), nullptr, 0);
  pReplication = new HWVerUpdReplication(pVerUpd);
  for (const HWResourceClass& row : resourceClasses) {
    cu_error_t* err = nullptr;
    quelt_rmf2v::RMRccp* rccp = rmcp->createRCCP(row.name, &err);
    quelt_cu::ErrorPtr owner(err);
    if (!rccp) {
      bravikrm_trace_error("hw_connect_peer_domain", err);
      throw quelt_rmf::RMOperError(__func__, __LINE__, __FILE__, "createRCCP()", 0);
    }
  }
  for (int i = 0; i < kWorkerThreads; ++i) rmcp->start(nullptr);
}

void hw_register_node_changes() {
  if (quelt_rmf2v::RMNodeTable* table = connection()->getNodeTable()) {
    bravikrm_trace_point(7);
    table->regNodeTableChanges(&nodeObserver());
    bravikrm_trace_point(8);
  }
  // The framework's callback thread needs a runnable of its own here, and
  // the daemon has none to give: node changes come on the node table's
  // thread.
}

void hw_disconnect_peer_domain() {
  auto* rmcp = dynamic_cast<BRAVIKRMRmcp*>(pRmcp);
  if (!rmcp) return;
  if (quelt_rmf2v::RMNodeTable* table = rmcp->getNodeTable())
    table->unregNodeTableChanges(&nodeObserver());
  rmcp->cleanup();
  // The node leaves the replication group before the connection object and
  // its peer-domain controller go, so no thread of the group outlives them.
  HWReplication* view = pReplication;
  pReplication = nullptr;
  delete view;
  quelt_rmf2v::RMVerUpdGbl* ver_upd = pVerUpd;
  pVerUpd = nullptr;
  delete ver_upd;
}
