#include "peer.h"

#include <chrono>

#include "answers.h"
#include "daemon.h"
#include "noxel_trace.h"

namespace qznoxel {

namespace {

using quelt_link::ProtocolError;
using quelt_link::Value;

// A connection that says nothing this long after connecting is dropped.
constexpr std::chrono::seconds kHelloLimit(30);

const char* roleName(PeerRole role) {
  switch (role) {
    case PeerRole::kResourceManager:
      return "rm";
    case PeerRole::kClient:
      return "client";
    case PeerRole::kControl:
      return "control";
    case PeerRole::kUnknown:
      break;
  }
  return "peer";
}

// Reads the hello and identifies the peer. Throws ProtocolError.
bool greet(const PeerPtr& peer) {
  std::optional<Value> hello = peer->connection().receive(kHelloLimit);
  if (!hello) {
    trace().recordString(kTraceInfo, "no hello from %s", peer->describe().c_str());
    return false;
  }
  if (quelt_link::messageType(*hello) != "hello")
    throw ProtocolError("the first message is not a hello");
  const std::string& role = hello->at("role").asString();
  PeerRole parsed = role == "rm"        ? PeerRole::kResourceManager
                    : role == "client"  ? PeerRole::kClient
                    : role == "control" ? PeerRole::kControl
                                        : PeerRole::kUnknown;
  if (parsed == PeerRole::kUnknown) throw ProtocolError("unknown role \"" + role + "\"");
  const Value* name = hello->find("name");
  peer->identify(parsed, name && name->isString() ? name->asString() : std::string());
  return true;
}

}  // namespace

std::string Peer::describe() const {
  std::string text = roleName(role_);
  if (!name_.empty()) text += " " + name_;
  return text + " at " + connection_->peer() + " #" + std::to_string(number_);
}

void deliver(Outbox& outbox) {
  for (Outgoing& item : outbox) {
    if (!item.to->send(item.message))
      trace().recordString(kTraceDetail, "message to %s not sent: connection closed",
                           item.to->describe().c_str());
  }
  outbox.clear();
}

void servePeer(const PeerPtr& peer, NoxelDaemon& daemon) {
  bool joined = false;
  try {
    if (greet(peer)) {
      peer->send(daemon.welcome());
      daemon.peerJoined(peer);
      joined = true;
      while (std::optional<Value> message = peer->connection().receive())
        daemon.handle(peer, std::move(*message));
    }
  } catch (const ProtocolError& error) {
    trace().recordString(kTraceErrors, "protocol error from %s: %s", peer->describe().c_str(),
                         error.what());
    peer->send(errorMessage(errorValue(kErrorNotValid, "2640-103 The message is refused: %1$s\n",
                                       std::string(error.what()))));
  } catch (const std::exception& error) {
    trace().recordString(kTraceErrors, "connection %s failed: %s", peer->describe().c_str(),
                         error.what());
  }
  peer->connection().shutdown();
  if (joined) daemon.peerLeft(peer);
}

}  // namespace qznoxel
