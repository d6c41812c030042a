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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// One event of the domain and the member (0: this node) that sent it.
struct DomainEvent {
  size_t member = 0;
  quelt_link::Value message;
};

class Domain {
 public:
  // The nodes of local's node table, each reached in parallel within
  // kStartLimit; a node that cannot be reached in that time is skipped. This
  // node itself is never a member twice. Nothing (nullptr) when no other
  // node is reached.
  static std::unique_ptr<Domain> open(Session& local, const std::string& program_name);
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  // Member 0 is this node's session, then the other nodes in table order.
  size_t size() const { return members_.size(); }
  Session& member(size_t index) { return *members_.at(index); }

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
  // MC_ESESSION_ENDED.
  void end();

 private:
  Domain() = default;
  // Starts a thread per member that moves its events into the queue.
  void startForwarding();
  void forward(size_t index);

  // Members 1.. are owned here; member 0 is the session's own.
  std::vector<Session*> members_;
  std::vector<std::unique_ptr<Session>> remote_;
  std::vector<uint64_t> node_ids_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>, size_t> owners_;
  std::deque<DomainEvent> events_;
  bool forwarding_ = false;
  bool ended_ = false;
  int stop_code_ = 0;
  std::string stop_reason_;
  std::vector<std::thread> forwarders_;
};

}  // namespace quelt_mc

#endif
