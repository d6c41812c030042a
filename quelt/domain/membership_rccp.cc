/*
 * Keeps a class's table and control points in step with the domain's nodes. The constructor starts
 * from an empty table; derived classes then call putRow to add or rewrite a node's row and
 * dropRowsExcept to remove rows of nodes that have gone. Client requests do not edit rows here: an
 * undefine is passed to removeFromDomain and a define is refused.
 */
#include "membership_rccp.h"

#include "op_state_rcp.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMTable.h"

namespace quelt_domain {

namespace {
// The framework's common error "operation not supported".
constexpr int kCommonNotSupported = 0x10010;
const qz_value_t kDefaultVariety = [] {
  qz_value_t v;
  v.val_uint32 = 1;
  return v;
}();
}  // namespace

const quelt_rmf::RMPersAttrDefs kMembershipClassAttrs[1] = {
    {"Variety", QZ_UINT32, 0, &kDefaultVariety, 1, 0x20, 2, 0}};
const uint8_t kMembershipRcpAttrs[1] = {0x03};

MembershipRccp::MembershipRccp(const quelt_rmf::RMClassDef* def, quelt_rmf2v::RMRmcp* rmcp,
                               quelt_rmf::RMTree* tree, const char* table_path, DomainView* view)
    : RMRccp(def, rmcp, 0), tree_(tree), view_(view) {
  tree_->mountTree();
  table_ = quelt_rmf::RMCreateResourceTable(tree_, table_path, def->persResAttrs,
                                            def->persResAttrCount, "ResourceHandle", nullptr, 0);
  tree_->unmountTree();
  // What an earlier run kept is replaced by the membership of now.
  table_->deleteRows(nullptr);
  setResourceTable(table_);
  createRCPs();
}

MembershipRccp::~MembershipRccp() {
  // Each reservation is given back before its control point is deleted, and the control points go
  // before the table is closed.
  for (quelt_rmf2v::RMRcp* rcp : reserveAllRcps()) {
    rcp->unreserve();
    rcp->deleteRcp();
  }
  tree_->closeTable(table_);
}

quelt_rmf2v::RMRcp* MembershipRccp::createRCP(const qz_resource_handle_t* handle,
                                              const rm_attribute_value_t*, uint32_t) {
  return new OpStateRcp(handle, this, view_, handle->node_id);
}

void MembershipRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                    const qz_structured_data_t*, const rm_attribute_value_t*,
                                    uint32_t) {
  // The temporary error lives until the end of this statement, so the pointer from get() is valid
  // throughout the call.
  response->defineResourceResponse(nullptr, notSupported("defineResource").get());
}

quelt_cu::ErrorPtr MembershipRccp::notSupported(const char* function) {
  cu_error_t* err = nullptr;
  quelt_rmf::RMPkgCommonError(kCommonNotSupported, function, &err);
  return quelt_cu::ErrorPtr(err);
}

void MembershipRccp::undefineResources(quelt_rmf2v::RMUndefineResourcesResponse* response,
                                       const qz_structured_data_t*,
                                       const qz_resource_handle_t* handles, uint32_t count) {
  // Each handle gets its own response, so a failure on one does not stop the others. With a count
  // of zero only responseComplete is sent.
  for (uint32_t i = 0; i < count; ++i) {
    quelt_cu::ErrorPtr err = removeFromDomain(handles[i].node_id);
    response->undefineResourcesResponse(&handles[i], err.get());
  }
  response->responseComplete();
}

// Header and serial are fixed, so the same class and node give the same handle on each call;
// putRow depends on this to find a node's existing entry.
qz_resource_handle_t MembershipRccp::handleOf(uint64_t node_id) const {
  qz_resource_handle_t handle{};
  handle.header = 1;
  handle.class_id = cu_class_id_1(getClassDef()->className);
  handle.node_id = node_id;
  handle.serial = 1;
  return handle;
}

void MembershipRccp::putRow(const qz_resource_handle_t& handle,
                            const std::vector<const char*>& names,
                            const std::vector<qz_value_t>& values,
                            const std::vector<qz_data_type_t>& types) {
  // names, values and types must be parallel and equally long, as the count comes from names
  // alone. Two names write 2 columns to an existing row, but 3 to a new one, which also needs its
  // ResourceHandle.
  const uint32_t count = static_cast<uint32_t>(names.size());
  // An existing control point is taken as proof that the row exists, so the two must be added and
  // dropped together.
  if (findRcpByHandle(handle)) {
    table_->writeRowByHandle(handle, names.data(), values.data(), types.data(), count);
    return;
  }
  std::vector<const char*> all = names;
  std::vector<qz_value_t> all_values = values;
  std::vector<qz_data_type_t> all_types = types;
  qz_value_t handle_value;
  handle_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
  all.push_back("ResourceHandle");
  all_values.push_back(handle_value);
  all_types.push_back(QZ_RSRC_HANDLE_PTR);
  table_->addRow(all.data(), all_values.data(), all_types.data(), count + 1);
  // The row is in the table before its control point is made, and clients are told last, when both
  // exist.
  createRcpForRow(handle);
  notifyResourcesDefined(&handle, 1);
}

void MembershipRccp::dropRowsExcept(const std::function<bool(uint64_t node_id)>& keep) {
  for (quelt_rmf2v::RMRcp* rcp : reserveAllRcps()) {
    // Copied by value because the handle is still needed for the notification after deleteRcp.
    const qz_resource_handle_t handle = *rcp->getResourceHandle();
    // Released before the keep test, so that kept control points do not stay reserved.
    rcp->unreserve();
    if (keep(handle.node_id)) continue;
    qz_value_t handle_value;
    handle_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
    quelt_rmf::RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, handle_value};
    table_->deleteRows("ResourceHandle==$RH", &binding, 1);
    rcp->deleteRcp();
    notifyResourcesUndefined(&handle, 1);
  }
}

}  // namespace quelt_domain
