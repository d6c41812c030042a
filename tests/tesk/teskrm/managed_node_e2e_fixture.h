// Fixture for the managed-node class end to end through qzrsrc: three
// nodes' names in the root's hosts file, and what a user sees of the class
// (its rows, the interface resources, the Noxel daemon's node table) as
// sorted texts.
#ifndef KELMO_TESTS_TESK_TESKRM_MANAGED_NODE_E2E_FIXTURE_H
#define KELMO_TESTS_TESK_TESKRM_MANAGED_NODE_E2E_FIXTURE_H

#include <algorithm>
#include <string>
#include <vector>

#include "teskrm_e2e_fixture.h"

namespace kelmo_test {

class ManagedNodeEndToEnd : public kelmo_test::TeskClassesEndToEnd {
 protected:
  void SetUp() override {
    root_.write("/etc/hosts",
                "127.0.20.1 alpha\n"
                "127.0.20.2 beta\n"
                "127.0.20.3 gamma\n");
    TeskClassesEndToEnd::SetUp();
  }

  json nodes() { return qzrsrcJson({"show", "Vorda.ManagedNode"}); }
  json nodeNamed(const std::string& host) {
    json shown = qzrsrcJson({"show", "Vorda.ManagedNode", "-s", "Hostname==\"" + host + "\""});
    return shown.size() == 1 ? shown[0] : json();
  }
  // The interface resources as "name id address", sorted.
  std::vector<std::string> interfaces() {
    std::vector<std::string> rows;
    // Without resources show answers the class attributes.
    if (qzrsrcJson({"list", "Vorda.MNNetworkInterface"}).empty()) return rows;
    for (const json& row :
         qzrsrcJson({"show", "Vorda.MNNetworkInterface", "Name", "UniversalId", "IPAddress"}))
      rows.push_back(row["persistent"]["Name"].get<std::string>() + " " +
                     std::to_string(row["persistent"]["UniversalId"].get<uint64_t>()) + " " +
                     row["persistent"]["IPAddress"].get<std::string>());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The Noxel daemon's managed-node entries as "id name address...", sorted.
  std::vector<std::string> noxelEntries() {
    std::vector<std::string> entries;
    json tables = qzrsrcJson({"noxel-tables"});
    for (const json& entry : tables["managed_nodes"]["nodes"]) {
      std::string text =
          std::to_string(entry["id"].get<uint64_t>()) + " " + entry["host"].get<std::string>();
      for (const json& address : entry["addrs"]) text += " " + address.get<std::string>();
      entries.push_back(text);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // Sends heartbeats of the node id until a watcher of the host sees Status
  // 1 (a 0 first each time, so that a watcher registered late still sees a
  // change).
  bool heartbeatSeen(const std::string& host, const std::string& id) {
    kelmo_test::ChildProcess watcher(QZRSRC_PATH,
                                     {"--json", "watch", "Vorda.ManagedNode", "Status==1", "-s",
                                      "Hostname==\"" + host + "\"", "-a", "Status", "--count", "1"},
                                     {{"QUELT_ROOT", root_.path()}},
                                     root_.path() + "/watch-" + std::to_string(++runs_));
    return kelmo_test::waitFor(
        [&] {
          qzrsrc({"noxel-status", "node", "--node", id, "0"});
          qzrsrc({"noxel-status", "node", "--node", id, "1"});
          return watcher.wait(200ms).has_value();
        },
        20s);
  }
};

}  // namespace kelmo_test

#endif
