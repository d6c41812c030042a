// How many requests of each session a resource manager holds at once. A
// session past its share has its further requests held here, in order, and
// sent on as its earlier ones are answered, so one session that floods a
// manager cannot queue hundreds of requests ahead of every other session's.
// What is held is bounded in bytes too: a session holding its byte share is
// not read from until the manager catches up, and a request that would take
// the bytes all sessions hold past their budget is refused.
// Thread-safe; its lock is taken with no other lock held inside it.
#ifndef QUELT_NOXEL_MANAGER_SHARES_H
#define QUELT_NOXEL_MANAGER_SHARES_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quelt/link/spinning_mutex.h"

namespace qznoxel {

class ManagerShares {
 public:
  // Requests of one session a manager may hold at once.
  static constexpr size_t kMostAtManager = 16;
  // Bytes of held requests past which a session is not read from.
  static constexpr size_t kMostHeldBytesPerSession = 32u << 20;
  // Bytes of held requests of all sessions together.
  static constexpr size_t kMostHeldBytes = 256u << 20;

  enum class Admission { kSend, kHeld, kRefused };
  // A request about to go to a manager: kSend when it may go now (it is
  // counted); kHeld when it is held (frame is then taken); kRefused when
  // holding it would pass kMostHeldBytes (frame is left).
  Admission admit(uint64_t client, uint64_t manager, std::string& frame);
  // One request of the session at that manager was answered: the frame of
  // its next held request, to send now (counted), if any.
  std::optional<std::string> answered(uint64_t client, uint64_t manager);
  // True while the session holds its byte share or more.
  bool holdsItsShare(uint64_t client) const;
  // Forgets a session, or a manager, with what it held.
  void forgetClient(uint64_t client);
  void forgetManager(uint64_t manager);

 private:
  struct Share {
    size_t at_manager = 0;
    std::deque<std::string> held;
  };
  using Key = std::pair<uint64_t, uint64_t>;  // client, manager

  // Takes the bytes of a share's held requests off the counts.
  void release(uint64_t client, const Share& share);

  mutable quelt_link::SpinningMutex mutex_;  // guards the members below
  std::map<Key, Share> shares_;
  std::map<uint64_t, size_t> held_bytes_;  // per session, only while non-zero
  size_t total_held_bytes_ = 0;
};

}  // namespace qznoxel

#endif
