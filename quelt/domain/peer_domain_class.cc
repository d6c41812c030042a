/*
 * Publishes the node's own peer domain as at most one resource row. The class definition ties the
 * attribute tables together, the constructor hands it to the membership base, and follow() turns
 * each membership it is given into that row or into none.
 */
#include "peer_domain_class.h"

#include "op_state_rcp.h"
#include "quelt/cu/owned_value.h"

namespace quelt_domain {

namespace {

using quelt_rmf::RMPersAttrDefs;

// The rows here, the count 3 in kPeerDomainClassDef and the mask below change together: 0x07 sets
// bits 0 to 2, one per row.
const RMPersAttrDefs kResourceAttrs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 2, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, 2, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x20, 2, 0},
};
// A domain is made with qzrsrc domain create: clients define nothing here.
const uint8_t kNotAtDefine[] = {0x07};

}  // namespace

const quelt_rmf::RMClassDef kPeerDomainClassDef = {"Vorda.PeerDomain",
                                                   0x14,
                                                   kNotAtDefine,
                                                   nullptr,
                                                   kMembershipRcpAttrs,
                                                   kMembershipClassAttrs,
                                                   1,
                                                   kResourceAttrs,
                                                   3,
                                                   nullptr,
                                                   0,
                                                   kOpStateAttrs,
                                                   1,
                                                   {0, 0, 0, 0}};

PeerDomainRccp::PeerDomainRccp(quelt_rmf2v::RMRmcp* rmcp, quelt_rmf::RMTree* tree, DomainView* view)
    : MembershipRccp(&kPeerDomainClassDef, rmcp, tree, "/Vorda/PeerDomain/Resources", view) {}

void PeerDomainRccp::follow(const quelt_rmf_peer::DomainMembership& membership) {
  quelt_rmf2v::RMLockGuard lock = lockRccp();
  const uint64_t own = view()->ownNodeId();
  // An unnamed membership, or one that does not list this node, counts as being in no domain.
  const bool in_domain = !membership.name.empty() && membership.findNode(own);
  if (in_domain) {
    quelt_cu::OwnedValue name = quelt_cu::OwnedValue::ofString(membership.name);
    quelt_cu::OwnedValue variety = quelt_cu::OwnedValue::ofUint32(1);
    putRow(handleOf(own), {"Name", "Variety"}, {name.value(), variety.value()},
           {QZ_CHAR_PTR, QZ_UINT32});
  }
  // Outside a domain the predicate is false for every id, so no row is kept. With own id 5 in a
  // domain of 5 and 7, only the row of 5 stays.
  dropRowsExcept([&](uint64_t node_id) { return in_domain && node_id == own; });
}

// Refuses for whatever node id it is given, without asking the view.
quelt_cu::ErrorPtr PeerDomainRccp::removeFromDomain(uint64_t) {
  // Leaving a domain is qzrsrc domain remove on every node.
  return notSupported("undefineResources");
}

}  // namespace quelt_domain
