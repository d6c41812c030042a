#include "peer_node_class.h"

#include <mutex>
#include <set>

#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMTable.h"

namespace quelt_domain {

namespace {

using quelt_rmf::RMPersAttrDefs;

const RMPersAttrDefs kResourceAttrs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 2, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, 2, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x20, 2, 0},
    {"NodeID", QZ_UINT64, 0, nullptr, 0, 0x20, 2, 0},
    {"NodeNameList", QZ_CHAR_PTR_ARRAY, 0, nullptr, 0, 0x20, 2, 0},
    {"IPAddresses", QZ_CHAR_PTR_ARRAY, 0, nullptr, 0, 0x20, 2, 0},
    {"ActivePeerDomain", QZ_CHAR_PTR, 0, nullptr, 0, 0x20, 2, 0},
};
const qz_value_t kDefaultVariety = [] {
  qz_value_t v;
  v.val_uint32 = 1;
  return v;
}();
const RMPersAttrDefs kClassAttrs[] = {{"Variety", QZ_UINT32, 0, &kDefaultVariety, 1, 0x20, 2, 0}};
// Clients define nothing here: every attribute is refused at define.
const uint8_t kNotAtDefine[] = {0x7f};
const uint8_t kRcpAttrs[] = {0x03};

qz_resource_handle_t handleOf(uint64_t node_id) {
  qz_resource_handle_t handle{};
  handle.header = 1;
  handle.class_id = cu_class_id_1("Vorda.PeerNode");
  handle.node_id = node_id;
  handle.serial = 1;
  return handle;
}

}  // namespace

const quelt_rmf::RMClassDef kPeerNodeClassDef = {
    "Vorda.PeerNode", 0x14, kNotAtDefine, nullptr, kRcpAttrs, kClassAttrs, 1,
    kResourceAttrs,   7,    nullptr,      0,       nullptr,   0,           {0, 0, 0, 0}};

PeerNodeRccp::PeerNodeRccp(quelt_rmf2v::RMRmcp* rmcp, quelt_rmf::RMTree* tree)
    : RMRccp(&kPeerNodeClassDef, rmcp, 0), tree_(tree) {
  tree_->mountTree();
  table_ = quelt_rmf::RMCreateResourceTable(tree_, "/Vorda/PeerNode/Resources", kResourceAttrs, 7,
                                            "ResourceHandle", nullptr, 0);
  tree_->unmountTree();
  // What an earlier run kept is replaced by the membership of now.
  table_->deleteRows(nullptr);
  setResourceTable(table_);
  createRCPs();
}

PeerNodeRccp::~PeerNodeRccp() {
  for (quelt_rmf2v::RMRcp* rcp : reserveAllRcps()) {
    rcp->unreserve();
    rcp->deleteRcp();
  }
  tree_->closeTable(table_);
}

void PeerNodeRccp::follow(const quelt_rmf_peer::DomainMembership& membership) {
  quelt_rmf2v::RMLockGuard lock = lockRccp();
  std::set<uint64_t> present;
  for (const auto& node : membership.nodes) {
    present.insert(node.node_id);
    const qz_resource_handle_t handle = handleOf(node.node_id);
    quelt_cu::OwnedValue name = quelt_cu::OwnedValue::ofString(node.name);
    quelt_cu::OwnedValue id = quelt_cu::OwnedValue::ofUint64(node.node_id);
    quelt_cu::OwnedValue names = quelt_cu::OwnedValue::ofStringArray(node.names);
    quelt_cu::OwnedValue addresses = quelt_cu::OwnedValue::ofStringArray(node.addresses);
    quelt_cu::OwnedValue active =
        quelt_cu::OwnedValue::ofString(node.online ? kActivePeerDomain : "");
    quelt_cu::OwnedValue variety = quelt_cu::OwnedValue::ofUint32(1);
    const char* columns[] = {"Name",        "NodeID",           "NodeNameList",
                             "IPAddresses", "ActivePeerDomain", "Variety"};
    const qz_value_t values[] = {name.value(),      id.value(),     names.value(),
                                 addresses.value(), active.value(), variety.value()};
    const qz_data_type_t types[] = {QZ_CHAR_PTR,       QZ_UINT64,   QZ_CHAR_PTR_ARRAY,
                                    QZ_CHAR_PTR_ARRAY, QZ_CHAR_PTR, QZ_UINT32};
    if (findRcpByHandle(handle)) {
      table_->writeRowByHandle(handle, columns, values, types, 6);
    } else {
      std::vector<const char*> all(columns, columns + 6);
      std::vector<qz_value_t> all_values(values, values + 6);
      std::vector<qz_data_type_t> all_types(types, types + 6);
      qz_value_t handle_value;
      handle_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
      all.push_back("ResourceHandle");
      all_values.push_back(handle_value);
      all_types.push_back(QZ_RSRC_HANDLE_PTR);
      table_->addRow(all.data(), all_values.data(), all_types.data(), 7);
      createRcpForRow(handle);
      notifyResourcesDefined(&handle, 1);
    }
  }
  for (quelt_rmf2v::RMRcp* rcp : reserveAllRcps()) {
    const qz_resource_handle_t handle = *rcp->getResourceHandle();
    rcp->unreserve();
    if (present.count(handle.node_id)) continue;
    qz_value_t handle_value;
    handle_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
    quelt_rmf::RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, handle_value};
    table_->deleteRows("ResourceHandle==$RH", &binding, 1);
    rcp->deleteRcp();
    notifyResourcesUndefined(&handle, 1);
  }
}

}  // namespace quelt_domain
