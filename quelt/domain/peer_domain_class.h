// The Vorda.PeerDomain class of a node: one resource, the node's peer
// domain, with its Name and the dynamic OpState of this node in it (see
// quelt/rmf/peer/PEERDOMAIN.md). Its online and offline operations take
// this node online or offline in the domain.
#ifndef QUELT_DOMAIN_PEER_DOMAIN_CLASS_H
#define QUELT_DOMAIN_PEER_DOMAIN_CLASS_H

#include "domain_membership.h"
#include "membership_rccp.h"

namespace quelt_domain {

extern const quelt_rmf::RMClassDef kPeerDomainClassDef;

class PeerDomainRccp : public MembershipRccp {
 public:
  PeerDomainRccp(quelt_rmf2v::RMRmcp* rmcp, quelt_rmf::RMTree* tree, DomainView* view);
  // Brings the resource to the membership: the domain's row, kept under a
  // handle made from this node's id.
  void follow(const quelt_rmf_peer::DomainMembership& membership);

 protected:
  quelt_cu::ErrorPtr removeFromDomain(uint64_t node_id) override;
};

}  // namespace quelt_domain

#endif
