/*
 * Counts seats per address and in total under one mutex, so both limits are checked and both
 * counts changed as one step; each successful take needs one release.
 */
#include "unauthenticated_seats.h"

namespace qznoxel {

bool UnauthenticatedSeats::take(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t& of_address = by_address_[address];
  if (of_address >= kMostPerAddress || total_ >= kMost) {
    // The lookup above created this entry, so a refused new address must not leave a zero count
    // behind.
    if (of_address == 0) by_address_.erase(address);
    return false;
  }
  ++of_address;
  ++total_;
  return true;
}

void UnauthenticatedSeats::release(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = by_address_.find(address);
  if (found == by_address_.end()) return;
  if (--found->second == 0) by_address_.erase(found);
  --total_;
}

}  // namespace qznoxel
