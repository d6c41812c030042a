/*
 * Runs one session over many nodes, with this node's daemon as member 0. A watcher thread reads
 * the node table, starts sessions on several threads and joins those that answer; forwarder
 * threads move the members' events into one queue, which nextEvent empties. mutex_ guards the
 * shared state and changed_ announces its changes. Joins also hold the membership lock, which is
 * taken before mutex_. A dropped member keeps its index but loses its node id, and its node is
 * tried again later.
 */
#include "domain.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "quelt/cu/clock.h"
#include "quelt/cu/cluster.h"
#include "quelt/cu/root.h"
#include "quelt/mc/mc.h"

namespace quelt_mc {

namespace {

using quelt_link::Value;

// The nodes of this node's Noxel node table, without this node itself. An
// answer that cannot be read gives none: the session then serves this node
// alone, as on a node that is no management server.
std::vector<DomainNode> tableNodes(Session& local) {
  std::vector<DomainNode> nodes;
  // Without a readable config own stays empty and both tests for this node are off; its entry is
  // then caught in join by the daemon's node id.
  quelt_cu::NodeConfig own;
  try {
    own = quelt_cu::readNodeConfig();
  } catch (const quelt_cu::ClusterInfoError&) {
  }
  try {
    Value reply = local.request("", "di_get_mn", {});
    const Value* answers = reply.find("answers");
    if (!answers || !answers->isArray()) return nodes;
    for (const Value& answer : answers->asArray()) {
      const Value* code = answer.find("code");
      const Value* list = answer.find("nodes");
      if (!code || code->asInt() != 0 || !list || !list->isArray()) continue;
      for (const Value& item : list->asArray()) {
        DomainNode node;
        node.host_name = item.at("host").asString();
        node.names.push_back(node.host_name);
        if (const Value* names = item.find("names"); names && names->isArray())
          for (const Value& name : names->asArray()) node.names.push_back(name.asString());
        const auto& addresses = item.at("addrs").asArray();
        bool own_node = !own.node_name.empty() && node.host_name == own.node_name;
        for (const Value& address : addresses)
          if (!own.address.empty() && address.asString() == own.address) own_node = true;
        if (own_node) continue;
        node.contact = addresses.empty() ? node.host_name : addresses.front().asString();
        if (!node.contact.empty()) nodes.push_back(std::move(node));
      }
    }
  } catch (const SessionError&) {
    // All or nothing: nodes already read from a broken reply are dropped too.
    nodes.clear();
  } catch (const quelt_link::ProtocolError&) {
    nodes.clear();
  } catch (const std::out_of_range&) {
    nodes.clear();
  }
  return nodes;
}

std::unique_ptr<Session> openMember(const DomainNode& node, const std::string& program_name) {
  try {
    Contact contact;
    contact.host = node.contact;
    contact.key_names = node.names;
    auto session = Session::open(contact, program_name);
    session->setReplyLimit(kDomainReplyLimit);
    return session;
  } catch (const SessionError&) {
    return nullptr;  // not reachable now: left out of this session
  }
}

std::tuple<uint32_t, uint64_t, uint64_t, uint64_t> keyOf(const qz_resource_handle_t& handle) {
  return {handle.class_id, handle.node_id, handle.serial, handle.stamp};
}

}  // namespace

std::unique_ptr<Domain> Domain::open(Session& local, const std::string& program_name,
                                     RegistrationHook complete_registrations) {
  std::unique_ptr<Domain> domain(new Domain());
  domain->complete_registrations_ = std::move(complete_registrations);
  domain->root_ = quelt_cu::rootPrefix();
  // Member 0 must be in place before the watcher starts. Its empty host name keeps members_,
  // node_ids_ and member_host_names_ on the same index; remote_ holds just the owned sessions, so
  // its positions differ.
  domain->members_.push_back(&local);
  domain->node_ids_.push_back(local.welcome().node_id);
  domain->member_host_names_.emplace_back();
  domain->watcher_ = std::thread(&Domain::watch, domain.get(), program_name, tableNodes(local));
  return domain;
}

Domain::~Domain() {
  // After end() the watcher is gone and ended_ stops startForwarding, so forwarders_ no longer
  // grows and can be walked without the lock.
  end();
  for (std::thread& thread : forwarders_)
    if (thread.joinable()) thread.join();
}

size_t Domain::size() {
  std::lock_guard lock(mutex_);
  return members_.size();
}

Session& Domain::member(size_t index) {
  std::lock_guard lock(mutex_);
  // The reference stays good after the lock is released: remote_ keeps each session until the
  // domain goes, even when its member drops.
  return *members_.at(index);
}

bool Domain::servesAlready(const Session& member) const {
  // 0 marks a dropped member and so must not match; a node that dropped can thus join again, under
  // a new index.
  const uint64_t node_id = member.welcome().node_id;
  return node_id != 0 && std::find(node_ids_.begin(), node_ids_.end(), node_id) != node_ids_.end();
}

void Domain::addMember(std::unique_ptr<Session> member, const std::string& host_name) {
  // The same daemon under two entries (or this node's own) serves once.
  if (servesAlready(*member)) {
    member->end();
    return;
  }
  members_.push_back(member.get());
  node_ids_.push_back(member->welcome().node_id);
  member_host_names_.push_back(host_name);
  remote_.push_back(std::move(member));
}

void Domain::dropMember(size_t index) {
  node_ids_.at(index) = 0;
  for (auto it = owners_.begin(); it != owners_.end();)
    it = it->second == index ? owners_.erase(it) : std::next(it);
  member_hosts_.erase(member_host_names_.at(index));
  delayRetry(member_host_names_.at(index));
}

void Domain::awaitFirstJoinRound() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kFirstJoinRoundLimit, [this] { return first_round_done_ || ended_; });
}

bool Domain::awaitFirstJoinRound(std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& enough) {
  std::unique_lock lock(mutex_);
  bool held = false;
  changed_.wait_until(lock, deadline, [&] {
    // enough runs with mutex_ held, possibly many times, so it must not call size(), member() or
    // anything else that locks it.
    held = enough();
    return held || first_round_done_ || ended_;
  });
  return held;
}

bool Domain::firstJoinRoundDone() {
  std::lock_guard lock(mutex_);
  return first_round_done_;
}

void Domain::watch(std::string program_name, std::vector<DomainNode> first_round) {
  quelt_cu::ThreadRoot root(root_);
  joinAll(first_round, program_name);
  const quelt_cu::Clock& clock = quelt_cu::processClock();
  std::unique_lock lock(mutex_);
  first_round_done_ = true;
  changed_.notify_all();
  for (;;) {
    const quelt_cu::TimePoint due = clock.now() + kRejoinInterval;
    while (!ended_ && clock.now() < due) clock.waitUntil(changed_, lock, due);
    if (ended_) return;
    // The steps below take the membership lock and then mutex_; keeping mutex_ here would
    // deadlock.
    lock.unlock();
    completeRegistrations();
    joinNewNodes(program_name);
    lock.lock();
  }
}

void Domain::joinNewNodes(const std::string& program_name) {
  const quelt_cu::TimePoint now = quelt_cu::processClock().now();
  std::vector<DomainNode> due;
  {
    // Read without mutex_: new members come only from joinAll's threads, which this same thread
    // starts and waits for.
    std::vector<DomainNode> table = tableNodes(*members_.front());
    std::lock_guard lock(mutex_);
    for (DomainNode& node : table) {
      if (member_hosts_.count(node.host_name)) continue;
      auto retry = retries_.find(node.host_name);
      if (retry == retries_.end() || retry->second.due <= now) due.push_back(std::move(node));
    }
  }
  joinAll(due, program_name);
}

void Domain::joinAll(const std::vector<DomainNode>& nodes, const std::string& program_name) {
  // Each thread takes the next free position, so 100 nodes are shared by 32 threads and a slow
  // node holds up just one of them.
  std::atomic<size_t> next{0};
  auto work = [&] {
    quelt_cu::ThreadRoot root(root_);
    for (size_t i = next++; i < nodes.size(); i = next++) {
      {
        std::lock_guard lock(mutex_);
        if (ended_) return;
      }
      if (std::unique_ptr<Session> session = openMember(nodes[i], program_name)) {
        join(nodes[i], std::move(session));
      } else {
        std::lock_guard lock(mutex_);
        delayRetry(nodes[i].host_name);
      }
    }
  };
  // Declared last so that it is destroyed first: the jthreads are joined while next and work still
  // exist.
  std::vector<std::jthread> starters;
  for (size_t i = 0; i < std::min(kMostStartsAtOnce, nodes.size()); ++i)
    starters.emplace_back(work);
}

void Domain::join(const DomainNode& node, std::unique_ptr<Session> session) {
  auto membership = holdMembership();
  size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // Noted even when the daemon is served already; otherwise a second table entry for it would be
    // tried at later readings.
    member_hosts_.insert(node.host_name);
    retries_.erase(node.host_name);
    if (ended_ || servesAlready(*session)) {
      session->end();
      return;
    }
    index = members_.size();  // members are added with the membership held only
  }
  // Its registrations are made before requests or events can reach it.
  if (complete_registrations_) complete_registrations_(index, *session);
  // Taken after the hook, so that the hook may itself call size() or member(). The membership lock
  // has kept index right in between.
  std::lock_guard lock(mutex_);
  addMember(std::move(session), node.host_name);
  startForwarding();
  changed_.notify_all();  // a registration may wait for a member to take it
}

void Domain::delayRetry(const std::string& host_name) {
  // A new entry has delay 0, so the waits run 10, 20, 40, 80, 160 and 320 seconds and stay at 320.
  // join erases the entry, and a later drop begins at 10 again.
  Retry& retry = retries_[host_name];
  retry.delay = retry.delay.count() == 0 ? std::chrono::seconds(kRejoinInterval)
                                         : std::min(retry.delay * 2, kLongestRetryDelay);
  retry.due = quelt_cu::processClock().now() + retry.delay;
}

void Domain::completeRegistrations() {
  if (!complete_registrations_) return;
  auto membership = holdMembership();
  for (size_t index = 0; index < size(); ++index) {
    Session* session = nullptr;
    {
      std::lock_guard lock(mutex_);
      // A member that dropped is left alone: it takes its registrations
      // again when it joins again.
      if (index == 0 || node_ids_[index] != 0) session = members_[index];
    }
    if (session && !session->ended()) complete_registrations_(index, *session);
  }
}

std::optional<size_t> Domain::memberOfNode(uint64_t node_id) const {
  for (size_t i = 1; i < node_ids_.size(); ++i)
    if (node_ids_[i] != 0 && node_ids_[i] == node_id) return i;
  return std::nullopt;
}

size_t Domain::ownerOf(const qz_resource_handle_t& handle) {
  std::unique_lock lock(mutex_);
  auto it = owners_.find(keyOf(handle));
  if (it != owners_.end()) return it->second;
  const bool another_node = handle.node_id != 0 && handle.node_id != node_ids_.front();
  std::optional<size_t> owner = memberOfNode(handle.node_id);
  // Say this node's id is 3 and the handle's is 7. If 7 has not joined, the wait releases mutex_
  // so that joins can go on, then looks once more; a node still unknown falls to member 0. Ids 3
  // and 0 give member 0 without waiting.
  if (!owner && another_node && !first_round_done_) {
    changed_.wait_for(lock, kFirstJoinRoundLimit, [this] { return first_round_done_ || ended_; });
    owner = memberOfNode(handle.node_id);
  }
  return owner.value_or(0);
}

void Domain::rememberOwner(const qz_resource_handle_t& handle, size_t member) {
  std::lock_guard lock(mutex_);
  owners_[keyOf(handle)] = member;
}

void Domain::startForwarding() {
  // Under mutex_; once the dispatcher asked for events, every member that
  // joins gets its forwarder too.
  if (!forwarding_ || ended_) return;
  // forwarded_ is both the count of forwarders and the next index to serve, so repeated calls
  // start one per member. Pointer and index are copied into the thread because forwarded_ moves
  // on.
  for (; forwarded_ < members_.size(); ++forwarded_)
    forwarders_.emplace_back(
        [this, member = members_[forwarded_], index = forwarded_] { forward(*member, index); });
}

void Domain::forward(Session& session, size_t index) {
  for (;;) {
    std::optional<Value> message;
    try {
      message = session.nextEvent(std::nullopt);
    } catch (const SessionError& e) {
      std::lock_guard lock(mutex_);
      if (index != 0 && !ended_) {
        dropMember(index);
        return;
      }
      // Reached for this node's session, or for another one after end(). A session that ended
      // without the domain being ended is reported as a lost connection.
      if (stop_code_ == 0 && !ended_) {
        stop_code_ = e.code() == MC_ESESSION_ENDED ? MC_ECONNLOST : e.code();
        stop_reason_ = e.what();
      }
      changed_.notify_all();
      return;
    }
    if (!message) continue;
    std::lock_guard lock(mutex_);
    events_.push_back(DomainEvent{index, std::move(*message)});
    changed_.notify_all();
  }
}

std::optional<DomainEvent> Domain::nextEvent(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  forwarding_ = true;
  startForwarding();
  auto ready = [&] { return !events_.empty() || stop_code_ != 0 || ended_; };
  if (limit)
    changed_.wait_for(lock, *limit, ready);
  else
    changed_.wait(lock, ready);
  // The order of these checks matters: after end() queued events are not handed out, while after a
  // lost connection two queued events still come out in two calls and the third throws.
  if (ended_) throw SessionError(MC_ESESSION_ENDED, "the session was ended");
  // What arrived before a member's connection dropped is handed out first.
  if (!events_.empty()) {
    DomainEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  if (stop_code_ != 0) throw SessionError(stop_code_, stop_reason_);
  return std::nullopt;
}

// Must not be called from the registration hook or while holdMembership() is held: it waits for
// the watcher, which may itself be waiting for either.
void Domain::end() {
  std::vector<Session*> members;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
    members = members_;
  }
  for (Session* member : members) member->end();
  // A join under way ends its new member itself once it sees ended_.
  std::call_once(watcher_stopped_, [this] {
    // A std::thread can be joined once only; a second caller of end() waits in call_once until
    // this is done.
    if (watcher_.joinable()) watcher_.join();
  });
}

}  // namespace quelt_mc
