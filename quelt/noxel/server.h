// The daemon's process-level frame: the single-instance lock, the listening
// sockets (the Unix socket under the root, mode 0600, and TCP at the node's
// address and port), the accept loop with one thread per connection, and a
// clean stop on SIGTERM, SIGINT or a stop request.
#ifndef QUELT_NOXEL_SERVER_H
#define QUELT_NOXEL_SERVER_H

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon.h"
#include "peer.h"
#include "quelt/cu/cluster.h"
#include "quelt/cu/unique_fd.h"

namespace qznoxel {

class NoxelServer {
 public:
  explicit NoxelServer(quelt_cu::NodeConfig config);
  ~NoxelServer();
  NoxelServer(const NoxelServer&) = delete;
  NoxelServer& operator=(const NoxelServer&) = delete;

  // Takes the lock and opens the sockets. False, with *failure set, when
  // another daemon runs under this root or the local socket cannot be made.
  bool open(std::string* failure);
  // Serves until stop() or a blocked SIGTERM/SIGINT arrives (the caller
  // blocks them in every thread first); then ends every connection and
  // removes the socket file.
  void run();
  // Thread-safe; run returns soon after.
  void stop();

 private:
  struct Session {
    PeerPtr peer;
    bool local = false;
    std::string from;  // the peer's user (local) or address (TCP), for its count
    std::thread thread;
    std::atomic<bool> done{false};
  };

  bool openLocal(std::string* failure);
  bool openTcp(std::string* failure);
  void accept(int listener, bool local);
  // Refuses a connection over a session limit; true when it may be served.
  bool withinLimits(bool local, const std::string& from, const std::string& where);
  // An accept that failed for want of descriptors: frees the spare one to
  // take the waiting connection off the queue and close it, and pauses
  // accepting for a moment instead of spinning on the full queue.
  void shedWaitingConnection(int listener, int error);
  void reapFinished();
  void wake();

  NoxelDaemon daemon_;
  quelt_cu::UniqueFd lock_;
  quelt_cu::UniqueFd local_;
  quelt_cu::UniqueFd tcp_;
  quelt_cu::UniqueFd wake_;
  quelt_cu::UniqueFd signals_;
  std::atomic<size_t> assembling_bytes_{0};  // shared by every connection
  // Bytes of the messages the connections decoded last (see kMostDecodedBytes).
  std::atomic<size_t> decoded_bytes_{0};
  quelt_cu::UniqueFd spare_;  // kept open for shedWaitingConnection
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::chrono::steady_clock::time_point accept_failures_reported_at_{};
  size_t accept_failures_ = 0;
  std::string socket_path_;
  std::atomic<bool> stopping_{false};
  std::mutex sessions_mutex_;
  std::list<std::unique_ptr<Session>> sessions_;
  uint64_t last_peer_number_ = 0;
};

}  // namespace qznoxel

#endif
