#include "manager_shares.h"

#include <mutex>

namespace qznoxel {

bool ManagerShares::admit(uint64_t client, uint64_t manager, std::string& frame) {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  Share& share = shares_[Key(client, manager)];
  if (share.at_manager < kMostAtManager) {
    ++share.at_manager;
    return true;
  }
  share.held.push_back(std::move(frame));
  return false;
}

std::optional<std::string> ManagerShares::answered(uint64_t client, uint64_t manager) {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  auto found = shares_.find(Key(client, manager));
  if (found == shares_.end()) return std::nullopt;
  Share& share = found->second;
  if (!share.held.empty()) {
    std::string next = std::move(share.held.front());
    share.held.pop_front();
    return next;  // takes the answered one's place
  }
  if (--share.at_manager == 0) shares_.erase(found);
  return std::nullopt;
}

void ManagerShares::forgetClient(uint64_t client) {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  shares_.erase(shares_.lower_bound(Key(client, 0)), shares_.upper_bound(Key(client, UINT64_MAX)));
}

void ManagerShares::forgetManager(uint64_t manager) {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  std::erase_if(shares_, [&](const auto& item) { return item.first.second == manager; });
}

}  // namespace qznoxel
