// The Vorda.PeerNode class of a node: one resource per node of the peer
// domain, kept in step with the domain's membership (see
// quelt/rmf/peer/PEERDOMAIN.md for what each attribute holds).
#ifndef QUELT_DOMAIN_PEER_NODE_CLASS_H
#define QUELT_DOMAIN_PEER_NODE_CLASS_H

#include <memory>

#include "domain_membership.h"
#include "membership_rccp.h"

namespace quelt_domain {

// The value of ActivePeerDomain while a node is online in the domain.
constexpr const char* kActivePeerDomain = "ClusterPeerDomain";

extern const quelt_rmf::RMClassDef kPeerNodeClassDef;

class PeerNodeRccp : public MembershipRccp {
 public:
  PeerNodeRccp(quelt_rmf2v::RMRmcp* rmcp, quelt_rmf::RMTree* tree, DomainView* view);
  // Brings the resources to the membership: a row per node, kept under a
  // handle made from its node id, so that clients' handles stay valid.
  void follow(const quelt_rmf_peer::DomainMembership& membership);

 protected:
  quelt_cu::ErrorPtr removeFromDomain(uint64_t node_id) override;
};

}  // namespace quelt_domain

#endif
