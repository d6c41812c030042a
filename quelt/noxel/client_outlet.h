// What the daemon sends to a client, without ever waiting on it: frames are
// written at once while the client's socket takes them; what it does not
// take waits in the client's own bounded queue, which one flushing thread
// writes as the socket becomes writable. So a thread that serves a manager
// (or another client) never blocks on a client that does not read; that
// client loses its own session once its socket stays full too long or its
// queue overflows.
#ifndef QUELT_NOXEL_CLIENT_OUTLET_H
#define QUELT_NOXEL_CLIENT_OUTLET_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/unique_fd.h"
#include "quelt/link/connection.h"
#include "quelt/link/spinning_mutex.h"

namespace qznoxel {

class Peer;
class OutletFlusher;

class ClientOutlet {
 public:
  // Bytes a client's queue may hold unsent: two frames of the largest
  // size, so one always fits behind a frame partly written. A batch that
  // finds the queue empty is taken whatever its size.
  static constexpr size_t kMostQueuedBytes = 2 * (quelt_link::kMaxFramePayload + 4);

  ClientOutlet(quelt_link::Connection& connection, OutletFlusher& flusher)
      : connection_(connection), flusher_(flusher) {}
  ClientOutlet(const ClientOutlet&) = delete;
  ClientOutlet& operator=(const ClientOutlet&) = delete;

  // Writes the frames, or as much of them as the socket takes, and queues
  // the rest for the flusher; never waits for the client. False when the
  // connection is closed, or the queue would pass its bound (the session
  // is then closed). owner is the peer this outlet belongs to, held by the
  // flusher while something waits.
  bool send(std::string frames, const std::shared_ptr<Peer>& owner);
  // True while frames wait in the queue for the client to read.
  bool backlogged() const;

 private:
  friend class OutletFlusher;
  enum class Flushed { kEmpty, kWaiting, kFailed };
  // Writes what waits, as far as the socket takes it. Under mutex_.
  Flushed writeQueued();
  // Called by the flusher: writes on, or closes a client whose socket
  // stayed full for longer than patience. kWaiting while it still waits.
  Flushed flush(std::chrono::milliseconds patience, std::chrono::steady_clock::time_point now);
  // When the client last took bytes, while something waits.
  std::chrono::steady_clock::time_point lastProgress() const;
  // Ends the session of a client that does not read.
  void giveUp(const char* why);

  quelt_link::Connection& connection_;
  OutletFlusher& flusher_;
  mutable quelt_link::SpinningMutex mutex_;  // guards the fields below
  std::string queued_;
  size_t written_ = 0;  // bytes of queued_ already sent
  bool watched_ = false;
  std::chrono::steady_clock::time_point last_progress_{};
};

// The one thread that writes every client's queued frames as its socket
// becomes writable, and closes the sessions of clients that stopped reading.
class OutletFlusher {
 public:
  // How long a client's socket may stay full before its session is closed.
  explicit OutletFlusher(std::chrono::milliseconds patience);
  ~OutletFlusher();
  OutletFlusher(const OutletFlusher&) = delete;
  OutletFlusher& operator=(const OutletFlusher&) = delete;

  // Has the flusher write peer's queue from now on, until it is empty.
  void watch(std::shared_ptr<Peer> peer);

 private:
  void run();
  void wake();
  void takeAdditions(std::vector<std::shared_ptr<Peer>>& watched);

  const std::chrono::milliseconds patience_;
  quelt_cu::UniqueFd wake_;
  std::mutex mutex_;  // guards additions_ and stopping_
  std::vector<std::shared_ptr<Peer>> additions_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qznoxel

#endif
