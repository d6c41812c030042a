// How many requests of each session a resource manager holds at once. A
// session past its share has its further requests held here, in order, and
// sent on as its earlier ones are answered, so one session that floods a
// manager cannot queue hundreds of requests ahead of every other session's.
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

  // A request about to go to a manager: true when it may go now (it is
  // counted); false when it is held (frame is then taken).
  bool admit(uint64_t client, uint64_t manager, std::string& frame);
  // One request of the session at that manager was answered: the frame of
  // its next held request, to send now (counted), if any.
  std::optional<std::string> answered(uint64_t client, uint64_t manager);
  // Forgets a session, or a manager, with what it held.
  void forgetClient(uint64_t client);
  void forgetManager(uint64_t manager);

 private:
  struct Share {
    size_t at_manager = 0;
    std::deque<std::string> held;
  };
  using Key = std::pair<uint64_t, uint64_t>;  // client, manager

  quelt_link::SpinningMutex mutex_;  // guards shares_
  std::map<Key, Share> shares_;
};

}  // namespace qznoxel

#endif
