// The daemon's heartbeat: every Frequency seconds (stand-in clock) it sends
// one probe to each interface address of each node of its managed-node
// table, and answers the probes of other Noxel daemons, over one UDP socket
// at this node's address and Noxel port (heartbeat_wire.h).
//
// An address is up as soon as an answer to this period's probe arrives from
// it, signed by a host key the node is trusted under (the trusted host token
// stored for its host name, one of its names or the address; or this node's
// own key); it is down once Sensitivity probes in a row went unanswered. A
// node is up while any of its addresses is up and down once all are down.
// Only changes are reported, each once, as they happen: an address or node
// starts unknown and is first reported when it is first found up or down.
//
// One thread serves every node: probes go out in small bursts with the
// answers read between them, so a node that answers slowly or never costs
// nothing but its own missed probe.
#ifndef QUELT_NOXEL_HEARTBEAT_H
#define QUELT_NOXEL_HEARTBEAT_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quelt/cu/clock.h"
#include "quelt/cu/cluster.h"
#include "quelt/cu/unique_fd.h"
#include "quelt/di/node_table_backend.h"
#include "status_store.h"

namespace qznoxel {

struct HeartbeatChanges {
  InterfaceStatuses interfaces;                      // (address, status)
  std::vector<std::pair<uint64_t, uint32_t>> nodes;  // (node id, status)
  bool empty() const { return interfaces.empty() && nodes.empty(); }
};

class HeartbeatMonitor {
 public:
  struct Table {
    std::vector<quelt_di::ManagedNodeEntry> nodes;
    quelt_di::HeartbeatTuning tuning;
  };
  // read gives the managed-node table and the tuning as they stand; report
  // receives every change (on the heartbeat thread).
  HeartbeatMonitor(quelt_cu::NodeConfig config, std::function<Table()> read,
                   std::function<void(const HeartbeatChanges&)> report);
  ~HeartbeatMonitor();
  HeartbeatMonitor(const HeartbeatMonitor&) = delete;
  HeartbeatMonitor& operator=(const HeartbeatMonitor&) = delete;

  // Binds the socket; false with *failure set when it cannot.
  bool open(std::string* failure);
  // Starts its thread; false (traced) when the system refuses one.
  bool start();
  // The table or the tuning changed: read again now. A new tuning starts a
  // new period at once.
  void tableChanged();
  void stop();

 private:
  struct AddressState {
    uint64_t node_id = 0;
    uint32_t misses = 0;
    bool answered = false;  // in the current period
    std::optional<uint32_t> status;
    bool doubt_traced = false;  // an answer that proved nothing was traced
  };
  struct NodeState {
    std::vector<std::string> names;  // host name first
    std::vector<std::string> addresses;
    std::optional<uint32_t> status;
  };

  void run();
  // Takes the table in; true when the tuning changed.
  bool reload();
  void runPeriod();
  void sendProbes(const std::vector<std::string>& targets, uint64_t first_sequence,
                  const std::string& nonce, HeartbeatChanges& changes);
  // Reads and handles every datagram waiting; false when none was.
  bool drain(HeartbeatChanges& changes);
  void answerProbe(std::string_view datagram, const sockaddr_in& from);
  void takeAnswer(std::string_view datagram, const std::string& from, HeartbeatChanges& changes);
  bool believed(const NodeState& node, const std::string& address, const std::string& text,
                const std::string& signature);
  std::optional<std::string> trustedToken(const std::string& name);
  void setAddress(const std::string& address, AddressState& state, uint32_t status,
                  HeartbeatChanges& changes);
  void updateNode(uint64_t node_id, HeartbeatChanges& changes);
  void deliver(HeartbeatChanges& changes);
  // Real time until the clock reaches deadline, for poll.
  int pollTimeout(quelt_cu::TimePoint deadline) const;
  bool answerAllowed();

  const quelt_cu::NodeConfig config_;
  std::function<Table()> read_;
  std::function<void(const HeartbeatChanges&)> report_;
  quelt_cu::UniqueFd socket_;
  quelt_cu::UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> table_changed_{true};
  // The least time between two reloads of the table (far less than a
  // period), and the last one, on the process clock. A reload copies the
  // whole table, so the gap also grows to 50 times what the last reload
  // took: a large table under a burst of commits costs the heartbeat a
  // bounded share of its time, not all of it.
  static constexpr std::chrono::milliseconds kLeastReloadGap{100};
  static constexpr int kReloadGapPerReloadTime = 50;
  quelt_cu::TimePoint last_reload_;
  std::chrono::nanoseconds reload_gap_{kLeastReloadGap};

  quelt_di::HeartbeatTuning tuning_;
  std::map<std::string, AddressState> addresses_;
  std::map<uint64_t, NodeState> nodes_;
  // The probes of the current period: sequence - first_sequence_ indexes
  // probe_targets_; answers must carry the period's nonce.
  std::vector<std::string> probe_targets_;
  uint64_t first_sequence_ = 0;
  uint64_t period_count_ = 0;
  std::string nonce_;
  // Trusted host tokens read so far, dropped whenever the store's file
  // changes, so a period costs no file reads once the tokens are known.
  std::map<std::string, std::optional<std::string>> tokens_;
  std::optional<std::string> own_token_;
  struct FileStamp {
    long long inode = 0, size = -1, modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
  } trusted_stamp_;
  // Answers to others' probes: a budget per second, so a flood of probes
  // cannot keep the daemon signing.
  std::chrono::steady_clock::time_point answer_window_{};
  uint32_t answers_in_window_ = 0;
};

}  // namespace qznoxel

#endif
