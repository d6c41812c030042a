// What a define answered as done is on disk: clients define managed nodes in
// a loop, the resource manager hosting the classes (or the Noxel daemon) is
// killed with SIGKILL at a random moment, and after the restart every
// acknowledged node is there, in the registry and in the Noxel daemon's
// tables, while nothing that a define cut short left behind (a Noxel entry,
// an interface row) lacks its managed-node row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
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


  // Rounds of kClients clients defining in a loop until kill() at a
  // random moment; restart() brings everything back. after(acknowledged)
  // checks each round.
  void defineThroughKills(const std::function<void()>& kill, const std::function<void()>& restart,
                          const std::function<void(const std::set<std::string>&)>& after) {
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
            Outcome defined =
                qzrsrc({"define", "Vorda.ManagedNode", "Hostname=" + hostOf(client, n),
                        "UniversalId=" + std::to_string(id), "Mode=Managed",
                        "ConnectivityIPAddrs=" + addressOf(client, n)});
            if (defined.exit == 0) {
              std::lock_guard<std::mutex> guard(acknowledged_mutex);
              acknowledged.insert(hostOf(client, n));
            }
          }
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
      kill();
      stop = true;
      for (std::thread& client : clients) client.join();
      restart();
      after(acknowledged);
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(acknowledged.size(), static_cast<size_t>(kRounds));
  }

  // Every acknowledged node has its row; no Noxel entry or interface row
  // is without one.
  void expectWholeNodes(const std::set<std::string>& acknowledged) {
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
  }
};

TEST_F(ManagedNodeDurability, EveryAcknowledgedDefineOutlivesAKillAndNoHalfMadeNodeRemains) {
  defineThroughKills([&] { manager_.reset(); },  // SIGKILL
                     [&] { startManager(); },
                     [&](const std::set<std::string>& acknowledged) {
                       expectWholeNodes(acknowledged);
                     });
}

// The same with the Noxel daemon killed: its node tables keep the entry of
// every define acknowledged, read before the manager could push them again
// (the manager is killed right after it, so nothing is written meanwhile).
TEST_F(ManagedNodeDurability, TheNoxelDaemonsTablesKeepEveryAcknowledgedDefineThroughAKill) {
  defineThroughKills(
      [&] {
        noxel_.kill();  // SIGKILL
        manager_.reset();
      },
      [&] { noxel_.start(); },
      [&](const std::set<std::string>& acknowledged) {
        std::set<std::string> entries;
        for (const std::string& entry : noxelEntries()) {
          std::string host = entry.substr(entry.find(' ') + 1);
          entries.insert(host.substr(0, host.find(' ')));
        }
        for (const std::string& host : acknowledged)
          EXPECT_TRUE(entries.count(host)) << host << " was acknowledged and its Noxel entry is gone";
        startManager();
        expectWholeNodes(acknowledged);
      });
}

}  // namespace
