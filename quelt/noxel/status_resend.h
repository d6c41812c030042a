// Paces the answers to one kind of request to send the statuses again
// (types 2 and 9). Each answer carries every status the daemon knows, so a
// manager that asks after every row it creates would otherwise be sent the
// whole table per row, and a burst of defines would cost in step with the
// square of the table. A peer's first request is answered at once; a
// request that comes sooner after that peer's previous answer than
// `per_entry` times the entries that answer carried waits until then, and
// every request of that peer that waits meanwhile shares one answer, made
// when it is sent (so it is never older than the requests it answers).
#ifndef QUELT_NOXEL_STATUS_RESEND_H
#define QUELT_NOXEL_STATUS_RESEND_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "peer.h"

namespace qznoxel {

class StatusResendPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // answer sends peer every status now and returns how many entries it sent.
  StatusResendPacer(std::function<size_t(const PeerPtr&)> answer,
                    std::chrono::nanoseconds per_entry);
  ~StatusResendPacer();
  StatusResendPacer(const StatusResendPacer&) = delete;
  StatusResendPacer& operator=(const StatusResendPacer&) = delete;

  // Starts the thread that sends the answers that wait; false when it
  // cannot start (requests are then all answered at once).
  bool start();
  // A request of peer: answered now on the caller's thread, or later.
  void requested(const PeerPtr& peer);
  // Forgets a peer that left.
  void forget(uint64_t peer_number);

 private:
  struct PeerState {
    std::weak_ptr<Peer> peer;
    Clock::time_point next_allowed{};
    bool answering = false;  // an answer is being made
    bool waiting = false;    // a request waits for the next answer
  };
  // Sends one answer to peer and paces the next; called without mutex_.
  void answer(const PeerPtr& peer, uint64_t number);
  void run();

  const std::function<size_t(const PeerPtr&)> answer_;
  const std::chrono::nanoseconds per_entry_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::map<uint64_t, PeerState> peers_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qznoxel

#endif
