// Inside the client interface: the management domain of a session of scope 4
// without a contact. Beside this node's daemon the session reaches each node
// of the local Noxel node table (the managed nodes a management server
// pushed there) over its own TCP session to that node's daemon. Requests on
// a class go to every node and their answers are merged; requests on a
// handle go to the node that made it; the events of every node come out of
// one queue for the session's dispatcher.
#ifndef QUELT_MC_DOMAIN_H
#define QUELT_MC_DOMAIN_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quelt/cu/clock.h"
#include "quelt/cu/values.h"
#include "quelt/link/message.h"
#include "quelt/mc/session.h"

namespace quelt_mc {

// How long a request to another node of the domain waits for its reply; a
// node that does not answer in that time is left out of the answer.
constexpr std::chrono::milliseconds kDomainReplyLimit{30000};

// How often (clock time) the node table is read again for nodes that are not
// members yet. A node that could not be reached is tried again after this
// delay, then after twice the last one, up to kLongestRetryDelay.
constexpr std::chrono::seconds kRejoinInterval{10};
constexpr std::chrono::seconds kLongestRetryDelay{320};

// How many sessions to other nodes are being started at once, at most: a
// table of thousands of nodes is worked through by this many threads.
constexpr size_t kMostStartsAtOnce = 32;

// How long (real time) a request that needs the whole domain waits for the
// nodes of the table read at the start to be tried once.
constexpr std::chrono::milliseconds kFirstJoinRoundLimit{30000};

// A node of the local node table: where to reach it.
struct DomainNode {
  std::string host_name;
  std::string contact;  // its first address, else its host name
  // Its host name and other names: what its host key may be trusted under.
  std::vector<std::string> names;
};

// One event of the domain and the member (0: this node) that sent it.
struct DomainEvent {
  size_t member = 0;
  quelt_link::Value message;
};

class Domain {
 public:
  // Makes the session's registrations that a member does not hold yet: on
  // the table reader's thread, with the membership held, for a node that
  // joins (before it is a member: the index it will have and its session)
  // and, at every reading of the table, for each member, so that one whose
  // manager was not there at first is given them once it is.
  using RegistrationHook = std::function<void(size_t member, Session& session)>;

  // Reads local's node table and returns; the nodes join in the background,
  // kMostStartsAtOnce started at once, each within kStartLimit. A node that
  // cannot be reached is left out and tried again later with a growing
  // delay. This node itself is never a member twice.
  static std::unique_ptr<Domain> open(Session& local, const std::string& program_name,
                                      RegistrationHook complete_registrations);
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  // Waits until every node of the table read at the start was tried once
  // (kFirstJoinRoundLimit at most), for a request that needs the whole domain.
  void awaitFirstJoinRound();
  // The same until the deadline, or until enough() holds (checked as members
  // join). Whether enough() held before the round was done.
  bool awaitFirstJoinRound(std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& enough);
  bool firstJoinRoundDone();

  // Member 0 is this node's session, then the other nodes in the order they
  // joined. Members are only ever added, so an index stays valid.
  size_t size();
  Session& member(size_t index);

  // Holds off joins while a registration is made or removed on every member,
  // so that a joining member gets each registration exactly once.
  std::unique_lock<std::mutex> holdMembership() { return std::unique_lock(membership_mutex_); }

  // The member that owns a handle: the one it came from, else the one whose
  // node made it, else this node. A handle of another node that is not a
  // member waits for the first join round.
  size_t ownerOf(const qz_resource_handle_t& handle);
  void rememberOwner(const qz_resource_handle_t& handle, size_t member);

  // The next event of any member. Waits up to the limit (nullopt: until one
  // comes or the domain stops). Nothing when the limit passed; throws
  // SessionError once this node's own connection dropped (MC_ECONNLOST) or
  // the session was ended (MC_ESESSION_ENDED). Another node whose
  // connection drops leaves the members (its requests fail, its handles are
  // forgotten) and is tried again like a node not reached yet; the events
  // of the others keep coming.
  std::optional<DomainEvent> nextEvent(std::optional<std::chrono::milliseconds> limit);

  // Ends every member's session; a waiting nextEvent throws
  // MC_ESESSION_ENDED. The table reader has stopped when it returns, which
  // may wait for a start to a new node under way (kStartLimit at most).
  void end();

 private:
  Domain() = default;
  // Under mutex_: starts a thread for each member that has none yet, which
  // moves its events into the queue.
  void startForwarding();
  void forward(Session& session, size_t index);
  // Under mutex_: whether the member's daemon is a member already.
  bool servesAlready(const Session& member) const;
  // Under mutex_: adds a reached node unless its daemon is a member already.
  void addMember(std::unique_ptr<Session> member, const std::string& host_name);
  // Under mutex_: another node's connection dropped; it is left out until
  // it is reached again.
  void dropMember(size_t index);
  // Under mutex_: the member whose node made the handle, if any.
  std::optional<size_t> memberOfNode(uint64_t node_id) const;
  // The table reader: first the nodes read at the start, then every
  // kRejoinInterval the nodes of the table that are not members and are due
  // are tried again, and the members' registrations completed.
  void watch(std::string program_name, std::vector<DomainNode> first_round);
  void joinNewNodes(const std::string& program_name);
  // Starts sessions to the nodes on at most kMostStartsAtOnce threads, each
  // one that answers joining as soon as it is reached.
  void joinAll(const std::vector<DomainNode>& nodes, const std::string& program_name);
  void join(const DomainNode& node, std::unique_ptr<Session> session);
  // Under mutex_: when a node that could not be reached is tried next.
  void delayRetry(const std::string& host_name);
  void completeRegistrations();

  // A node of the table that could not be reached: when it is tried again,
  // and the delay that led there.
  struct Retry {
    quelt_cu::TimePoint due;
    std::chrono::seconds delay{0};
  };

  std::string root_;  // the state root the session was opened under
  // Members 1.. are owned here; member 0 is the session's own.
  std::vector<Session*> members_;
  std::vector<std::unique_ptr<Session>> remote_;
  std::vector<uint64_t> node_ids_;              // 0 for a member that dropped
  std::vector<std::string> member_host_names_;  // the table entry of each member
  std::set<std::string> member_hosts_;          // table entries that are members
  std::map<std::string, Retry> retries_;        // table entries not reached yet
  bool first_round_done_ = false;
  RegistrationHook complete_registrations_;
  std::mutex membership_mutex_;
  std::thread watcher_;
  std::once_flag watcher_stopped_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>, size_t> owners_;
  std::deque<DomainEvent> events_;
  bool forwarding_ = false;
  size_t forwarded_ = 0;  // members whose forwarder runs
  bool ended_ = false;
  int stop_code_ = 0;
  std::string stop_reason_;
  std::vector<std::thread> forwarders_;
};

}  // namespace quelt_mc

#endif
