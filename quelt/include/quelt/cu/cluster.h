// Cluster information of this node: its name, 64-bit node id, the cluster
// (peer domain) it belongs to ("IW" when none), and the address and port of
// its Noxel daemon. Kept in "/var/qz/cfg/node.conf" under the state root as
// "key = value" lines; a missing file is created on first read with a new
// random node id, the host name, cluster "IW" and address 127.0.0.1.
#ifndef QUELT_CU_CLUSTER_H
#define QUELT_CU_CLUSTER_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quelt_cu {

constexpr const char* kNodeConfigPath = "/var/qz/cfg/node.conf";
constexpr const char* kNoPeerDomain = "IW";

struct NodeConfig {
  std::string node_name;
  uint64_t node_id = 0;
  std::string cluster_name = kNoPeerDomain;
  std::string address = "127.0.0.1";
  uint16_t port = 12347;
};

class ClusterInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the node configuration, creating it when missing. Throws
// ClusterInfoError for a file that cannot be read, created or parsed.
NodeConfig readNodeConfig();
// Reads the node configuration when its file exists, creating nothing:
// std::nullopt when there is none. Throws ClusterInfoError as readNodeConfig.
std::optional<NodeConfig> readNodeConfigIfPresent();
// Writes the configuration atomically (temporary file, then rename).
void writeNodeConfig(const NodeConfig& config);

}  // namespace quelt_cu

#endif
