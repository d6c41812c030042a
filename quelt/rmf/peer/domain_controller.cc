/*
 * Keeps a current view of the peer domain's membership file and reports changes to it. The
 * controller loads and checks the first view, then the node table's own thread polls the file.
 * mutex_ guards the view and notify_mutex_ the subscribers. Callbacks run on the watcher thread
 * with notify_mutex_ held, so they may read the table but would deadlock if they registered or
 * unregistered.
 */
#include "domain_controller.h"

#include <algorithm>
#include <chrono>

#include "quelt/cu/cluster.h"
#include "quelt/cu/root.h"

namespace quelt_rmf_peer {

namespace {

// How often the watcher looks at the membership file.
constexpr std::chrono::milliseconds kWatchInterval{50};

// Both lists must be in ascending order for set_difference. From {1, 2, 4} and ids {2, 3} it gives
// {1, 4}.
std::vector<uint64_t> missingFrom(const std::vector<uint64_t>& from,
                                  const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> missing;
  std::set_difference(from.begin(), from.end(), ids.begin(), ids.end(),
                      std::back_inserter(missing));
  return missing;
}

}  // namespace

DomainNodeTable::DomainNodeTable(DomainMembership initial)
    : membership_(std::move(initial)),
      last_text_(membershipText(membership_)),
      root_prefix_(quelt_cu::rootPrefix()) {
  // Started in the body, once the view and the root prefix it uses are set.
  watcher_ = std::thread([this] {
    quelt_cu::ThreadRoot root(root_prefix_);
    watch();
  });
}

DomainNodeTable::~DomainNodeTable() {
  {
    // Setting the flag under the mutex keeps the watcher from missing the wake-up between its test
    // and its sleep. The join then waits out a running reread.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  watcher_.join();
}

int DomainNodeTable::regNodeTableChanges(quelt_rmf2v::RMNodeTableNotify* notify) {
  std::lock_guard<std::mutex> guard(notify_mutex_);
  // Null and duplicates are ignored, yet the call still returns 0.
  if (notify && std::find(observers_.begin(), observers_.end(), notify) == observers_.end())
    observers_.push_back(notify);
  return 0;
}

int DomainNodeTable::unregNodeTableChanges(quelt_rmf2v::RMNodeTableNotify* notify) {
  // reread holds this mutex while it notifies, so once this returns the observer gets no further
  // calls.
  std::lock_guard<std::mutex> guard(notify_mutex_);
  auto it = std::find(observers_.begin(), observers_.end(), notify);
  if (it == observers_.end()) return -1;
  observers_.erase(it);
  return 0;
}

std::vector<quelt_rmf2v::RMNodeEntry> DomainNodeTable::getNodes() {
  std::lock_guard<std::mutex> guard(mutex_);
  return membership_.nodes;
}

std::vector<uint64_t> DomainNodeTable::getOnlineNodeIds() {
  std::lock_guard<std::mutex> guard(mutex_);
  return membership_.onlineNodeIds();
}

DomainMembership DomainNodeTable::membership() {
  std::lock_guard<std::mutex> guard(mutex_);
  return membership_;
}

int DomainNodeTable::addListener(Listener listener) {
  std::lock_guard<std::mutex> guard(notify_mutex_);
  listeners_.emplace_back(next_listener_, std::move(listener));
  // Ids count upwards and are not reused after a removal.
  return next_listener_++;
}

void DomainNodeTable::removeListener(int id) {
  std::lock_guard<std::mutex> guard(notify_mutex_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [id](const auto& entry) { return entry.first == id; }),
                   listeners_.end());
}

void DomainNodeTable::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // True only once stopping_ is set; a timeout gives false and leads to another reread.
  while (!stop_requested_.wait_for(lock, kWatchInterval, [this] { return stopping_; })) {
    // reread takes mutex_ itself and must be able to call back without it.
    lock.unlock();
    reread();
    lock.lock();
  }
}

void DomainNodeTable::reread() {
  std::optional<DomainMembership> now;
  try {
    now = readMembership();
  } catch (const MembershipError&) {
    return;  // a file being replaced by hand: the last good view stays
  }
  if (!now) now = DomainMembership{};  // the node left the domain: nobody online
  const std::string text = membershipText(*now);
  std::vector<uint64_t> before;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Comparing the text means that a file rewritten with the same membership notifies nobody.
    if (text == last_text_) return;
    last_text_ = text;
    before = membership_.onlineNodeIds();
    membership_ = *now;
  }
  const std::vector<uint64_t> after = now->onlineNodeIds();
  // With {1, 2, 3} online before and {2, 3, 4} after, added is {4} and removed is {1}.
  const std::vector<uint64_t> added = missingFrom(after, before);
  const std::vector<uint64_t> removed = missingFrom(before, after);
  std::lock_guard<std::mutex> guard(notify_mutex_);
  // Listeners hear of any change in the text, observers only when the set of online nodes differs.
  for (auto& [id, listener] : listeners_) listener(*now);
  for (quelt_rmf2v::RMNodeTableNotify* observer : observers_) {
    if (!added.empty()) observer->nodesAdded(added.data(), static_cast<uint32_t>(added.size()));
    if (!removed.empty())
      observer->nodesRemoved(removed.data(), static_cast<uint32_t>(removed.size()));
  }
}

// Runs before the node table is constructed, so a wrong or missing domain throws without a watcher
// thread having been started.
DomainMembership DomainController::load(const std::string& cluster_name) {
  if (cluster_name.empty() || cluster_name == quelt_cu::kNoPeerDomain)
    throw MembershipError("this node is in no peer domain");
  std::optional<DomainMembership> membership = readMembership();
  if (!membership) throw MembershipError("no membership file for domain " + cluster_name);
  if (membership->name != cluster_name)
    throw MembershipError("membership file is of domain " + membership->name + ", not " +
                          cluster_name);
  return *membership;
}

DomainController::DomainController(const std::string& cluster_name)
    : name_(cluster_name), table_(load(cluster_name)) {}

}  // namespace quelt_rmf_peer
