// The common part of qzdomaind's classes: a resource table of the class's
// own, rebuilt from the domain's membership (an earlier run's rows are
// dropped at start), whose rows each stand for one node of the domain and
// carry the dynamic OpState of that node (see op_state_rcp.h).
#ifndef QUELT_DOMAIN_MEMBERSHIP_RCCP_H
#define QUELT_DOMAIN_MEMBERSHIP_RCCP_H

#include <functional>
#include <vector>

#include "domain_view.h"
#include "quelt/rmf/RMClassDef.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"

namespace quelt_domain {

// What both classes' records share: the class attribute Variety (1), and
// the handle and variety as the attributes a control point is made with.
extern const quelt_rmf::RMPersAttrDefs kMembershipClassAttrs[1];
extern const uint8_t kMembershipRcpAttrs[1];

class MembershipRccp : public quelt_rmf2v::RMRccp {
 public:
  MembershipRccp(const quelt_rmf::RMClassDef* def, quelt_rmf2v::RMRmcp* rmcp,
                 quelt_rmf::RMTree* tree, const char* table_path, DomainView* view);
  ~MembershipRccp() override;
  quelt_rmf2v::RMRcp* createRCP(const qz_resource_handle_t* handle,
                                const rm_attribute_value_t* values, uint32_t count) override;
  // The rows are the membership's: a define is refused, and an undefine
  // takes the node out of the membership file (removeFromDomain), whose
  // change then drops the row.
  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                      const qz_structured_data_t* options, const rm_attribute_value_t* values,
                      uint32_t count) override;
  void undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                         const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                         uint32_t count) override;

 protected:
  // Takes the node of a resource out of the domain; nullptr when done.
  virtual quelt_cu::ErrorPtr removeFromDomain(uint64_t node_id) = 0;
  // The framework's common error "operation not supported".
  static quelt_cu::ErrorPtr notSupported(const char* function);
  // The handle of a row that stands for a node: the class's id and the
  // node id, so that clients' handles stay valid.
  qz_resource_handle_t handleOf(uint64_t node_id) const;
  // Writes the row of the handle, or adds it with its resource control point.
  void putRow(const qz_resource_handle_t& handle, const std::vector<const char*>& names,
              const std::vector<qz_value_t>& values, const std::vector<qz_data_type_t>& types);
  // Drops every row, and its control point, whose node keep refuses.
  void dropRowsExcept(const std::function<bool(uint64_t node_id)>& keep);
  DomainView* view() const { return view_; }

 private:
  quelt_rmf::RMTree* tree_;
  quelt_rmf::RMCachedTable* table_ = nullptr;
  DomainView* view_;
};

}  // namespace quelt_domain

#endif
