#include "peer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "answers.h"
#include "daemon.h"
#include "noxel_trace.h"
#include "quelt/cu/clock.h"
#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"

namespace qznoxel {

namespace {

using quelt_link::ProtocolError;
using quelt_link::Value;

// A connection that says nothing this long after connecting is dropped.
constexpr std::chrono::seconds kHelloLimit(30);
// A client or control peer that holds nothing (no event registration, no
// request waiting) and says nothing this long is dropped, so idle sessions
// cannot fill the daemon. Managers are never idle in this sense.
constexpr std::chrono::seconds kIdleLimit(600);

// A fixed wait of the daemon in real time: the stand-in clock's scale
// (QUELT_TIME_SCALE) shrinks it as it shrinks every other wait.
std::chrono::milliseconds realWait(std::chrono::seconds wait) {
  double scale = 1.0;
  if (auto* scaled = dynamic_cast<const quelt_cu::ScaledClock*>(&quelt_cu::processClock()))
    scale = scaled->scale();
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(wait * scale);
  return std::max(real, std::chrono::milliseconds(1));
}

// The next message of a joined peer; nothing when it closed or stayed idle
// past the limit while holding nothing.
std::optional<Value> nextMessage(const PeerPtr& peer, NoxelDaemon& daemon) {
  for (;;) {
    std::optional<Value> message = peer->connection().receive(realWait(kIdleLimit));
    if (message || peer->connection().closed()) return message;
    if (daemon.mayDropIdle(*peer)) {
      trace().recordString(kTraceInfo, "%s idle for %llds: closed", peer->describe().c_str(),
                           static_cast<long long>(kIdleLimit.count()));
      return std::nullopt;
    }
  }
}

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
  std::optional<Value> hello = peer->connection().receive(realWait(kHelloLimit));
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
  if (parsed == PeerRole::kUnknown)
    throw ProtocolError("unknown role \"" + quelt_cu::boundedText(role, 32) + "\"");
  const Value* given = hello->find("name");
  std::string name = given && given->isString() ? given->asString() : std::string();
  // Names reach traces, and a manager's name names its files: a plain name
  // only, and a manager must have one.
  if ((!name.empty() || parsed == PeerRole::kResourceManager) && !quelt_cu::isPlainName(name))
    throw ProtocolError("the name in the hello is not a plain name of at most " +
                        std::to_string(quelt_cu::kMostPlainNameLength) +
                        " letters, digits, '.', '_', '-' or '@'");
  peer->identify(parsed, std::move(name));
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
      while (std::optional<Value> message = nextMessage(peer, daemon)) {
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
                         quelt_cu::boundedText(error.what()).c_str());
    peer->send(errorMessage(errorValue(kErrorNotValid, "2640-103 The message is refused: %1$s\n",
                                       std::string(error.what()))));
  } catch (const std::exception& error) {
    trace().recordString(kTraceErrors, "connection %s failed: %s", peer->describe().c_str(),
                         quelt_cu::boundedText(error.what()).c_str());
  }
  peer->connection().shutdown();
  if (joined) daemon.peerLeft(peer);
}

}  // namespace qznoxel
