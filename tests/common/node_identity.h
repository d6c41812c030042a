// Test fixture piece: a state root that stands for one node of a test
// cluster on 127.0.0.N, with the cluster's hosts file and this node's
// configuration (its name and its own address).
#ifndef KELMO_TESTS_COMMON_NODE_IDENTITY_H
#define KELMO_TESTS_COMMON_NODE_IDENTITY_H

#include <string>

#include "support/temp_root.h"

namespace kelmo_test {

// Nodes 2 to 4 have reverse entries; 127.0.0.5 has none, and 127.0.0.6
// answers with an official name longer than the utilities' 100 characters.
inline std::string clusterHostsFile() {
  return "127.0.0.2 node2.cluster.test node2\n"
         "127.0.0.3 node3.cluster.test node3\n"
         "127.0.0.4 node4.cluster.test node4\n"
         "127.0.0.6 " +
         std::string(101, 'n') + " node6\n";
}

inline void writeNodeConfig(const TempRoot& root, const std::string& name,
                            const std::string& address) {
  root.write("/var/qz/cfg/node.conf",
             "node_name = " + name + "\nnode_id = 0x12\ncluster_name = IW\naddress = " + address +
                 "\nport = 12347\n");
}

}  // namespace kelmo_test

#endif
