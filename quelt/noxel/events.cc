/*
 * Keeps registrations in one map by id, with two indexes that hold only ids, by client number and
 * by class name. Adding fills all three and each removal clears all three, so an id found in an
 * index has its entry in the main map. The message builders at the end turn a registration, or
 * just its id, into the message for a manager.
 */
#include "events.h"

namespace qznoxel {

using quelt_link::Value;

namespace {

// Takes an id out of an index, and the key with its last id.
template <typename Index, typename Key>
void eraseId(Index& index, const Key& key, uint64_t id) {
  auto found = index.find(key);
  if (found == index.end()) return;
  found->second.erase(id);
  // Dropping the emptied key keeps the index from growing with clients and classes that hold
  // nothing any more.
  if (found->second.empty()) index.erase(found);
}

}  // namespace

const Registration& EventRegistrations::add(const PeerPtr& client, const std::string& class_name,
                                            Value args) {
  // Ids start at 1 and are not reused, so a removed id does not later name another registration.
  uint64_t id = ++last_id_;
  Registration registration{id, client, client->number(), class_name, std::move(args)};
  by_client_[client->number()].insert(id);
  by_class_[class_name].insert(id);
  // The reference points into the map and stays valid until this registration is removed.
  return registrations_.emplace(id, std::move(registration)).first->second;
}

void EventRegistrations::unindex(const Registration& registration) {
  eraseId(by_client_, registration.client_number, registration.id);
  eraseId(by_class_, registration.class_name, registration.id);
}

std::optional<Registration> EventRegistrations::remove(uint64_t id, uint64_t client_number) {
  auto found = registrations_.find(id);
  if (found == registrations_.end() || found->second.client_number != client_number)
    return std::nullopt;
  // Moved out before the erase, because unindex still needs the client number and class name as
  // index keys.
  Registration registration = std::move(found->second);
  registrations_.erase(found);
  unindex(registration);
  return registration;
}

std::optional<std::string> EventRegistrations::classOf(uint64_t id) const {
  auto found = registrations_.find(id);
  if (found == registrations_.end()) return std::nullopt;
  return found->second.class_name;
}

size_t EventRegistrations::countOf(uint64_t client_number) const {
  auto ids = by_client_.find(client_number);
  return ids == by_client_.end() ? 0 : ids->second.size();
}

std::vector<Registration> EventRegistrations::removeClient(uint64_t client_number) {
  std::vector<Registration> removed;
  auto ids = by_client_.find(client_number);
  if (ids == by_client_.end()) return removed;
  // The set is taken out and its key erased first; otherwise unindex would erase from the set this
  // loop walks. In the loop only the class index is left to change.
  std::set<uint64_t> held = std::move(ids->second);
  by_client_.erase(ids);
  for (uint64_t id : held) {
    auto found = registrations_.find(id);
    if (found == registrations_.end()) continue;
    removed.push_back(std::move(found->second));
    registrations_.erase(found);
    unindex(removed.back());
  }
  return removed;
}

std::vector<Registration> EventRegistrations::ofClass(const std::string& class_name) const {
  std::vector<Registration> out;
  auto ids = by_class_.find(class_name);
  if (ids == by_class_.end()) return out;
  // These are copies in the order of registration, so the caller can use them after the entries
  // have gone.
  for (uint64_t id : ids->second) out.push_back(registrations_.at(id));
  return out;
}

PeerPtr EventRegistrations::clientOf(uint64_t id) const {
  auto found = registrations_.find(id);
  // Only a weak pointer is held: a registration does not keep its client alive.
  return found == registrations_.end() ? nullptr : found->second.client.lock();
}

Value registerMessage(uint64_t request_id, const Registration& registration) {
  Value message = quelt_link::newMessage("register");
  message["id"] = Value(request_id);
  message["reg"] = Value(registration.id);
  message["class"] = Value(registration.class_name);
  if (registration.args.isMap()) {
    for (const auto& [key, value] : registration.args.asMap()) {
      // The message's own fields are not the client's to set.
      if (key != "v" && key != "t" && key != "id" && key != "reg" && key != "class")
        message[key] = value;
    }
  }
  return message;
}

Value unregisterMessage(uint64_t registration) {
  Value message = quelt_link::newMessage("unregister");
  message["reg"] = Value(registration);
  return message;
}

}  // namespace qznoxel
