/*
 * Finds the node that has to run a changing request and carries the request there. targetOfRequest
 * turns the operation into a class or resource code and asks the matching object for a node id.
 * forwardRequest looks that node up in the node table, takes a session from a cache shared by the
 * whole process and returns the reply. A missing table, an unknown node or a session error becomes
 * a reply map of the same shape, not an exception.
 */
#include "leader_forwarding.h"

#include <map>
#include <memory>
#include <mutex>

#include "quelt/cu/values.h"
#include "quelt/link/message.h"
#include "quelt/mc/session.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRcp.h"
#include "quelt/rmf/RMRmcpGbl.h"

namespace quelt_rmf_peer {

namespace {

constexpr int kErrorLeaderUnreachable = 0x10033;

quelt_link::Value failureReply(const std::string& why) {
  cu_error_t* err = nullptr;
  cu_pkg_error_1(&err, kErrorLeaderUnreachable, nullptr, "qz_rmfg.cat", 1, 4,
                 "The change could not be sent to the group leader: %s\n", why.c_str());
  // Copies the error into the reply before err is released below.
  quelt_link::Map reply{{"answers", quelt_link::Array{}}, {"error", quelt_link::fromError(err)}};
  cu_rel_error_1(err);
  return quelt_link::Value(std::move(reply));
}

// One session per leader node and resource manager process, kept while it
// works; requests on it wait for their own replies.
struct SessionCache {
  // Guards by_address. The shared_ptr lets a request finish on a session that another thread has
  // meanwhile dropped from the map.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<quelt_mc::Session>> by_address;
};

SessionCache& sessions() {
  static SessionCache cache;
  return cache;
}

// key_names: the names the node's host key is trusted under.
std::shared_ptr<quelt_mc::Session> sessionTo(const std::string& address,
                                             const std::vector<std::string>& key_names,
                                             const std::string& program) {
  SessionCache& cache = sessions();
  // Held while a session opens, so two callers for one address share a single session. If open
  // throws, nothing has been stored and the next call tries again.
  std::lock_guard<std::mutex> guard(cache.mutex);
  auto it = cache.by_address.find(address);
  if (it != cache.by_address.end()) return it->second;
  quelt_mc::Contact contact;
  contact.host = address;
  contact.address_only = true;
  contact.key_names = key_names;
  std::shared_ptr<quelt_mc::Session> session = quelt_mc::Session::open(contact, program);
  cache.by_address[address] = session;
  return session;
}

void dropSession(const std::string& address) {
  SessionCache& cache = sessions();
  std::lock_guard<std::mutex> guard(cache.mutex);
  cache.by_address.erase(address);
}

}  // namespace

uint64_t targetOfRequest(quelt_rmf2v::RMRccp& rccp, const std::string& op,
                         const quelt_link::Map& args) {
  auto handle_it = args.find("handle");
  // A nil handle counts as none, and the request then concerns the class itself.
  const bool on_resource = handle_it != args.end() && !handle_it->second.isNil();
  int class_code = 0;
  int resource_code = 0;
  if (op == "define") {
    class_code = quelt_rmf2v::kRMClassDefine;
  } else if (op == "undefine") {
    class_code = quelt_rmf2v::kRMClassUndefine;
  } else if (op == "set") {
    if (on_resource)
      resource_code = quelt_rmf2v::kRMResourceSetAttributes;
    else
      class_code = quelt_rmf2v::kRMClassSetAttributes;
  } else if (op == "action") {
    if (on_resource)
      resource_code = quelt_rmf2v::kRMResourceInvokeAction;
    else
      class_code = quelt_rmf2v::kRMClassInvokeAction;
  }
  // At most one code is set by now: "set" with a handle sets resource_code, without one
  // class_code. An operation outside the four leaves both at 0 and runs here.
  if (class_code) return rccp.getTargetNodeId(class_code);
  if (!resource_code) return 0;
  // handle_it can be dereferenced here because resource_code is set only when on_resource holds.
  const qz_resource_handle_t handle = quelt_link::toHandle(handle_it->second);
  quelt_rmf2v::RMRcp* rcp = rccp.findAndReserveRcp(handle);
  if (!rcp) return 0;  // answered here: no such resource
  const uint64_t target = rcp->getTargetNodeId(resource_code);
  // Gives back the reservation from findAndReserveRcp, after the last use of rcp.
  rcp->unreserve();
  return target;
}

quelt_link::Value forwardRequest(quelt_rmf2v::RMRmcp& rmcp, uint64_t node_id,
                                 const std::string& class_name, const std::string& op,
                                 const quelt_link::Map& args) {
  // An object of another type gives nullptr and is answered like a node outside a domain.
  auto* gbl = dynamic_cast<quelt_rmf2v::RMRmcpGbl*>(&rmcp);
  quelt_rmf2v::RMNodeTable* table = gbl ? gbl->getNodeTable() : nullptr;
  if (!table) return failureReply("this node is in no peer domain");
  std::string address;
  std::vector<std::string> names;
  for (const auto& node : table->getNodes())
    if (node.node_id == node_id && !node.addresses.empty()) {
      address = node.addresses.front();
      names = node.names;
      if (names.empty()) names.push_back(node.name);
    }
  if (address.empty()) return failureReply("the leader is not a node of the domain");
  try {
    std::shared_ptr<quelt_mc::Session> session = sessionTo(address, names, rmcp.getRmName());
    return session->request(class_name, op, args);
  } catch (const quelt_mc::SessionError& e) {
    // Makes the next request to this address open a new session; the failed one is not sent again
    // here.
    dropSession(address);
    return failureReply(e.what());
  }
}

}  // namespace quelt_rmf_peer
