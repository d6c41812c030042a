// The resource manager's link to the node's qznoxeld: a thread that connects
// to its local socket (retrying every second of the stand-in clock while the
// daemon is down), introduces the resource manager, publishes its classes,
// and serves what arrives: requests on the connection object's workers,
// event registrations, status messages and control requests.
#ifndef QUELT_RMF_LINK_NOXEL_SOCKET_LINK_H
#define QUELT_RMF_LINK_NOXEL_SOCKET_LINK_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_registry.h"
#include "quelt/link/connection.h"
#include "quelt/rmf/RMNoxelLink.h"
#include "quelt/rmf/RMRmcp.h"
#include "request_dispatcher.h"

namespace quelt_rmf_link {

class RMNoxelSocketLink : public quelt_rmf2v::RMNoxelLink {
 public:
  // Makes a new connection to the daemon, or throws when it cannot.
  using Connector = std::function<std::unique_ptr<quelt_link::Connection>()>;

  explicit RMNoxelSocketLink(Connector connector = &quelt_link::Connection::connectLocal);
  ~RMNoxelSocketLink() override;

  void attach(quelt_rmf2v::RMRmcp* rmcp) override;
  void detach() override;
  int sendStatusMessage(int type, int flags, const void* data, uint32_t length) override;
  void reportChange(const quelt_rmf2v::RMChangeReport& report) override;
  void workerGoesIdle() override { sendHeld(); }

 private:
  void run();
  // Serves one connection until it drops or the link stops.
  void serve(quelt_link::Connection& connection);
  // After the welcome: serves until the connection ends or the link stops.
  void serveWelcomed(quelt_link::Connection& connection);
  // One turn of reading, on a worker or this link's thread.
  quelt_rmf2v::RMRmcp::LinkRead readTurn(quelt_link::Connection& connection,
                                         std::optional<std::chrono::milliseconds> limit);
  // Handles a message; for a request, gives the work that serves it.
  std::function<void()> handle(quelt_link::Value message);
  void control(const quelt_link::Value& message);
  // Sends publish when the bound classes differ from what was published.
  void publishIfChanged(quelt_link::Connection& connection);
  bool send(const quelt_link::Value& message);
  // Writes the held frames, if any, on the current connection.
  void sendHeld();
  bool stopping();

  Connector connector_;
  quelt_rmf2v::RMRmcp* rmcp_ = nullptr;
  std::unique_ptr<RequestDispatcher> dispatcher_;
  std::unique_ptr<EventRegistry> events_;
  // events_ once attached, for reports from any thread.
  std::atomic<EventRegistry*> attached_events_{nullptr};
  // The classes published over the current connection (nothing yet: none).
  std::optional<std::vector<std::string>> published_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::shared_ptr<quelt_link::Connection> current_;  // the connection being served
  bool welcomed_ = false;                            // current_ carries traffic
  bool ended_ = false;                               // a reader saw current_ end
  // The worker that read a batch of requests in its last turn holds back
  // its replies while more of the batch waits to be served, so that they
  // leave in one write and wake the daemon once. Anything another thread
  // sends, the batch's last reply and the start of the next reading turn
  // take the held frames along first, so the order of sending stays.
  std::atomic<std::thread::id> batch_server_{};
  std::thread::id link_thread_;  // the thread of run()
  std::string held_;             // under mutex_

  std::thread thread_;
};

// The link RMRmcp uses when none was set.
std::unique_ptr<quelt_rmf2v::RMNoxelLink> makeNoxelSocketLink();

}  // namespace quelt_rmf_link

#endif
