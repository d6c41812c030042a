#include "peer.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "answers.h"
#include "daemon.h"
#include "noxel_trace.h"
#include "quelt/cu/clock.h"
#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"
#include "quelt/link/handshake.h"
#include "quelt/sec/host_proof.h"
#include "quelt/sec/sec.h"

namespace qznoxel {

namespace {

using quelt_link::ProtocolError;
using quelt_link::Value;

// A connection that says nothing this long after connecting is dropped.
constexpr std::chrono::seconds kHelloLimit(30);
// Before a TCP peer is welcomed it sends only its hello and its proof (a few
// hundred bytes): its frames and their decoded form are held to these.
constexpr size_t kMostFrameBeforeWelcome = 4096;
constexpr size_t kMostDecodedBeforeWelcome = 64u << 10;
// A TCP peer that proved nothing and whose last this many requests were all
// refused is dropped: it only holds a seat another peer could use.
constexpr uint64_t kMostRefusedInARow = 64;
// A client or control peer that holds nothing (no event registration, no
// request waiting) and says nothing this long is dropped, so idle sessions
// cannot fill the daemon. Managers are never idle in this sense.
constexpr std::chrono::seconds kIdleLimit(600);

// A fixed wait of the daemon in real time: the stand-in clock's scale
// (QUELT_TIME_SCALE) shrinks it as it shrinks every other wait.
std::chrono::milliseconds realWait(std::chrono::seconds wait) {
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(quelt_cu::realDurationOf(wait));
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

// A fresh random challenge.
std::string newNonce() {
  sec_buffer_desc key{0, nullptr};
  if (sec_generate_key(&key) != SEC_E_OK) throw std::runtime_error("no random challenge");
  std::string nonce(static_cast<const char*>(key.value), key.length);
  sec_release_buffer(&key);
  return nonce;
}

// No seat is free for a session that proved nothing.
struct NoSeat {};
// An unauthenticated peer whose requests are all refused.
struct AllRefused {};

// The trusted host tokens could not be read in time to check a proof.
class KeyLookupTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The daemon's side of the TCP handshake: it proves its own host key over
// the peer's nonce (when the hello carried one), and the peer proves which
// node it is; its identity, unknown when it proves nothing (it is then
// served only what the access-control file grants unauthenticated peers);
// nothing when the peer closed or sent no answer in time.
std::optional<PeerIdentity> challenge(const PeerPtr& peer, const quelt_cu::NodeConfig& config,
                                      const std::string& peer_nonce) {
  ChallengeSent sent{newNonce(), config.node_name, config.node_id, quelt_sec::ownHostToken()};
  Value message = quelt_link::newMessage("challenge");
  message["handshake"] = Value(quelt_link::kHandshakeVersion);
  message["nonce"] = Value(quelt_link::Bytes{sent.nonce});
  message["node_name"] = Value(sent.node_name);
  message["node_id"] = Value(sent.node_id);
  message["sig"] = Value();
  if (!peer_nonce.empty() && !sent.own_token.empty()) {
    std::string signature = quelt_sec::signWithHostKey(
        quelt_link::daemonProofText(peer_nonce, sent.nonce, sent.node_name, sent.node_id));
    if (!signature.empty()) message["sig"] = Value(quelt_link::Bytes{signature});
  }
  if (!peer->send(message)) return std::nullopt;
  std::optional<Value> proof = peer->connection().receive(realWait(kHelloLimit));
  if (!proof) return std::nullopt;
  const std::string& where = peer->connection().peer();
  std::string address = where.substr(0, where.rfind(':'));
  std::string why;
  bool timed_out = false;
  PeerIdentity identity = checkProof(*proof, sent, address, &why, &timed_out);
  // A key lookup that timed out is said as such, and the peer may try again;
  // it is not served as unauthenticated.
  if (timed_out) throw KeyLookupTimedOut(why);
  if (identity.kind == PeerIdentity::Kind::kUnknown)
    trace().recordString(kTraceInfo, "%s proved no identity: %s", peer->describe().c_str(),
                         quelt_cu::boundedText(why).c_str());
  return identity;
}

// The nonce a TCP peer's hello carries for the daemon to sign; "" when it
// carries none (a peer that will not check the daemon). Throws
// ProtocolError for one that is not kHandshakeNonceLength bytes.
std::string helloNonce(const Value& hello) {
  const Value* nonce = hello.find("nonce");
  if (!nonce || nonce->isNil()) return "";
  if (nonce->asBytes().data.size() != quelt_link::kHandshakeNonceLength)
    throw ProtocolError("the nonce in the hello is not " +
                        std::to_string(quelt_link::kHandshakeNonceLength) + " bytes");
  return nonce->asBytes().data;
}

// Reads the hello and identifies the peer. Throws ProtocolError.
bool greet(const PeerPtr& peer, const quelt_cu::NodeConfig& config) {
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
  // Managers take the requests of their classes: only local processes of
  // the system may publish.
  if (parsed == PeerRole::kResourceManager && !peer->isLocal())
    throw ProtocolError("resource managers connect on the local socket only");
  peer->identify(parsed, std::move(name));
  if (peer->isLocal()) {
    peer->prove(localIdentity(peer->connection().fd()));
    if (parsed == PeerRole::kResourceManager && !peer->identity().isSystem())
      throw ProtocolError("user " + peer->identity().user +
                          " may not serve resource classes (root or the daemon's user only)");
  } else {
    std::optional<PeerIdentity> proven = challenge(peer, config, helloNonce(*hello));
    if (!proven) {
      trace().recordString(kTraceInfo, "no answer to the challenge from %s",
                           peer->describe().c_str());
      return false;
    }
    peer->prove(std::move(*proven));
  }
  return true;
}

}  // namespace

bool Peer::hungUp() const {
  pollfd waiting{connection_->fd(), POLLRDHUP, 0};
  if (poll(&waiting, 1, 0) < 0) return false;
  return (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Peer::send(const Value& message) {
  return sendFrames(quelt_link::encodeFrame(message));
}

bool Peer::sendFrames(std::string frames) {
  if (outlet_) return outlet_->send(std::move(frames), shared_from_this());
  return connection_->sendFrames(std::move(frames));
}

std::string Peer::describe() const {
  std::string text = roleName(role_);
  if (!name_.empty()) text += " " + name_;
  if (role_ != PeerRole::kUnknown) text += " (" + identity_.describe() + ")";
  return text + " at " + connection_->peer() + " #" + std::to_string(number_);
}

namespace {

// The frame of a message, checked against the frame limit before it goes
// out: a reply too large for one frame is answered with an error instead
// (the client would otherwise wait for ever); any other message too large
// is dropped with a trace line. "" when nothing is to be sent.
std::string frameWithinLimit(Outgoing& item) {
  if (!item.frame.empty()) return std::move(item.frame);
  try {
    return quelt_link::encodeFrame(item.message);
  } catch (const ProtocolError& error) {
    const std::string& type = quelt_link::messageType(item.message);
    trace().recordString(kTraceErrors, "%s to %s not sent: %s", type.c_str(),
                         item.to->describe().c_str(), error.what());
    if (type != "reply") return "";
    Value refused =
        replyMessage(item.message.at("id").asUint(), {}, frameLimitError(OverLimit::kAnswer));
    return quelt_link::encodeFrame(refused);
  }
}

}  // namespace

void deliver(Outbox& outbox) {
  // What goes to one peer leaves in one write, in the order it was decided.
  std::vector<std::pair<PeerPtr, std::string>> writes;
  writes.reserve(outbox.size());
  for (Outgoing& item : outbox) {
    std::string frame = frameWithinLimit(item);
    if (frame.empty()) continue;
    auto same = std::find_if(writes.begin(), writes.end(),
                             [&](const auto& write) { return write.first == item.to; });
    if (same == writes.end())
      writes.emplace_back(std::move(item.to), std::move(frame));
    else
      same->second += frame;
  }
  outbox.clear();
  for (auto& [to, frames] : writes) {
    if (!to->sendFrames(std::move(frames)))
      trace().recordString(kTraceDetail, "message to %s not sent: connection closed",
                           to->describe().c_str());
  }
}

namespace {

// Serves the next message of a joined peer, and those that came in the same
// read, before anything is sent, so that what goes to one peer (replies to
// one client, requests to one manager) leaves in one write. False when the
// peer closed or stayed idle. A manager's messages are served as they came,
// so that replies pass on without being decoded.
bool serveNext(const PeerPtr& peer, NoxelDaemon& daemon, Outbox& out) {
  quelt_link::Connection& connection = peer->connection();
  if (!peer->isResourceManager()) {
    std::optional<Value> message = nextMessage(peer, daemon);
    if (!message) return false;
    daemon.handle(peer, std::move(*message), out);
    while (connection.hasBuffered() && daemon.hasRoom(*peer)) {
      std::optional<Value> next = connection.receive();
      if (!next) break;
      daemon.handle(peer, std::move(*next), out);
    }
    return true;
  }
  std::optional<std::string> payload;
  while (!payload && !connection.closed()) payload = connection.receivePayload();
  if (!payload) return false;
  daemon.handlePayload(peer, *payload, out);
  while (connection.hasBuffered() && (payload = connection.receivePayload()))
    daemon.handlePayload(peer, *payload, out);
  return true;
}

}  // namespace

void servePeer(const PeerPtr& peer, NoxelDaemon& daemon) {
  bool joined = false;
  quelt_link::Connection& connection = peer->connection();
  if (!peer->isLocal()) {
    connection.limitFrames(kMostFrameBeforeWelcome);
    connection.limitDecodedMessage(kMostDecodedBeforeWelcome);
  }
  UnauthenticatedSeat seat;
  try {
    if (greet(peer, daemon.config())) {
      if (!peer->isLocal() && peer->identity().kind == PeerIdentity::Kind::kUnknown) {
        const std::string& where = connection.peer();
        if (!seat.take(daemon.unauthenticatedSeats(), where.substr(0, where.rfind(':'))))
          throw NoSeat();
      }
      connection.limitFrames(quelt_link::kMaxFramePayload);
      connection.limitDecodedMessage(SIZE_MAX);
      // A client that does not read its answers loses its own session
      // rather than holding up the manager whose replies go to it.
      if (!peer->isResourceManager()) peer->sendThrough(daemon.outlets());
      peer->send(daemon.welcome());
      daemon.peerJoined(peer);
      joined = true;
      Outbox out;  // kept, so its storage serves every batch of this connection
      for (;;) {
        daemon.waitForRoom(*peer);
        try {
          if (!serveNext(peer, daemon, out)) break;
        } catch (const ProtocolError&) {
          daemon.deliver(out);  // what the earlier messages decided still goes out
          throw;
        }
        daemon.deliver(out);
        if (!peer->isLocal() && peer->identity().kind == PeerIdentity::Kind::kUnknown &&
            peer->refusals().refusedInARow() >= kMostRefusedInARow)
          throw AllRefused();
      }
    }
  } catch (const ProtocolError& error) {
    trace().recordString(kTraceErrors, "protocol error from %s: %s", peer->describe().c_str(),
                         quelt_cu::boundedText(error.what()).c_str());
    peer->send(errorMessage(errorValue(kErrorNotValid, "2640-103 The message is refused: %1$s\n",
                                       std::string(error.what()))));
  } catch (const NoSeat&) {
    peer->refusals().refused(
        "%s refused: its address holds %zu unauthenticated sessions or all "
        "hold %zu",
        peer->describe().c_str(), UnauthenticatedSeats::kMostPerAddress,
        UnauthenticatedSeats::kMost);
    peer->send(errorMessage(errorValue(
        kErrorNotProcessed,
        "2640-101 The session is refused: too many unauthenticated sessions are served.\n")));
  } catch (const AllRefused&) {
    // The count of a repeated refusal goes to the trace before the drop.
    peer->refusals().flush();
    trace().recordString(kTraceErrors, "%s dropped: its last %llu requests were all refused",
                         peer->describe().c_str(),
                         static_cast<unsigned long long>(kMostRefusedInARow));
    peer->send(errorMessage(errorValue(
        kErrorNotAuthorized,
        "2640-122 The session is closed: its last %1$s requests were all refused, and an "
        "unauthenticated session that is refused everything holds a seat others need.\n",
        std::to_string(kMostRefusedInARow))));
  } catch (const KeyLookupTimedOut& error) {
    trace().recordString(kTraceErrors, "%s not admitted: %s", peer->describe().c_str(),
                         error.what());
    peer->send(errorMessage(errorValue(kErrorNotProcessed,
                                       "2640-101 The key lookup timed out: %1$s. Try again.\n",
                                       std::string(error.what()))));
  } catch (const std::exception& error) {
    trace().recordString(kTraceErrors, "connection %s failed: %s", peer->describe().c_str(),
                         quelt_cu::boundedText(error.what()).c_str());
  }
  peer->connection().shutdown();
  peer->refusals().flush();
  if (joined) daemon.peerLeft(peer);
}

}  // namespace qznoxel
