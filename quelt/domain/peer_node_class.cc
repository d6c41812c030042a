/*
 * Publishes one resource row for each node listed in the domain membership. The class definition
 * describes the attributes and goes to the membership base through the constructor; follow() then
 * writes a row per listed node and drops the rest, while a removal request is passed on to the
 * domain view.
 */
#include "peer_node_class.h"

#include <mutex>
#include <set>

#include "op_state_rcp.h"
#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMTable.h"

namespace quelt_domain {

namespace {

using quelt_rmf::RMPersAttrDefs;

// A new row also needs the count 7 in kPeerNodeClassDef raised and another bit in the mask below:
// 0x7f sets bits 0 to 6 for these seven.
const RMPersAttrDefs kResourceAttrs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 2, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, 2, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x20, 2, 0},
    {"NodeID", QZ_UINT64, 0, nullptr, 0, 0x20, 2, 0},
    {"NodeNameList", QZ_CHAR_PTR_ARRAY, 0, nullptr, 0, 0x20, 2, 0},
    {"IPAddresses", QZ_CHAR_PTR_ARRAY, 0, nullptr, 0, 0x20, 2, 0},
    {"ActivePeerDomain", QZ_CHAR_PTR, 0, nullptr, 0, 0x20, 2, 0},
};
// Clients define nothing here: every attribute is refused at define.
const uint8_t kNotAtDefine[] = {0x7f};

}  // namespace

const quelt_rmf::RMClassDef kPeerNodeClassDef = {"Vorda.PeerNode",
                                                 0x14,
                                                 kNotAtDefine,
                                                 nullptr,
                                                 kMembershipRcpAttrs,
                                                 kMembershipClassAttrs,
                                                 1,
                                                 kResourceAttrs,
                                                 7,
                                                 nullptr,
                                                 0,
                                                 kOpStateAttrs,
                                                 1,
                                                 {0, 0, 0, 0}};

PeerNodeRccp::PeerNodeRccp(quelt_rmf2v::RMRmcp* rmcp, quelt_rmf::RMTree* tree, DomainView* view)
    : MembershipRccp(&kPeerNodeClassDef, rmcp, tree, "/Vorda/PeerNode/Resources", view) {}

void PeerNodeRccp::follow(const quelt_rmf_peer::DomainMembership& membership) {
  // Held until the function returns, so the writes and the final drop happen under one hold of the
  // lock.
  quelt_rmf2v::RMLockGuard lock = lockRccp();
  std::set<uint64_t> present;
  for (const auto& node : membership.nodes) {
    present.insert(node.node_id);
    const qz_resource_handle_t handle = handleOf(node.node_id);
    quelt_cu::OwnedValue name = quelt_cu::OwnedValue::ofString(node.name);
    quelt_cu::OwnedValue id = quelt_cu::OwnedValue::ofUint64(node.node_id);
    quelt_cu::OwnedValue names = quelt_cu::OwnedValue::ofStringArray(node.names);
    quelt_cu::OwnedValue addresses = quelt_cu::OwnedValue::ofStringArray(node.addresses);
    // An offline node keeps its row, since it is still a member; of the columns, just this one
    // depends on node.online.
    quelt_cu::OwnedValue active =
        quelt_cu::OwnedValue::ofString(node.online ? kActivePeerDomain : "");
    quelt_cu::OwnedValue variety = quelt_cu::OwnedValue::ofUint32(1);
    // The three arrays match by position: index 3 pairs IPAddresses with addresses and
    // QZ_CHAR_PTR_ARRAY. A new column needs an entry at the same index in each, and the 6 in the
    // putRow call raised.
    const char* columns[] = {"Name",        "NodeID",           "NodeNameList",
                             "IPAddresses", "ActivePeerDomain", "Variety"};
    const qz_value_t values[] = {name.value(),      id.value(),     names.value(),
                                 addresses.value(), active.value(), variety.value()};
    const qz_data_type_t types[] = {QZ_CHAR_PTR,       QZ_UINT64,   QZ_CHAR_PTR_ARRAY,
                                    QZ_CHAR_PTR_ARRAY, QZ_CHAR_PTR, QZ_UINT32};
    putRow(handle, {columns, columns + 6}, {values, values + 6}, {types, types + 6});
  }
  // Runs after the loop because present must be complete first. With rows for 3, 5 and 8 and a
  // membership of 3 and 5, the row of 8 goes; a membership without nodes drops every row.
  dropRowsExcept([&](uint64_t node_id) { return present.count(node_id) > 0; });
}

// Hands back the view's result as it is and leaves the rows alone; follow() drops the row once a
// membership lacks the node.
quelt_cu::ErrorPtr PeerNodeRccp::removeFromDomain(uint64_t node_id) {
  return view()->removeNode(node_id);
}

}  // namespace quelt_domain
