/*
 * Adds the peer domain to the basic connection object: connectSubsystems creates the domain
 * controller, and classes are bound to a replication group once setVerUpd has supplied one. mutex_
 * guards both pointers but is released before callers use them, so the objects must outlive that
 * use.
 */
#include "quelt/rmf/RMRmcpGbl.h"

#include "domain_controller.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMVerUpdGbl.h"
#include "replication_group.h"

namespace quelt_rmf2v {

RMRmcpGbl::RMRmcpGbl(const char* rm_name, int option, const char** class_list, int class_count,
                     int flag)
    : RMRmcp(rm_name, option, class_list, class_count, flag) {}

RMRmcpGbl::~RMRmcpGbl() {
  // The class control points go before the controller whose node table
  // they may observe.
  cleanup();
}

int RMRmcpGbl::connectSubsystems(RMDaemon* daemon, int flag) {
  (void)daemon;
  (void)flag;
  std::lock_guard<std::mutex> guard(mutex_);
  // A repeated call keeps the first controller. When construction throws, controller_ stays null
  // and the call can be made again.
  if (controller_) return 0;
  try {
    controller_ = std::make_unique<quelt_rmf_peer::DomainController>(getClusterName());
  } catch (const std::exception& e) {
    throw quelt_rmf::RMOperError("RMRmcpGbl::connectSubsystems", __LINE__, __FILE__, e.what(), 0);
  }
  return 0;
}

uint32_t RMRmcpGbl::getNumNodes() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!controller_) return 0;
  // Counts all nodes in the table, online or not.
  return static_cast<uint32_t>(controller_->getNodeTable()->getNodes().size());
}

RMController* RMRmcpGbl::getController() {
  std::lock_guard<std::mutex> guard(mutex_);
  return controller_.get();
}

RMNodeTable* RMRmcpGbl::getNodeTable() {
  std::lock_guard<std::mutex> guard(mutex_);
  return controller_ ? controller_->getNodeTable() : nullptr;
}

RMVerUpdGbl* RMRmcpGbl::getVerUpd() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ver_upd_;
}

void RMRmcpGbl::setVerUpd(RMVerUpdGbl* ver_upd) {
  std::lock_guard<std::mutex> guard(mutex_);
  ver_upd_ = ver_upd;
}

void RMRmcpGbl::bindRCCP(RMRccp* rccp) {
  RMRmcp::bindRCCP(rccp);
  // Classes bound before a version object exists are picked up later by the RMVerUpdGbl
  // constructor.
  if (RMVerUpdGbl* ver_upd = getVerUpd()) ver_upd->replicationGroup().bindClass(rccp);
}

void RMRmcpGbl::unbindRCCP(RMRccp* rccp) {
  // Undoes bindRCCP in reverse order, so the group lets go of the class first.
  if (RMVerUpdGbl* ver_upd = getVerUpd()) ver_upd->replicationGroup().unbindClass(rccp);
  RMRmcp::unbindRCCP(rccp);
}

}  // namespace quelt_rmf2v
