// The share of the TCP sessions that peers which proved nothing may hold:
// a few per source address and a small number in all, so that unauthenticated
// connections from a handful of addresses cannot take the seats trusted
// nodes need. Thread-safe.
#ifndef QUELT_NOXEL_UNAUTHENTICATED_SEATS_H
#define QUELT_NOXEL_UNAUTHENTICATED_SEATS_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace qznoxel {

class UnauthenticatedSeats {
 public:
  static constexpr size_t kMostPerAddress = 16;
  static constexpr size_t kMost = 128;

  // A seat for a session from address; false when its address or everyone
  // holds the most they may.
  bool take(const std::string& address);
  void release(const std::string& address);

 private:
  std::mutex mutex_;  // guards the members below
  std::map<std::string, size_t> by_address_;
  size_t total_ = 0;
};

// A seat held for one session's life.
class UnauthenticatedSeat {
 public:
  UnauthenticatedSeat() = default;
  UnauthenticatedSeat(const UnauthenticatedSeat&) = delete;
  UnauthenticatedSeat& operator=(const UnauthenticatedSeat&) = delete;
  ~UnauthenticatedSeat() {
    if (seats_) seats_->release(address_);
  }
  // False when no seat is free.
  bool take(UnauthenticatedSeats& seats, const std::string& address) {
    if (!seats.take(address)) return false;
    seats_ = &seats;
    address_ = address;
    return true;
  }

 private:
  UnauthenticatedSeats* seats_ = nullptr;
  std::string address_;
};

}  // namespace qznoxel

#endif
