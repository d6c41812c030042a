#include "events.h"

namespace qznoxel {

using quelt_link::Value;

const Registration& EventRegistrations::add(const PeerPtr& client, const std::string& class_name,
                                            Value args) {
  uint64_t id = ++last_id_;
  Registration registration{id, client, client->number(), class_name, std::move(args)};
  ++count_by_client_[client->number()];
  return registrations_.emplace(id, std::move(registration)).first->second;
}

std::optional<Registration> EventRegistrations::remove(uint64_t id, uint64_t client_number) {
  auto found = registrations_.find(id);
  if (found == registrations_.end() || found->second.client_number != client_number)
    return std::nullopt;
  Registration registration = std::move(found->second);
  registrations_.erase(found);
  forgetOne(client_number);
  return registration;
}

void EventRegistrations::forgetOne(uint64_t client_number) {
  auto count = count_by_client_.find(client_number);
  if (count != count_by_client_.end() && --count->second == 0) count_by_client_.erase(count);
}

std::optional<std::string> EventRegistrations::classOf(uint64_t id) const {
  auto found = registrations_.find(id);
  if (found == registrations_.end()) return std::nullopt;
  return found->second.class_name;
}

size_t EventRegistrations::countOf(uint64_t client_number) const {
  auto count = count_by_client_.find(client_number);
  return count == count_by_client_.end() ? 0 : count->second;
}

std::vector<Registration> EventRegistrations::removeClient(uint64_t client_number) {
  std::vector<Registration> removed;
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (it->second.client_number == client_number) {
      removed.push_back(std::move(it->second));
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
  count_by_client_.erase(client_number);
  return removed;
}

std::vector<Registration> EventRegistrations::ofClass(const std::string& class_name) const {
  std::vector<Registration> out;
  for (const auto& [id, registration] : registrations_)
    if (registration.class_name == class_name) out.push_back(registration);
  return out;
}

PeerPtr EventRegistrations::clientOf(uint64_t id) const {
  auto found = registrations_.find(id);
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
