#include "peer.h"

#include <algorithm>
#include <chrono>
#include <utility>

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
  // What goes to one peer leaves in one write, in the order it was decided.
  std::vector<std::pair<PeerPtr, std::string>> writes;
  writes.reserve(outbox.size());
  for (Outgoing& item : outbox) {
    std::string frame = quelt_link::encodeFrame(item.message);
    auto same = std::find_if(writes.begin(), writes.end(),
                             [&](const auto& write) { return write.first == item.to; });
    if (same == writes.end())
      writes.emplace_back(std::move(item.to), std::move(frame));
    else
      same->second += frame;
  }
  outbox.clear();
  for (auto& [to, frames] : writes) {
    if (!to->connection().sendFrames(std::move(frames)))
      trace().recordString(kTraceDetail, "message to %s not sent: connection closed",
                           to->describe().c_str());
  }
}

void servePeer(const PeerPtr& peer, NoxelDaemon& daemon) {
  bool joined = false;
  try {
    if (greet(peer)) {
      peer->send(daemon.welcome());
      daemon.peerJoined(peer);
      joined = true;
      Outbox out;  // kept, so its storage serves every batch of this connection
      while (std::optional<Value> message = peer->connection().receive()) {
        try {
          daemon.handle(peer, std::move(*message), out);
          // The messages that came in the same read are served before
          // anything is sent, so that what goes to one peer (replies to one
          // client, requests to one manager) leaves in one write.
          while (peer->connection().hasBuffered()) {
            std::optional<Value> next = peer->connection().receive();
            if (!next) break;
            daemon.handle(peer, std::move(*next), out);
          }
        } catch (const ProtocolError&) {
          daemon.deliver(out);  // what the earlier messages decided still goes out
          throw;
        }
        daemon.deliver(out);
      }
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
