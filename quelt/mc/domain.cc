#include "domain.h"

#include <future>
#include <set>

#include "quelt/cu/cluster.h"
#include "quelt/mc/mc.h"

namespace quelt_mc {

namespace {

using quelt_link::Value;

// A node of the local node table: where to reach it.
struct TableNode {
  std::string host_name;
  std::string contact;  // its first address, else its host name
};

// The nodes of this node's Noxel node table, without this node itself. An
// answer that cannot be read gives none: the session then serves this node
// alone, as on a node that is no management server.
std::vector<TableNode> tableNodes(Session& local) {
  std::vector<TableNode> nodes;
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
        TableNode node;
        node.host_name = item.at("host").asString();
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
    nodes.clear();
  } catch (const quelt_link::ProtocolError&) {
    nodes.clear();
  } catch (const std::out_of_range&) {
    nodes.clear();
  }
  return nodes;
}

std::unique_ptr<Session> openMember(const TableNode& node, const std::string& program_name) {
  try {
    auto session = Session::open(Contact{node.contact, 0, false}, program_name);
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

std::unique_ptr<Domain> Domain::open(Session& local, const std::string& program_name) {
  std::vector<TableNode> nodes = tableNodes(local);
  if (nodes.empty()) return nullptr;
  // Every start is bounded by kStartLimit, and they run side by side.
  std::vector<std::future<std::unique_ptr<Session>>> starts;
  for (const TableNode& node : nodes)
    starts.push_back(std::async(std::launch::async, openMember, node, program_name));
  std::unique_ptr<Domain> domain(new Domain());
  domain->members_.push_back(&local);
  domain->node_ids_.push_back(local.welcome().node_id);
  std::set<uint64_t> reached{local.welcome().node_id};
  for (auto& start : starts) {
    std::unique_ptr<Session> member = start.get();
    if (!member) continue;
    // The same daemon under two entries (or this node's own) serves once.
    if (member->welcome().node_id != 0 && !reached.insert(member->welcome().node_id).second)
      continue;
    domain->members_.push_back(member.get());
    domain->node_ids_.push_back(member->welcome().node_id);
    domain->remote_.push_back(std::move(member));
  }
  if (domain->remote_.empty()) return nullptr;
  return domain;
}

Domain::~Domain() {
  end();
  for (std::thread& thread : forwarders_)
    if (thread.joinable()) thread.join();
}

size_t Domain::ownerOf(const qz_resource_handle_t& handle) {
  {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(keyOf(handle));
    if (it != owners_.end()) return it->second;
  }
  for (size_t i = 1; i < node_ids_.size(); ++i)
    if (node_ids_[i] != 0 && node_ids_[i] == handle.node_id) return i;
  return 0;
}

void Domain::rememberOwner(const qz_resource_handle_t& handle, size_t member) {
  std::lock_guard lock(mutex_);
  owners_[keyOf(handle)] = member;
}

void Domain::startForwarding() {
  // Under mutex_.
  if (forwarding_ || ended_) return;
  forwarding_ = true;
  for (size_t i = 0; i < members_.size(); ++i) forwarders_.emplace_back([this, i] { forward(i); });
}

void Domain::forward(size_t index) {
  Session& session = *members_[index];
  for (;;) {
    std::optional<Value> message;
    try {
      message = session.nextEvent(std::nullopt);
    } catch (const SessionError& e) {
      std::lock_guard lock(mutex_);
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
  startForwarding();
  auto ready = [&] { return !events_.empty() || stop_code_ != 0 || ended_; };
  if (limit)
    changed_.wait_for(lock, *limit, ready);
  else
    changed_.wait(lock, ready);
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

void Domain::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  for (Session* member : members_) member->end();
}

}  // namespace quelt_mc
