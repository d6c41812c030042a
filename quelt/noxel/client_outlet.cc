/*
 * Sends frames to client sockets without blocking the sending thread. ClientOutlet::send writes
 * straight to the socket while nothing is queued; when a write falls short, the rest is queued and
 * the peer handed to OutletFlusher, whose poll loop drains the queue or ends the session. The
 * outlet's mutex guards the queue and watched_, which tells that the flusher already has this
 * peer. The flusher's own mutex covers only new peers and the stop flag, and an event descriptor
 * wakes its poll when either changes.
 */
#include "client_outlet.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "noxel_trace.h"
#include "peer.h"
#include "thread_start.h"

namespace qznoxel {

namespace {

using Clock = std::chrono::steady_clock;

// Writes what the socket takes now. The bytes written, or -1 when the
// connection failed.
ssize_t writeSome(int fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // MSG_DONTWAIT keeps this one call from blocking whatever the socket's mode, and MSG_NOSIGNAL
    // turns a closed far end into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

}  // namespace

bool ClientOutlet::send(std::string frames, const std::shared_ptr<Peer>& owner) {
  std::unique_lock<quelt_link::SpinningMutex> lock(mutex_);
  if (connection_.closed()) return false;
  // While bytes wait, new frames must go behind them: a direct write could land in the middle of a
  // frame that is only partly sent.
  if (queued_.size() > written_) {
    if (queued_.size() - written_ + frames.size() > kMostQueuedBytes) {
      // The lock is let go before tracing and shutting down, so that other threads do not spin on
      // it meanwhile.
      lock.unlock();
      giveUp("its queue of unread frames is full");
      return false;
    }
    queued_ += frames;
    return true;
  }
  ssize_t sent = writeSome(connection_.fd(), frames.data(), frames.size());
  if (sent < 0) {
    lock.unlock();
    connection_.shutdown();
    return false;
  }
  if (static_cast<size_t>(sent) == frames.size()) return true;
  // The socket is full: the rest waits for the flusher.
  queued_ = std::move(frames);
  // The whole batch is kept and the sent part marked: of 1000 bytes with 300 taken, queued_ holds
  // 1000, written_ is 300 and 700 still wait.
  written_ = static_cast<size_t>(sent);
  last_progress_ = Clock::now();
  if (watched_) return true;
  // Set under the lock and acted on after it, so one thread hands the peer over and the two
  // mutexes are not held together.
  watched_ = true;
  lock.unlock();
  flusher_.watch(owner);
  return true;
}

bool ClientOutlet::backlogged() const {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  return queued_.size() > written_;
}

ClientOutlet::Flushed ClientOutlet::writeQueued() {
  if (connection_.closed()) return Flushed::kFailed;
  ssize_t sent = writeSome(connection_.fd(), queued_.data() + written_, queued_.size() - written_);
  if (sent < 0) return Flushed::kFailed;
  // Only bytes really taken count as progress; a writable event that moves nothing does not extend
  // the client's time.
  if (sent > 0) last_progress_ = Clock::now();
  written_ += static_cast<size_t>(sent);
  if (written_ < queued_.size()) return Flushed::kWaiting;
  queued_.clear();
  written_ = 0;
  return Flushed::kEmpty;
}

ClientOutlet::Flushed ClientOutlet::flush(std::chrono::milliseconds patience,
                                          Clock::time_point now) {
  std::unique_lock<quelt_link::SpinningMutex> lock(mutex_);
  Flushed flushed = writeQueued();
  // A write that just took bytes sets last_progress_ later than now, so the difference is negative
  // and the client goes on waiting.
  if (flushed == Flushed::kWaiting && now - last_progress_ < patience) return flushed;
  // The flag and the queue are cleared under one lock. A send that follows then finds both reset
  // and calls watch again; otherwise its bytes could wait with no one to write them.
  watched_ = false;
  queued_.clear();
  written_ = 0;
  lock.unlock();
  if (flushed == Flushed::kWaiting) {
    giveUp("its socket stayed full");
    return Flushed::kFailed;
  }
  if (flushed == Flushed::kFailed) connection_.shutdown();
  return flushed;
}

Clock::time_point ClientOutlet::lastProgress() const {
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  return last_progress_;
}

void ClientOutlet::giveUp(const char* why) {
  if (connection_.closed()) return;
  trace().recordString(kTraceErrors, "session of the client at %s closed: %s",
                       connection_.peer().c_str(), why);
  // Its own thread then sees the end and the daemon forgets the session.
  connection_.shutdown();
}

OutletFlusher::OutletFlusher(std::chrono::milliseconds patience)
    : patience_(patience), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid()) throw std::runtime_error("no event descriptor for the client flusher");
  if (!startThread(
          thread_, [this] { run(); }, "the client flusher"))
    throw std::runtime_error("cannot start the client flusher's thread");
}

OutletFlusher::~OutletFlusher() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  // The flag is set before the wake, so the thread finds it when poll returns and the join can
  // finish.
  wake();
  thread_.join();
}

void OutletFlusher::watch(std::shared_ptr<Peer> peer) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    additions_.push_back(std::move(peer));
  }
  wake();
}

void OutletFlusher::wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void OutletFlusher::takeAdditions(std::vector<std::shared_ptr<Peer>>& watched) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& peer : additions_)
    if (std::find(watched.begin(), watched.end(), peer) == watched.end())
      watched.push_back(std::move(peer));
  additions_.clear();
}

void OutletFlusher::run() {
  std::vector<std::shared_ptr<Peer>> watched;
  std::vector<pollfd> waiting;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
    }
    takeAdditions(watched);
    // Slot 0 is the wake descriptor, so the client at watched[i] has its poll result in waiting[i
    // + 1].
    waiting.assign(1, pollfd{wake_.get(), POLLIN, 0});
    Clock::time_point deadline = Clock::time_point::max();
    for (const auto& peer : watched) {
      waiting.push_back(pollfd{peer->connection().fd(), POLLOUT, 0});
      deadline = std::min(deadline, peer->outlet()->lastProgress() + patience_);
    }
    int limit = -1;
    if (!watched.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast drops fractions, so one millisecond is added: with 0.4 ms left poll waits 1 ms
      // instead of returning at once again and again. The upper bound keeps the value near
      // patience.
      limit = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, patience_.count() + 1));
    }
    if (poll(waiting.data(), waiting.size(), limit) < 0 && errno != EINTR) {
      trace().recordString(kTraceErrors, "client flusher: poll failed: %s", strerror(errno));
      // The pause keeps a lasting poll error from turning the loop into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (waiting[0].revents) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    // Every watched client is looked at: one whose socket took nothing for
    // too long is closed even when poll saw no change on it.
    Clock::time_point now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < watched.size(); ++i) {
      // revents also reports errors and hang-ups, so a broken socket is flushed, fails and is
      // dropped from the list.
      bool ready = waiting[i + 1].revents != 0;
      bool late = watched[i]->outlet()->lastProgress() + patience_ <= now;
      if ((ready || late) &&
          watched[i]->outlet()->flush(patience_, now) != ClientOutlet::Flushed::kWaiting)
        continue;
      watched[kept++] = std::move(watched[i]);
    }
    // Releases the peers that were not kept; until then the list holds a share in them.
    watched.resize(kept);
  }
}

}  // namespace qznoxel
