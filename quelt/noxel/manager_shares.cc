/*
 * Limits how many requests each client has outstanding at each manager and queues the rest in
 * order. A request is either counted and sent, queued, or refused, and each answer passes its
 * place to the oldest queued frame. The queues, the bytes per client and the overall byte total
 * must change together, which one mutex ensures.
 */
#include "manager_shares.h"

#include <mutex>

namespace qznoxel {

ManagerShares::Admission ManagerShares::admit(uint64_t client, uint64_t manager,
                                              std::string& frame) {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  Share& share = shares_[Key(client, manager)];
  // Frames are queued only while the count is 16, and answered() lowers it only when the queue is
  // empty, so a new request cannot overtake a held one.
  if (share.at_manager < kMostAtManager) {
    ++share.at_manager;
    return Admission::kSend;
  }
  if (total_held_bytes_ + frame.size() > kMostHeldBytes) return Admission::kRefused;
  // The size is counted before the move below, after which the frame's size can't be relied on.
  total_held_bytes_ += frame.size();
  held_bytes_[client] += frame.size();
  share.held.push_back(std::move(frame));
  return Admission::kHeld;
}

std::optional<std::string> ManagerShares::answered(uint64_t client, uint64_t manager) {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  auto found = shares_.find(Key(client, manager));
  if (found == shares_.end()) return std::nullopt;
  Share& share = found->second;
  if (!share.held.empty()) {
    std::string next = std::move(share.held.front());
    share.held.pop_front();
    total_held_bytes_ -= next.size();
    auto bytes = held_bytes_.find(client);
    if ((bytes->second -= next.size()) == 0) held_bytes_.erase(bytes);
    // With 16 out and one held, an answer sends the held one and the count stays 16.
    return next;  // takes the answered one's place
  }
  if (--share.at_manager == 0) shares_.erase(found);
  return std::nullopt;
}

bool ManagerShares::holdsItsShare(uint64_t client) const {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  auto found = held_bytes_.find(client);
  return found != held_bytes_.end() && found->second >= kMostHeldBytesPerSession;
}

// The caller holds mutex_ and erases the share afterwards.
void ManagerShares::release(uint64_t client, const Share& share) {
  size_t bytes = 0;
  for (const std::string& frame : share.held) bytes += frame.size();
  if (bytes == 0) return;
  total_held_bytes_ -= bytes;
  auto found = held_bytes_.find(client);
  if ((found->second -= bytes) == 0) held_bytes_.erase(found);
}

void ManagerShares::forgetClient(uint64_t client) {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  // Keys sort by client first, so this range covers the client's managers.
  auto first = shares_.lower_bound(Key(client, 0));
  auto last = shares_.upper_bound(Key(client, UINT64_MAX));
  for (auto it = first; it != last; ++it) release(client, it->second);
  shares_.erase(first, last);
}

void ManagerShares::forgetManager(uint64_t manager) {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  std::erase_if(shares_, [&](const auto& item) {
    if (item.first.second != manager) return false;
    release(item.first.first, item.second);
    return true;
  });
}

}  // namespace qznoxel
