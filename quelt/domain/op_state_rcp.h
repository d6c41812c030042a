// A resource of qzdomaind's classes: its dynamic attribute OpState (id 0,
// int32: 1 online, 2 offline) and its online and offline operations, which
// take one node of the domain online or offline.
#ifndef QUELT_DOMAIN_OP_STATE_RCP_H
#define QUELT_DOMAIN_OP_STATE_RCP_H

#include "domain_view.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMTable.h"

namespace quelt_domain {

// The dynamic resource attributes of both classes.
extern const quelt_rmf::RMDynAttrDefs kOpStateAttrs[1];

class OpStateRcp : public quelt_rmf2v::RMRcp {
 public:
  // node_id: the node whose state the resource shows and changes.
  OpStateRcp(const qz_resource_handle_t* handle, quelt_rmf2v::RMRccp* rccp, DomainView* view,
             uint64_t node_id)
      : RMRcp(handle, rccp, 1), view_(view), node_id_(node_id) {}

  void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                quelt_rmf2v::RMAttributeValueResponse* response) override;
  void online(quelt_rmf2v::RMSimpleResponse* response) override;
  void offline(quelt_rmf2v::RMSimpleResponse* response) override;

 private:
  DomainView* view_;
  uint64_t node_id_;
};

}  // namespace quelt_domain

#endif
