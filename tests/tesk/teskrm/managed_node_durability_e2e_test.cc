// What a define answered as done is on disk: clients define managed nodes in
// a loop, the resource manager hosting the classes is killed with SIGKILL at
// a random moment, and after its restart every acknowledged node is there,
// while nothing that a define cut short left behind (a Noxel entry, an
// interface row) lacks its managed-node row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tesk/teskrm/managed_node_e2e_fixture.h"

namespace {

using kelmo_test::json;
using kelmo_test::Outcome;
using namespace std::chrono_literals;

constexpr int kClients = 4;
constexpr int kRounds = 20;
constexpr int kNamesPerClient = 500;

std::string hostOf(int client, int n) {
  return "d" + std::to_string(client) + "-" + std::to_string(n);
}
std::string addressOf(int client, int n) {
  return "127." + std::to_string(40 + client) + "." + std::to_string(n / 250) + "." +
         std::to_string(1 + n % 250);
}

class ManagedNodeDurability : public kelmo_test::ManagedNodeEndToEnd {
 protected:
  void SetUp() override {
    std::string hosts;
    for (int client = 0; client < kClients; ++client)
      for (int n = 0; n < kNamesPerClient; ++n)
        hosts += addressOf(client, n) + " " + hostOf(client, n) + "\n";
    root_.write("/etc/hosts", hosts);
    TeskClassesEndToEnd::SetUp();
  }
  std::set<std::string> rowHosts() {
    std::set<std::string> hosts;
    if (qzrsrcJson({"list", "Vorda.ManagedNode"}).empty()) return hosts;
    for (const json& row : qzrsrcJson({"show", "Vorda.ManagedNode", "Hostname"}))
      hosts.insert(row["persistent"]["Hostname"].get<std::string>());
    return hosts;
  }
};

TEST_F(ManagedNodeDurability, EveryAcknowledgedDefineOutlivesAKillAndNoHalfMadeNodeRemains) {
  std::mt19937 random(27122026);
  std::vector<int> next(kClients, 0);
  std::mutex acknowledged_mutex;
  std::set<std::string> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client)
      clients.emplace_back([&, client] {
        while (!stop && next[client] < kNamesPerClient) {
          int n = next[client]++;
          uint64_t id = 0x10000 + static_cast<uint64_t>(client) * 0x1000 + n;
          Outcome defined = qzrsrc({"define", "Vorda.ManagedNode", "Hostname=" + hostOf(client, n),
                                    "UniversalId=" + std::to_string(id), "Mode=Managed",
                                    "ConnectivityIPAddrs=" + addressOf(client, n)});
          if (defined.exit == 0) {
            std::lock_guard<std::mutex> guard(acknowledged_mutex);
            acknowledged.insert(hostOf(client, n));
          }
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
    manager_.reset();  // SIGKILL
    stop = true;
    for (std::thread& client : clients) client.join();
    startManager();

    std::set<std::string> rows = rowHosts();
    for (const std::string& host : acknowledged)
      EXPECT_TRUE(rows.count(host)) << host << " was acknowledged and is gone";
    for (const std::string& entry : noxelEntries()) {
      std::string host = entry.substr(entry.find(' ') + 1);
      host = host.substr(0, host.find(' '));
      EXPECT_TRUE(rows.count(host)) << "Noxel entry without a row: " << entry;
    }
    for (const std::string& interface : interfaces())
      EXPECT_TRUE(rows.count(interface.substr(0, interface.find(' '))))
          << "interface row without a node: " << interface;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(acknowledged.size(), static_cast<size_t>(kRounds));
}

}  // namespace
