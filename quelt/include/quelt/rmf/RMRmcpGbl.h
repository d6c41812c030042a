// Connection object of a resource manager that runs in a peer domain. Beside
// what RMRmcp does, it connects the peer-domain control point: the domain's
// controller, which knows the domain's nodes and which of them are online,
// and the node table through which the resource manager learns of node
// changes. A replication object (RMVerUpdGbl) is made over the controller.
#ifndef QUELT_RMF_RMRMCPGBL_H
#define QUELT_RMF_RMRMCPGBL_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quelt/rmf/RMNodeTable.h"
#include "quelt/rmf/RMRmcp.h"

namespace quelt_rmf2v {

class RMDaemon;
class RMVerUpdGbl;

// The peer-domain control point of one node: the domain this node belongs
// to and its nodes, as the domain's membership file under this node's state
// root holds them (format: quelt/rmf/peer/PEERDOMAIN.md).
class RMController {
 public:
  virtual ~RMController() = default;
  // The domain's name ("IW" when this node is in none).
  virtual std::string getDomainName() = 0;
  // The node table of the domain; lives as long as the controller.
  virtual RMNodeTable* getNodeTable() = 0;
};

class RMRmcpGbl : public RMRmcp {
 public:
  // The same construction values as RMRmcp.
  RMRmcpGbl(const char* rm_name, int option, const char** class_list, int class_count, int flag);
  ~RMRmcpGbl() override;

  // Connects the peer-domain control point for the daemon; flag is the
  // framework's option word (1 in every use). Returns 0; throws
  // quelt_rmf::RMOperError when this node is in no peer domain or the
  // domain's membership cannot be read. A second call does nothing.
  int connectSubsystems(RMDaemon* daemon, int flag);

  // The number of nodes in the domain (0 before connectSubsystems).
  uint32_t getNumNodes();
  // The domain's controller (nullptr before connectSubsystems).
  RMController* getController();
  // The domain's node table (nullptr before connectSubsystems).
  RMNodeTable* getNodeTable();

  // The replication object that serves this connection's replicated
  // classes; set by the RMVerUpdGbl constructor, cleared by its destructor.
  RMVerUpdGbl* getVerUpd();
  void setVerUpd(RMVerUpdGbl* ver_upd);

  // Virtual operations, after those of RMRmcp: a class control point bound
  // to a replicated class is handed to the replication object.
  void bindRCCP(RMRccp* rccp) override;
  void unbindRCCP(RMRccp* rccp) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<RMController> controller_;
  RMVerUpdGbl* ver_upd_ = nullptr;
};

}  // namespace quelt_rmf2v

#endif
