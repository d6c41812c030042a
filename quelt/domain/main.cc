// qzdomaind: serves the Vorda.PeerDomain and Vorda.PeerNode classes of a node
// in a peer domain. The resources follow the domain's membership file; the
// process ends with status 0, doing nothing, on a node that is in no peer
// domain.
#include <cstdio>
#include <exception>
#include <memory>

#include "domain_controller.h"
#include "domain_view.h"
#include "peer_domain_class.h"
#include "peer_node_class.h"
#include "quelt/cu/cluster.h"
#include "quelt/rmf/RMDaemon.h"
#include "quelt/rmf/RMRmcpGbl.h"
#include "quelt/rmf/RMTree.h"

int main() {
  try {
    quelt_cu::NodeConfig node = quelt_cu::readNodeConfig();
    if (node.cluster_name == quelt_cu::kNoPeerDomain) return 0;
    quelt_rmf2v::RMDaemon daemon("qzdomaind", 262144, 5242880, "*:Errors=255", "*:*=255", 0);
    quelt_rmf::RMTree tree("/var/qz/rmf/qzdomaind/registry.db");
    auto rmcp = std::make_unique<quelt_rmf2v::RMRmcpGbl>("qzdomaind", 1, nullptr, 0, 2);
    rmcp->connectSubsystems(&daemon, 1);
    auto* table = dynamic_cast<quelt_rmf_peer::DomainNodeTable*>(rmcp->getNodeTable());
    quelt_domain::DomainView view(rmcp->getNodeId(), table->membership());
    auto* peer_domains = new quelt_domain::PeerDomainRccp(rmcp.get(), &tree, &view);
    auto* peer_nodes = new quelt_domain::PeerNodeRccp(rmcp.get(), &tree, &view);
    auto follow = [&view, peer_domains, peer_nodes](const quelt_rmf_peer::DomainMembership& now) {
      view.update(now);
      peer_domains->follow(now);
      peer_nodes->follow(now);
    };
    const int listener = table->addListener(follow);
    follow(table->membership());
    for (int i = 0; i < 2; ++i) rmcp->start(nullptr);
    const int status = daemon.handleSRC(0);
    table->removeListener(listener);
    rmcp->cleanup();
    return status;
  } catch (const std::exception& e) {
    fprintf(stderr, "qzdomaind: %s\n", e.what());
    return 1;
  }
}
