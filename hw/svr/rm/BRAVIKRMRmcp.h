// The hardware-server daemon's connection object, a peer-domain connection:
// creates the four class control points by class name from resourceClasses,
// owns the registry tree their tables live in, and traces the framework's
// notices of connection changes and asynchronous errors.
#ifndef KELMO_HW_SVR_RM_BRAVIKRMRMCP_H
#define KELMO_HW_SVR_RM_BRAVIKRMRMCP_H

#include <memory>
#include <span>

#include "quelt/rmf/RMRmcpGbl.h"

namespace quelt_rmf {
class RMTree;
}
class BRAVIKRMRmcp;

// One row of the class table: class name and the factory of its class
// control point.
struct HWResourceClass {
  const char* name;
  quelt_rmf2v::RMRccp* (*factory)(BRAVIKRMRmcp* rmcp);
};
constexpr int numberOfClasses = 4;
extern const HWResourceClass resourceClasses[numberOfClasses];

// The registry tree of the peer domain's hardware classes.
constexpr const char* kHWTreePathFormat = "/var/qz/%s/registry/hw_tree";

class BRAVIKRMRmcp : public quelt_rmf2v::RMRmcpGbl {
 public:
  BRAVIKRMRmcp(const char* rm_name, int option, const char** class_list, int class_count, int flag);
  ~BRAVIKRMRmcp() override;

  void connectionChanged(int change) override;
  quelt_rmf::RMTree* getTree() override { return tree_.get(); }
  quelt_rmf2v::RMRccp* createRCCP(const char* class_name, cu_error_t** err) override;
  void asyncError(int level, int error_code, const cu_error_t* err) override;

 private:
  std::unique_ptr<quelt_rmf::RMTree> tree_;
};

#endif
