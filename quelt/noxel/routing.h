// Where client requests go: the resource managers connected, the classes each
// publishes with their definitions, and the requests forwarded to a manager
// and not yet answered (with the id mapping both ways). Not synchronised: the
// daemon calls it under its lock.
#ifndef QUELT_NOXEL_ROUTING_H
#define QUELT_NOXEL_ROUTING_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "peer.h"
#include "quelt/link/message.h"

namespace qznoxel {

struct PublishOutcome {
  std::vector<std::string> added;    // newly routed to this manager
  std::vector<std::string> refused;  // published by another connected manager
  std::vector<std::string> removed;  // no longer in this manager's list
};

class ClassRoutes {
 public:
  void addManager(const PeerPtr& manager);
  // Forgets a manager and unpublishes its classes; gives those classes.
  std::vector<std::string> removeManager(const Peer& manager);
  // Replaces the manager's class list and its definitions. A class held by
  // another manager is refused, unless that manager has the same name and
  // its connection is gone (an earlier instance not yet seen to drop): the
  // new one takes the class over.
  PublishOutcome publish(const PeerPtr& manager, const std::vector<std::string>& classes,
                         const quelt_link::Map& definitions);

  PeerPtr publisherOf(const std::string& class_name) const;
  // The definition a class was published with; nil when it came without one.
  quelt_link::Value definitionOf(const std::string& class_name) const;
  // (class, manager name) in class order.
  std::vector<std::pair<std::string, std::string>> classes() const;
  // The latest connected manager of that name.
  PeerPtr managerNamed(const std::string& name) const;
  std::vector<PeerPtr> managers() const;

 private:
  struct Route {
    PeerPtr manager;
    quelt_link::Value definition;
  };
  std::map<std::string, Route> routes_;
  std::map<uint64_t, PeerPtr> managers_;  // by peer number, in connection order
};

// A request the daemon sent to a manager and waits on.
struct PendingRequest {
  enum class Kind {
    kClientRequest,  // a client's request, answered to the client with its own id
    kRegistration,   // a client's reg_event, answered "registered" or the error
    kResend,         // a registration sent again on a publish; nobody waits
  };
  Kind kind = Kind::kClientRequest;
  uint64_t manager = 0;  // peer number
  std::string class_name;
  std::weak_ptr<Peer> client;
  uint64_t client_number = 0;
  uint64_t client_id = 0;
  uint64_t registration = 0;
};

class PendingRequests {
  using Table = std::map<uint64_t, PendingRequest>;

 public:
  // A request in the table's own storage, made and freed outside the
  // daemon's lock so that only the table's links are changed under it.
  using Slot = Table::node_type;
  static Slot makeSlot(PendingRequest request);

  // Records a request and gives the id it is sent to the manager with.
  uint64_t add(PendingRequest request);
  uint64_t add(Slot slot);
  // The request that manager's reply of that id answers, taken out.
  std::optional<PendingRequest> take(uint64_t manager, uint64_t id);
  // The same in its slot (empty when none, or when it is not of kind only).
  Slot takeSlot(uint64_t manager, uint64_t id,
                std::optional<PendingRequest::Kind> only = std::nullopt);
  // Every request waiting on a manager, taken out.
  std::vector<PendingRequest> takeAllOn(uint64_t manager);
  // Forgets what a client waits for (its answers would go nowhere).
  void forgetClient(uint64_t client_number);
  // True when a client waits for an answer.
  bool waitsFor(uint64_t client_number) const { return countFor(client_number) > 0; }
  // How many answers a client waits for.
  size_t countFor(uint64_t client_number) const;

 private:
  uint64_t last_id_ = 0;
  // Keeps count_by_client_ in step with a request added (+1) or taken (-1).
  void count(const PendingRequest& request, int change);

  Table pending_;
  std::unordered_map<uint64_t, size_t> count_by_client_;
};

}  // namespace qznoxel

#endif
