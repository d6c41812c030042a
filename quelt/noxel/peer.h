// One connected process as the daemon sees it: its connection, the role and
// name it gave in its hello, and the loop that serves it.
#ifndef QUELT_NOXEL_PEER_H
#define QUELT_NOXEL_PEER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_outlet.h"
#include "identity.h"
#include "quelt/link/connection.h"
#include "quelt/link/message.h"
#include "refusal_trace.h"

namespace qznoxel {

enum class PeerRole { kUnknown, kResourceManager, kClient, kControl };

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(uint64_t number, std::unique_ptr<quelt_link::Connection> connection)
      : number_(number), connection_(std::move(connection)) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Unique per daemon run; names the peer in the daemon's tables.
  uint64_t number() const { return number_; }
  // Set once, by the peer's own thread, before the peer is made known to
  // the rest of the daemon.
  void identify(PeerRole role, std::string name) {
    role_ = role;
    name_ = std::move(name);
  }
  // Set by the peer's own thread at the hello, before the peer is known.
  void prove(PeerIdentity identity) { identity_ = std::move(identity); }
  const PeerIdentity& identity() const { return identity_; }
  bool isLocal() const { return local_; }
  void setLocal(bool local) { local_ = local; }
  // True when the peer's side of the connection is gone (it closed or
  // died), even before its reading thread has seen the end.
  bool hungUp() const;
  PeerRole role() const { return role_; }
  const std::string& name() const { return name_; }
  bool isResourceManager() const { return role_ == PeerRole::kResourceManager; }
  // "rm Vorda.X at unix" and the like, for traces.
  std::string describe() const;

  // Sends through the outlet once the peer has one, else on the
  // connection (which may wait for the peer to read).
  bool send(const quelt_link::Value& message);
  bool sendFrames(std::string frames);
  // From now on nothing sent to this peer waits for it to read (clients
  // and control peers). Set by the peer's own thread before it is known.
  void sendThrough(OutletFlusher& flusher) {
    outlet_ = std::make_unique<ClientOutlet>(*connection_, flusher);
  }
  // Null for a peer whose sends may wait (a resource manager).
  ClientOutlet* outlet() const { return outlet_.get(); }
  quelt_link::Connection& connection() { return *connection_; }
  // The trace of this peer's refused requests; its own thread's alone.
  RefusalTrace& refusals() const { return refusals_; }

 private:
  const uint64_t number_;
  std::unique_ptr<quelt_link::Connection> connection_;
  std::unique_ptr<ClientOutlet> outlet_;
  PeerRole role_ = PeerRole::kUnknown;
  std::string name_;
  PeerIdentity identity_;
  bool local_ = false;
  mutable RefusalTrace refusals_;
};

using PeerPtr = std::shared_ptr<Peer>;

// Messages decided under the daemon's lock and sent after it is released,
// so a slow peer never holds up the others.
struct Outgoing {
  PeerPtr to;
  quelt_link::Value message;
  std::string frame{};  // the message already encoded; message is then unused
};
using Outbox = std::vector<Outgoing>;
void deliver(Outbox& outbox);

class NoxelDaemon;

// Serves one connection until it ends: the hello, then every message to the
// daemon. A protocol fault is traced, answered with an error message and
// ends the connection; the daemon then forgets the peer.
void servePeer(const PeerPtr& peer, NoxelDaemon& daemon);

}  // namespace qznoxel

#endif
