/*
 * Sends a peer's answer on the caller's thread when nothing holds it back, and otherwise sets a
 * flag that the thread in run() serves once the peer's pause ends. Both paths go through answer(),
 * which works without the mutex held and then sets the next pause. The peer table is shared under
 * mutex_, and changed_ wakes the thread to look at it again.
 */
#include "status_resend.h"

#include <optional>
#include <utility>

#include "thread_start.h"

namespace qznoxel {

StatusResendPacer::StatusResendPacer(std::function<size_t(const PeerPtr&)> answer,
                                     std::chrono::nanoseconds per_entry)
    : answer_(std::move(answer)), per_entry_(per_entry) {}

StatusResendPacer::~StatusResendPacer() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StatusResendPacer::start() {
  std::lock_guard<std::mutex> guard(mutex_);
  started_ = startThread(thread_, [this] { run(); }, "paced status answers");
  return started_;
}

void StatusResendPacer::requested(const PeerPtr& peer) {
  const uint64_t number = peer->number();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    PeerState& state = peers_[number];
    state.peer = peer;
    // Without the thread nobody would serve a waiting flag, so every request is then answered
    // here.
    if (started_ && (state.answering || state.waiting || Clock::now() < state.next_allowed)) {
      if (!state.waiting) {
        state.waiting = true;
        changed_.notify_all();
      }
      return;
    }
    state.answering = true;
  }
  answer(peer, number);
}

void StatusResendPacer::forget(uint64_t peer_number) {
  std::lock_guard<std::mutex> guard(mutex_);
  peers_.erase(peer_number);
}

void StatusResendPacer::answer(const PeerPtr& peer, uint64_t number) {
  const size_t entries = answer_(peer);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = peers_.find(number);
    // The peer may have been forgotten during the send; operator[] would bring its entry back.
    if (found == peers_.end()) return;
    found->second.answering = false;
    // The pause runs from the end of the send: 200 entries at 1 ms each hold the next answer back
    // 200 ms.
    found->second.next_allowed =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(per_entry_ * entries);
  }
  changed_.notify_all();
}

void StatusResendPacer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The waiting peer whose answer is due first.
    std::optional<Clock::time_point> due;
    uint64_t number = 0;
    for (const auto& [candidate, state] : peers_) {
      if (!state.waiting || state.answering) continue;
      if (!due || state.next_allowed < *due) {
        due = state.next_allowed;
        number = candidate;
      }
    }
    if (!due) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < *due) {
      changed_.wait_until(lock, *due);
      continue;
    }
    PeerState& state = peers_[number];
    // Cleared before the answer is made, so a request arriving during it sets the flag again and
    // gets a later answer.
    state.waiting = false;
    PeerPtr peer = state.peer.lock();
    if (!peer) {
      peers_.erase(number);
      continue;
    }
    state.answering = true;
    lock.unlock();
    answer(peer, number);
    lock.lock();
  }
}

}  // namespace qznoxel
