// The daemon's state and what it does with each message: routes requests to
// the publishing resource managers and their replies back, keeps event
// registrations, answers status requests, serves the node tables, control
// requests, class lists and definitions. Called from every peer's thread.
#ifndef QUELT_NOXEL_DAEMON_H
#define QUELT_NOXEL_DAEMON_H

#include <functional>
#include <mutex>
#include <string>

#include "control.h"
#include "events.h"
#include "heartbeat.h"
#include "manager_shares.h"
#include "node_table_host.h"
#include "peer.h"
#include "quelt/cu/cluster.h"
#include "quelt/link/reply_frame.h"
#include "quelt/link/spinning_mutex.h"
#include "routing.h"
#include "status_resend.h"
#include "status_store.h"
#include "unauthenticated_seats.h"

namespace qznoxel {

class NoxelDaemon {
 public:
  // stop ends the server (asked by a stop control request).
  NoxelDaemon(quelt_cu::NodeConfig config, std::function<void()> stop);

  // Binds the heartbeat's socket; false with *failure set when it cannot.
  bool openHeartbeat(std::string* failure);
  // Loads the node tables, reads the access-control file and starts the
  // heartbeat; false when the heartbeat's thread cannot start.
  bool start();
  // Ends the heartbeat (before the peers go).
  void stopHeartbeat();
  const quelt_cu::NodeConfig& config() const { return config_; }
  // Writes what clients do not take at once.
  OutletFlusher& outlets() { return outlets_; }
  quelt_link::Value welcome() const;

  // A peer that finished its hello.
  void peerJoined(const PeerPtr& peer);
  // One message of a joined peer; what it decides to send goes to out.
  // Throws ProtocolError for a message that breaks the protocol; the caller
  // then ends that connection.
  void handle(const PeerPtr& peer, quelt_link::Value message, Outbox& out);
  // The same for a manager's message as its payload came: a reply to a
  // client's request goes on with only its id replaced; anything else is
  // decoded and handled.
  void handlePayload(const PeerPtr& manager, std::string_view payload, Outbox& out);
  // Sends what handle decided, then runs a stop that a request asked for
  // (after its answer is out).
  void deliver(Outbox& out);
  // A joined peer's connection ended.
  void peerLeft(const PeerPtr& peer);
  // Holds a client back while it has the most requests outstanding that a
  // session may have, or answers wait in its queue for it to read, so a
  // client that floods without reading is slowed to its own answers
  // instead of filling the managers and the daemon.
  void waitForRoom(Peer& peer);
  // True when the client may make one more request now.
  bool hasRoom(const Peer& peer);
  // True when an idle peer holds nothing the daemon would lose by closing it.
  bool mayDropIdle(const Peer& peer);
  // The seats of TCP sessions that proved nothing.
  UnauthenticatedSeats& unauthenticatedSeats() { return unauthenticated_; }

 private:
  void onPublish(const PeerPtr& manager, const quelt_link::Value& message, Outbox& out);
  // Both take what they forward out of the message.
  // The error to answer a request with when the peer may not make it.
  std::optional<quelt_link::Value> accessRefusal(const Peer& peer, const std::string& class_name,
                                                 const std::string& op,
                                                 const quelt_link::Value& args);
  void onRequest(const PeerPtr& peer, quelt_link::Value& message, Outbox& out);
  void onReply(const PeerPtr& manager, quelt_link::Value& message, Outbox& out);
  // Passes a client's reply on without decoding it; false when the reply
  // answers something else (it is then decoded and served by onReply).
  bool forwardReply(const PeerPtr& manager, std::string_view payload,
                    const quelt_link::RawReply& reply, Outbox& out);
  // Records a client's request as pending on the class's publisher, under
  // the lock; nullptr when no manager publishes the class.
  PeerPtr routeRequest(const PeerPtr& client, uint64_t client_id, const std::string& class_name,
                       uint64_t* forwarded_id);
  // Forgets a request routed by routeRequest that was never sent.
  void withdraw(const Peer& manager, uint64_t forwarded_id);
  void onEvent(const PeerPtr& manager, const quelt_link::Value& message, Outbox& out);
  void onStatus(const PeerPtr& manager, const quelt_link::Value& message, Outbox& out);

  // Ops on class "" that the daemon serves itself.
  void serveDaemonOp(const PeerPtr& peer, uint64_t id, const std::string& op,
                     const quelt_link::Value& args, Outbox& out);
  void registerEvent(const PeerPtr& client, uint64_t id, const std::string& class_name,
                     const quelt_link::Value& args, Outbox& out);
  void unregisterEvent(const PeerPtr& client, uint64_t id, const quelt_link::Value& args,
                       Outbox& out);
  quelt_link::Value injectStatus(const quelt_link::Value& args, Outbox& out);
  quelt_link::Value control(const quelt_link::Value& args, Outbox& out);
  // Records what the heartbeat found and tells every resource manager.
  void heartbeatChanged(const HeartbeatChanges& changes);
  void answerDisconnected(const PendingRequest& request, Outbox& out);
  // A client's request at manager was answered: the session's next held
  // request, if any, goes to the manager.
  void sendNextHeld(const PendingRequest& answered, const PeerPtr& manager, Outbox& out);

  const quelt_cu::NodeConfig config_;
  NodeTableHost tables_;
  StatusStore statuses_;
  NoxelControl control_;
  OutletFlusher outlets_;
  ManagerShares shares_;
  UnauthenticatedSeats unauthenticated_;

  // Guards routes_, pending_ and registrations_.
  quelt_link::SpinningMutex mutex_;  // guards the tables below
  ClassRoutes routes_;
  PendingRequests pending_;
  EventRegistrations registrations_;

  // Answer the requests for every interface status (type 2) and every node
  // status (type 9), paced by the size of what they send.
  StatusResendPacer interface_resends_;
  StatusResendPacer node_resends_;

  // Last: its thread reads the tables and reports through the members above.
  HeartbeatMonitor heartbeat_;
};

}  // namespace qznoxel

#endif
