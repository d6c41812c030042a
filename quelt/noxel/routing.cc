/*
 * Keeps two tables: which connected manager serves each class, and which requests wait for a
 * manager's answer. Publishing replaces a manager's whole set of classes, and removing the manager
 * drops the routes it still has. A request gets its id when it is added and leaves by that id, or
 * together with the others of its manager or client. A count per client is kept in step with the
 * waiting requests. None of these functions takes a lock, so callers must keep their calls from
 * overlapping.
 */
#include "routing.h"

#include <algorithm>
#include <set>

namespace qznoxel {

void ClassRoutes::addManager(const PeerPtr& manager) {
  managers_[manager->number()] = manager;
}

std::vector<std::string> ClassRoutes::removeManager(const Peer& manager) {
  managers_.erase(manager.number());
  std::vector<std::string> dropped;
  for (auto it = routes_.begin(); it != routes_.end();) {
    // Compared by number, not name, so a newer connection under the same name keeps its routes.
    if (it->second.manager->number() == manager.number()) {
      dropped.push_back(it->first);
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

PublishOutcome ClassRoutes::publish(const PeerPtr& manager, const std::vector<std::string>& classes,
                                    const quelt_link::Map& definitions) {
  PublishOutcome outcome;
  // The set drops duplicates, so a class listed twice is handled and reported once.
  std::set<std::string> wanted(classes.begin(), classes.end());
  // With A and B routed to this manager, publishing B and C removes A, updates B and adds C; an
  // empty list removes all its classes.
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second.manager->number() == manager->number() && !wanted.count(it->first)) {
      outcome.removed.push_back(it->first);
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& name : wanted) {
    auto definition = definitions.find(name);
    quelt_link::Value published =
        definition == definitions.end() ? quelt_link::Value() : definition->second;
    auto found = routes_.find(name);
    if (found == routes_.end()) {
      routes_.emplace(name, Route{manager, std::move(published)});
      outcome.added.push_back(name);
    } else if (found->second.manager->number() == manager->number()) {
      found->second.definition = std::move(published);
    } else if (found->second.manager->name() == manager->name() &&
               found->second.manager->hungUp()) {
      // A restarted resource manager whose earlier connection is gone but
      // not yet seen to drop: the new connection serves the class from now
      // on. While the earlier one is connected, the class stays with it.
      found->second = Route{manager, std::move(published)};
      // Reported as added because it is new to this connection; removing the earlier manager later
      // no longer touches it.
      outcome.added.push_back(name);
    } else {
      outcome.refused.push_back(name);
    }
  }
  return outcome;
}

PeerPtr ClassRoutes::publisherOf(const std::string& class_name) const {
  auto found = routes_.find(class_name);
  return found == routes_.end() ? nullptr : found->second.manager;
}

quelt_link::Value ClassRoutes::definitionOf(const std::string& class_name) const {
  auto found = routes_.find(class_name);
  return found == routes_.end() ? quelt_link::Value() : found->second.definition;
}

std::vector<std::pair<std::string, std::string>> ClassRoutes::classes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, route] : routes_) out.emplace_back(name, route.manager->name());
  return out;
}

PeerPtr ClassRoutes::managerNamed(const std::string& name) const {
  PeerPtr latest;
  // Runs to the end on purpose: among managers sharing a name, the last in table order wins.
  for (const auto& [number, manager] : managers_)
    if (manager->name() == name) latest = manager;
  return latest;
}

std::vector<PeerPtr> ClassRoutes::managers() const {
  std::vector<PeerPtr> out;
  for (const auto& [number, manager] : managers_) out.push_back(manager);
  return out;
}

PendingRequests::Slot PendingRequests::makeSlot(PendingRequest request) {
  // The throwaway table allocates the entry's node, so a caller can do that ahead of add, which
  // then only links it in. Key 0 is a placeholder until add sets the id.
  Table single;
  single.emplace(0, std::move(request));
  return single.extract(single.begin());
}

uint64_t PendingRequests::add(PendingRequest request) {
  return add(makeSlot(std::move(request)));
}

void PendingRequests::count(const PendingRequest& request, int change) {
  // Resends are not charged to a client; forgetClient makes the same exception, and the two must
  // agree.
  if (request.kind == PendingRequest::Kind::kResend) return;
  size_t& held = count_by_client_[request.client_number];
  // Adding -1 to the unsigned count wraps to the right result, 3 to 2, as long as each removal
  // matches an earlier add.
  held += change;
  if (held == 0) count_by_client_.erase(request.client_number);
}

uint64_t PendingRequests::add(Slot slot) {
  uint64_t id = ++last_id_;
  slot.key() = id;
  count(slot.mapped(), +1);
  // Ids only grow, so the new entry goes last: hinting the end spares the
  // walk down the tree, which costs a cache miss per level under the lock.
  pending_.insert(pending_.end(), std::move(slot));
  return id;
}

std::optional<PendingRequest> PendingRequests::take(uint64_t manager, uint64_t id) {
  Slot slot = takeSlot(manager, id);
  if (slot.empty()) return std::nullopt;
  return std::move(slot.mapped());
}

PendingRequests::Slot PendingRequests::takeSlot(uint64_t manager, uint64_t id,
                                                std::optional<PendingRequest::Kind> only) {
  // Managers mostly answer in the order they were asked: the oldest
  // request, first in the table, is looked at before the tree is walked.
  auto found =
      !pending_.empty() && pending_.begin()->first == id ? pending_.begin() : pending_.find(id);
  // An id held by another manager is treated like an unknown one, and the entry stays.
  if (found == pending_.end() || found->second.manager != manager) return Slot();
  if (only && found->second.kind != *only) return Slot();
  // Counted first, because extract invalidates the iterator.
  count(found->second, -1);
  return pending_.extract(found);
}

std::vector<PendingRequest> PendingRequests::takeAllOn(uint64_t manager) {
  std::vector<PendingRequest> taken;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.manager == manager) {
      // Must precede the move, since count reads the request.
      count(it->second, -1);
      taken.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void PendingRequests::forgetClient(uint64_t client_number) {
  // An answer that comes later for an erased request finds no entry, and takeSlot returns an empty
  // slot.
  std::erase_if(pending_, [&](const auto& item) {
    return item.second.kind != PendingRequest::Kind::kResend &&
           item.second.client_number == client_number;
  });
  count_by_client_.erase(client_number);
}

size_t PendingRequests::countFor(uint64_t client_number) const {
  auto found = count_by_client_.find(client_number);
  return found == count_by_client_.end() ? 0 : found->second;
}

}  // namespace qznoxel
