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

#include "quelt/cu/values.h"
#include "quelt/link/message.h"
#include "quelt/mc/session.h"

namespace quelt_mc {

// How long a request to another node of the domain waits for its reply; a
// node that does not answer in that time is left out of the answer.
constexpr std::chrono::milliseconds kDomainReplyLimit{30000};

// How often (clock time) the node table is read again for nodes that are not
// members yet.
constexpr std::chrono::seconds kRejoinInterval{10};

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

  // The nodes of local's node table, each reached in parallel within
  // kStartLimit; a node that cannot be reached in that time is left out
  // until a later reading of the table reaches it. This node itself is never
  // a member twice.
  static std::unique_ptr<Domain> open(Session& local, const std::string& program_name,
                                      RegistrationHook complete_registrations);
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  // Member 0 is this node's session, then the other nodes in the order they
  // joined. Members are only ever added, so an index stays valid.
  size_t size();
  Session& member(size_t index);

  // Holds off joins while a registration is made or removed on every member,
  // so that a joining member gets each registration exactly once.
  std::unique_lock<std::mutex> holdMembership() { return std::unique_lock(membership_mutex_); }

  // The member that owns a handle: the one it came from, else the one whose
  // node made it, else this node.
  size_t ownerOf(const qz_resource_handle_t& handle);
  void rememberOwner(const qz_resource_handle_t& handle, size_t member);

  // The next event of any member. Waits up to the limit (nullopt: until one
  // comes or the domain stops). Nothing when the limit passed; throws
  // SessionError once a member's connection dropped (MC_ECONNLOST) or the
  // session was ended (MC_ESESSION_ENDED).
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
  void addMember(std::unique_ptr<Session> member);
  // The table reader: every kRejoinInterval, the nodes of the table that are
  // not members are tried again, and the members' registrations completed.
  void watch(std::string program_name);
  void joinNewNodes(const std::string& program_name);
  void completeRegistrations();

  // Members 1.. are owned here; member 0 is the session's own.
  std::vector<Session*> members_;
  std::vector<std::unique_ptr<Session>> remote_;
  std::vector<uint64_t> node_ids_;
  std::set<std::string> member_hosts_;  // table entries that are members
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
