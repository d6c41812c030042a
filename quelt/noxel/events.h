// Event registrations: which client asked for events of which class, with
// what selection, attributes and expression. Kept here rather than only in
// the manager, so they can be sent again when a manager (re)publishes the
// class. Not synchronised: the daemon calls it under its lock.
#ifndef QUELT_NOXEL_EVENTS_H
#define QUELT_NOXEL_EVENTS_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peer.h"
#include "quelt/link/message.h"

namespace qznoxel {

struct Registration {
  uint64_t id = 0;
  std::weak_ptr<Peer> client;
  uint64_t client_number = 0;
  std::string class_name;
  quelt_link::Value args;  // the reg_event arguments: selection, names, expr, rearm
};

class EventRegistrations {
 public:
  // Records a registration and gives its id.
  const Registration& add(const PeerPtr& client, const std::string& class_name,
                          quelt_link::Value args);
  // Takes a client's registration out; nothing when that client holds none
  // of that id.
  std::optional<Registration> remove(uint64_t id, uint64_t client_number);
  std::vector<Registration> removeClient(uint64_t client_number);
  std::vector<Registration> ofClass(const std::string& class_name) const;
  // The client a registration's events go to (nullptr when gone or unknown).
  PeerPtr clientOf(uint64_t id) const;
  // The class a registration is for; nothing when unknown.
  std::optional<std::string> classOf(uint64_t id) const;
  // How many registrations a client holds.
  size_t countOf(uint64_t client_number) const;

 private:
  // Takes a registration out of the indexes.
  void unindex(const Registration& registration);

  uint64_t last_id_ = 0;
  std::map<uint64_t, Registration> registrations_;
  // Ids by client and by class, so that a session's end or a manager's
  // publish touches only its own registrations.
  std::map<uint64_t, std::set<uint64_t>> by_client_;
  std::map<std::string, std::set<uint64_t>> by_class_;
};

// {"t":"register","id","reg","class", and the registration's arguments}.
quelt_link::Value registerMessage(uint64_t request_id, const Registration& registration);
// {"t":"unregister","reg"}.
quelt_link::Value unregisterMessage(uint64_t registration);

}  // namespace qznoxel

#endif
