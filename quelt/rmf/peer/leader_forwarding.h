// Sends a changing request that another node must run (the group leader) to
// that node's instance of the resource manager: over a client session to
// the node's Noxel daemon at its domain address, on the link's authenticated
// TCP route, and hands back that node's reply unchanged.
#ifndef QUELT_RMF_PEER_LEADER_FORWARDING_H
#define QUELT_RMF_PEER_LEADER_FORWARDING_H

#include <cstdint>
#include <string>

#include "quelt/link/message.h"

namespace quelt_rmf2v {
class RMRccp;
class RMRmcp;
}  // namespace quelt_rmf2v

namespace quelt_rmf_peer {

// Where the request runs: 0 here, else the node id that getTargetNodeId of
// the class (or of the resource the request names) gives for its operation.
uint64_t targetOfRequest(quelt_rmf2v::RMRccp& rccp, const std::string& op,
                         const quelt_link::Map& args);

// The reply map ({"answers", "error"}) of the node; on a failure to reach it,
// a reply map with no answers and an error that says so.
quelt_link::Value forwardRequest(quelt_rmf2v::RMRmcp& rmcp, uint64_t node_id,
                                 const std::string& class_name, const std::string& op,
                                 const quelt_link::Map& args);

}  // namespace quelt_rmf_peer

#endif
