/*
 * Keeps the latest status per address and per node in maps under one mutex, and turns them into
 * message bytes on request. The encoders touch no shared state; the store calls them with its lock
 * held, so each result is one consistent snapshot.
 */
#include "status_store.h"

namespace qznoxel {

namespace {

void putU32(std::string& out, uint32_t value) {
  // Shifting puts the low byte first whatever the host's byte order.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void putU64(std::string& out, uint64_t value) {
  putU32(out, static_cast<uint32_t>(value));
  putU32(out, static_cast<uint32_t>(value >> 32));
}

}  // namespace

std::string encodeInterfaceStatus(uint64_t node_id, const InterfaceStatuses& entries) {
  std::string out;
  putU64(out, node_id);
  putU32(out, static_cast<uint32_t>(entries.size()));
  putU32(out, 0);
  // Texts start after the 16-byte header and 8 bytes per entry: with two entries the first is at
  // 32, and if it has 8 characters the second is at 41.
  size_t offset = 16 + 8 * entries.size();
  for (const auto& [address, status] : entries) {
    putU32(out, status);
    putU32(out, static_cast<uint32_t>(offset));
    offset += address.size() + 1;
  }
  // Must keep the order of the loop above, or the offsets point at the wrong texts; the extra byte
  // is the NUL.
  for (const auto& [address, status] : entries) out.append(address.c_str(), address.size() + 1);
  return out;
}

std::string encodeNodeStatus(uint64_t node_id, uint32_t status) {
  std::string out;
  putU64(out, node_id);
  putU32(out, 0);
  putU32(out, status);
  return out;
}

void StatusStore::recordInterfaces(const InterfaceStatuses& entries) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [address, status] : entries) interfaces_[address] = status;
}

void StatusStore::recordNode(uint64_t node_id, uint32_t status) {
  std::lock_guard<std::mutex> guard(mutex_);
  nodes_[node_id] = status;
}

std::string StatusStore::interfaceMessage(uint64_t node_id, size_t* entries) const {
  std::lock_guard<std::mutex> guard(mutex_);
  *entries = interfaces_.size();
  return encodeInterfaceStatus(node_id, InterfaceStatuses(interfaces_.begin(), interfaces_.end()));
}

std::vector<std::string> StatusStore::nodeMessages() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> out;
  for (const auto& [node_id, status] : nodes_) out.push_back(encodeNodeStatus(node_id, status));
  return out;
}

}  // namespace qznoxel
