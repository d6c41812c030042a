// Node table of a peer domain: the domain's nodes as this node sees them,
// and the observers told when nodes come online in the domain or leave it.
#ifndef QUELT_RMF_RMNODETABLE_H
#define QUELT_RMF_RMNODETABLE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quelt_rmf2v {

// Observer of node changes. The framework calls it on a thread of its own,
// one call at a time, in the order the changes were seen; a call lists the
// node ids that came online (or left) since the previous call.
class RMNodeTableNotify {
 public:
  virtual void nodesAdded(const uint64_t* node_ids, uint32_t count) = 0;
  virtual void nodesRemoved(const uint64_t* node_ids, uint32_t count) = 0;
  virtual ~RMNodeTableNotify() = default;
};

// One node of the domain.
struct RMNodeEntry {
  uint64_t node_id = 0;
  std::string name;
  std::vector<std::string> names;      // the node name and its other host names
  std::vector<std::string> addresses;  // IP addresses, the domain address first
  bool online = false;                 // online in the domain
};

class RMNodeTable {
 public:
  RMNodeTable() = default;
  virtual ~RMNodeTable() = default;
  RMNodeTable(const RMNodeTable&) = delete;
  RMNodeTable& operator=(const RMNodeTable&) = delete;

  // Registers an observer; it stays the caller's and must outlive the
  // registration (unregister it, or keep it for the life of the process).
  // Changes seen after this call are reported. Returns 0.
  virtual int regNodeTableChanges(RMNodeTableNotify* notify) = 0;
  // Removes an observer; once this returns, it is not called again.
  // Not from inside a call of that observer. Returns 0, -1 when unknown.
  virtual int unregNodeTableChanges(RMNodeTableNotify* notify) = 0;

  // The nodes of the domain, in node-id order.
  virtual std::vector<RMNodeEntry> getNodes() = 0;
  // The ids of the nodes online in the domain, in node-id order.
  virtual std::vector<uint64_t> getOnlineNodeIds() = 0;
};

}  // namespace quelt_rmf2v

#endif
