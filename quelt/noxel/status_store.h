// The heartbeat statuses the daemon knows (fed by clients with inject_status)
// and the byte layouts of the status messages that carry them: all integers
// little-endian, offsets counted from the start of the data.
//   type 1: {node id u64, count u32, unused u32, then per entry {status u32,
//            offset u32}}, then the NUL-terminated address texts;
//   type 6: {node id u64, unused u32, status u32}.
#ifndef QUELT_NOXEL_STATUS_STORE_H
#define QUELT_NOXEL_STATUS_STORE_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qznoxel {

constexpr int kInterfaceStatusMessage = 1;
constexpr int kInterfaceStatusRequest = 2;
constexpr int kNodeStatusMessage = 6;
constexpr int kNodeStatusRequest = 9;

using InterfaceStatuses = std::vector<std::pair<std::string, uint32_t>>;  // (address, status)

std::string encodeInterfaceStatus(uint64_t node_id, const InterfaceStatuses& entries);
std::string encodeNodeStatus(uint64_t node_id, uint32_t status);

class StatusStore {
 public:
  // Thread-safe. The latest status of an address or node wins.
  void recordInterfaces(const InterfaceStatuses& entries);
  void recordNode(uint64_t node_id, uint32_t status);
  // One type 1 message with every known interface status, under node_id;
  // *entries is set to how many it holds.
  std::string interfaceMessage(uint64_t node_id, size_t* entries) const;
  // One type 6 message per known node status, in node id order.
  std::vector<std::string> nodeMessages() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint32_t> interfaces_;
  std::map<uint64_t, uint32_t> nodes_;
};

}  // namespace qznoxel

#endif
