/*
 * Opens a client session to a Noxel daemon, this node's own or one over TCP, and shares its one
 * connection between requests and events. Session::open runs the greeting on the calling thread,
 * with the answer to a challenge over TCP, and starts the session's thread last. From then on one
 * thread at a time reads, the one that set reading_: a waiting request while there is one,
 * otherwise the session's thread once events are expected. The reader files messages under mutex_
 * into pending_ or events_ and wakes the others through changed_. The first stop code recorded
 * stays, and later requests throw it.
 */
#include "quelt/mc/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "quelt/cu/cluster.h"
#include "quelt/cu/error.h"
#include "quelt/cu/hostname.h"
#include "quelt/cu/user_name.h"
#include "quelt/link/connection.h"
#include "quelt/link/handshake.h"
#include "quelt/mc/mc.h"
#include "quelt/sec/host_proof.h"
#include "quelt/sec/sec.h"

namespace quelt_mc {

namespace {

using quelt_link::Map;
using quelt_link::Value;

// A remote daemon that vanishes without closing is noticed by TCP keepalive
// after about 25 s, so a waiting request fails instead of hanging.
void enableKeepalive(int fd) {
  // The first probe goes out after 10 s of silence and three probes 5 s apart may go unanswered:
  // 10 + 3 * 5 = 25 s. A refused option does not fail the session; the system's own timing then
  // applies.
  int on = 1, idle = 10, interval = 5, probes = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// This node's address, which sessions to other nodes come from ("" when the
// node has no configuration).
std::string ownNodeAddress() {
  try {
    return quelt_cu::readNodeConfig().address;
  } catch (const quelt_cu::ClusterInfoError&) {
    return "";
  }
}

// A fresh nonce for the daemon to sign.
std::string newNonce() {
  // The key generator serves as the source of randomness: the nonce is the first
  // kHandshakeNonceLength bytes of a fresh key, and a shorter key counts as a failure. The buffer
  // is released on both paths, after the bytes are copied out.
  sec_buffer_desc key{0, nullptr};
  if (sec_generate_key(&key) != SEC_E_OK || key.length < quelt_link::kHandshakeNonceLength) {
    sec_release_buffer(&key);
    throw SessionError(MC_ENOMEM, "no random nonce for the session");
  }
  std::string nonce(static_cast<const char*>(key.value), quelt_link::kHandshakeNonceLength);
  sec_release_buffer(&key);
  return nonce;
}

// Joins names for an error text: a, b and c give "a", "b" or "c". A single name stands alone and
// an empty list gives an empty text.
std::string quotedList(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += "\"" + names[i] + "\"";
  }
  return text;
}

// The host token under which the daemon proved itself: its challenge's
// signature over this session's nonce verifies under the token trusted
// for the host dialled, the address reached or one of the contact's key
// names (or under this node's own key). Throws SessionError when it does
// not, or when this node trusts no key for the daemon at all: a proof for
// it could otherwise be handed on by whatever daemon answered.
std::string daemonToken(const Value& challenge, const std::string& nonce, const Contact& contact,
                        const std::string& address) {
  const Value* version = challenge.find("handshake");
  const Value* signature = challenge.find("sig");
  // A missing or nil field, or another handshake version, ends here with MC_EPROTOCOL, before a
  // token is looked up.
  if (!version || version->isNil() || version->asUint() != quelt_link::kHandshakeVersion ||
      !signature || signature->isNil())
    throw SessionError(MC_EPROTOCOL, "the Noxel daemon at " + contact.host +
                                         " does not prove its host key (this client needs "
                                         "handshake version " +
                                         std::to_string(quelt_link::kHandshakeVersion) + ")");
  // The signed text contains the nonce this session made, so a signature taken from another
  // session does not verify here.
  const std::string text = quelt_link::daemonProofText(nonce, challenge.at("nonce").asBytes().data,
                                                       challenge.at("node_name").asString(),
                                                       challenge.at("node_id").asUint());
  const std::string& signed_bytes = signature->asBytes().data;
  // The order of lookup: the host as dialled, the address reached, then the contact's key names.
  // When the host was given as that same address, the duplicate check below leaves one lookup for
  // both.
  std::vector<std::string> names{contact.host, address};
  names.insert(names.end(), contact.key_names.begin(), contact.key_names.end());
  // Two lists, because the failures at the end differ: trusted holds the names whose token did not
  // verify, looked_up holds each name tried.
  std::vector<std::string> looked_up, trusted;
  for (const std::string& name : names) {
    if (name.empty() || std::find(looked_up.begin(), looked_up.end(), name) != looked_up.end())
      continue;
    looked_up.push_back(name);
    std::string token;
    switch (quelt_sec::trustedTokenOf(name, &token)) {
      case quelt_sec::TrustedToken::kFound:
        // A token that does not verify is no failure yet; a later name may hold the right one.
        if (quelt_sec::verifiesUnderToken(token, text, signed_bytes)) return token;
        trusted.push_back(name);
        break;
      // A store that cannot be read ends the search. Going on to the next name could end in the
      // message that no key is trusted, which is not known at this point.
      case quelt_sec::TrustedToken::kLocked:
        throw SessionError(MC_ECONNECT,
                           "the trusted host tokens of this node could not be read in time: their "
                           "store stayed locked. Try again.");
      case quelt_sec::TrustedToken::kUnreadable:
        throw SessionError(MC_ECONNECT,
                           "the trusted host tokens of this node cannot be read by this user, so "
                           "the Noxel daemon at " +
                               contact.host + " cannot be checked");
      case quelt_sec::TrustedToken::kNotFound:
        break;
    }
  }
  // A daemon of this node, reached over TCP, holds this node's own key.
  if (std::string own = quelt_sec::ownHostToken();
      !own.empty() && quelt_sec::verifiesUnderToken(own, text, signed_bytes))
    return own;
  // Some name had a token, but neither it nor this node's own key fits the signature: a wrong key,
  // as opposed to the unknown host reported below.
  if (!trusted.empty())
    throw SessionError(MC_ECONNECT, "the Noxel daemon at " + contact.host + " (" + address +
                                        ") does not prove the host key trusted under " +
                                        quotedList(trusted) + ": it is not the daemon of " +
                                        contact.host);
  throw SessionError(MC_ECONNECT,
                     "no host key of " + contact.host +
                         " is trusted on this node (no trusted host token under " +
                         quotedList(looked_up) +
                         "), so the daemon reached there cannot prove which node it is. Trust "
                         "that node's host token first (qzhostkey trust)");
}

// The answer to a daemon's challenge: this node's name, address and the
// caller's user, signed with the node's host key over the challenge and
// the daemon's token. A process that cannot use the key, or a session that
// proves nothing (daemon_token ""), answers without a signature and is
// served as unauthenticated.
Value proofFor(const Value& challenge, const std::string& daemon_token) {
  // Stays default-constructed when the node has no configuration; the proof is then sent with
  // those default values.
  quelt_cu::NodeConfig config;
  try {
    config = quelt_cu::readNodeConfig();
  } catch (const quelt_cu::ClusterInfoError&) {
  }
  // The effective user, so a set-user-id program speaks for the user it runs as.
  std::string user = quelt_cu::userName(geteuid());
  Value proof = quelt_link::newMessage("proof");
  proof["node"] = Value(config.node_name);
  proof["address"] = Value(config.address);
  proof["user"] = Value(user);
  // The field is present in each proof; it gets a signature only when there is a daemon token and
  // the host key could sign.
  proof["sig"] = Value();
  if (daemon_token.empty()) return proof;
  // Signing the daemon's token along with its nonce, name and id ties the proof to that one
  // daemon, so it does not fit a challenge from a daemon with another token.
  std::string signature = quelt_sec::signWithHostKey(quelt_link::clientProofText(
      challenge.at("nonce").asBytes().data, challenge.at("node_name").asString(),
      challenge.at("node_id").asUint(), daemon_token, config.node_name, user));
  if (!signature.empty()) proof["sig"] = Value(quelt_link::Bytes{signature});
  return proof;
}

std::string hex(uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The text of an error message from the daemon: its error object, or a text.
std::string errorMessageText(const Value& message) {
  // A malformed error object must not hide the refusal itself: the ProtocolError is dropped and
  // the general text below is returned.
  try {
    if (const Value* err = message.find("e"); err && err->isMap()) {
      quelt_cu::ErrorPtr object(quelt_link::errorFromValue(*err));
      return quelt_cu::errorMessage(object.get());
    }
    if (const Value* text = message.find("text"); text && text->isString()) return text->asString();
  } catch (const quelt_link::ProtocolError&) {
  }
  return "the daemon refused the session";
}

// A TCP connection to the contact's daemon; *address gets the address
// reached.
std::unique_ptr<quelt_link::Connection> connectTo(const Contact& contact,
                                                  std::chrono::milliseconds limit,
                                                  std::string* address_reached) {
  if (contact.host.empty()) throw SessionError(MC_EINVALID, "the contact names no host");
  quelt_cu::HostEntry entry;
  in_addr numeric{};
  // Checked before the lookup, so a contact limited to addresses never causes a name to be
  // resolved.
  if (contact.address_only && inet_pton(AF_INET, contact.host.c_str(), &numeric) != 1) {
    throw SessionError(MC_EADDRESS_REQUIRED,
                       "the contact " + contact.host + " is not a dotted IPv4 address");
  }
  if (quelt_cu::lookupHost(contact.host, &entry) != CU_HOST_OK || entry.addresses.empty()) {
    throw SessionError(MC_EHOSTNAME, "the host name " + contact.host + " does not resolve");
  }
  uint16_t port = contact.port;
  // Port 0 means the contact names none; the port in this node's own configuration is used for the
  // other node too.
  if (port == 0) {
    try {
      port = quelt_cu::readNodeConfig().port;
    } catch (const quelt_cu::ClusterInfoError& e) {
      throw SessionError(MC_ECONNECT, std::string("no port for the session: ") + e.what());
    }
  }
  // Only the first address is tried. It is reported to the caller because daemonToken also looks
  // for a token under it.
  const std::string& address = entry.addresses.front();
  *address_reached = address;
  try {
    auto connection = quelt_link::Connection::connectTcp(address, port, limit, ownNodeAddress());
    enableKeepalive(connection->fd());
    return connection;
  } catch (const std::runtime_error& e) {
    throw SessionError(MC_ECONNECT, "cannot reach the Noxel daemon of " + contact.host + " at " +
                                        address + ":" + std::to_string(port) + ": " + e.what());
  }
}

}  // namespace

Session::Session(std::unique_ptr<quelt_link::Connection> connection)
    : connection_(std::move(connection)) {}

std::unique_ptr<Session> Session::open(const std::optional<Contact>& contact,
                                       const std::string& program_name) {
  // One deadline for both waits of the greeting: time spent connecting or on the first answer is
  // taken off what the next receive may use.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::unique_ptr<quelt_link::Connection> connection;
  std::string peer = "unix";
  std::string address;
  if (contact) {
    connection = connectTo(*contact, kStartLimit, &address);
    // From here on peer serves only the error texts; "unix" stands for this node's own daemon.
    peer = contact->host;
  } else {
    try {
      connection = quelt_link::Connection::connectLocal();
    } catch (const std::runtime_error& e) {
      throw SessionError(MC_ECONNECT,
                         std::string("cannot reach this node's Noxel daemon: ") + e.what());
    }
  }
  Value hello = quelt_link::newMessage("hello");
  hello["role"] = "client";
  hello["name"] = program_name;
  // Over TCP the daemon signs this nonce: the session learns which daemon
  // it reached before it proves anything of this node.
  std::string nonce;
  if (contact && !contact->unauthenticated) {
    nonce = newNonce();
    hello["nonce"] = Value(quelt_link::Bytes{nonce});
  }
  if (!connection->send(hello))
    throw SessionError(MC_ECONNECT, "the Noxel daemon at " + peer + " closed the connection");

  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // If connecting used up the whole limit, the difference is zero or negative. At least 1 ms keeps
  // the limit positive and still picks up an answer that is already there.
  if (remaining < std::chrono::milliseconds(1)) remaining = std::chrono::milliseconds(1);
  std::optional<Value> answer;
  try {
    answer = connection->receive(remaining);
  } catch (const quelt_link::ProtocolError& e) {
    throw SessionError(MC_EPROTOCOL, std::string("bad welcome from ") + peer + ": " + e.what());
  }
  // No message has two causes, told apart by closed(): the daemon hung up, or the limit ran out.
  if (!answer) {
    if (connection->closed())
      throw SessionError(MC_ECONNECT, "the Noxel daemon at " + peer + " closed the connection");
    throw SessionError(MC_ECONNECT, "the Noxel daemon at " + peer + " did not answer within " +
                                        std::to_string(kStartLimit.count()) + " ms");
  }
  // A daemon reached over TCP first asks this node to prove who it is.
  if (contact && quelt_link::messageType(*answer) == "challenge") {
    // Covers reading the challenge, the proof and the second receive, so a missing or mistyped
    // field in any of them becomes MC_EPROTOCOL. A SessionError from daemonToken passes through
    // with its own code.
    try {
      // An unauthenticated contact sent no nonce, so there is nothing to verify; the empty token
      // makes proofFor leave out the signature.
      std::string token =
          contact->unauthenticated ? std::string() : daemonToken(*answer, nonce, *contact, address);
      if (!connection->send(proofFor(*answer, token)))
        throw SessionError(MC_ECONNECT, "the Noxel daemon at " + peer + " closed the connection");
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (remaining < std::chrono::milliseconds(1)) remaining = std::chrono::milliseconds(1);
      answer = connection->receive(remaining);
    } catch (const quelt_link::ProtocolError& e) {
      throw SessionError(MC_EPROTOCOL, std::string("bad challenge from ") + peer + ": " + e.what());
    }
    if (!answer)
      throw SessionError(MC_ECONNECT, "the Noxel daemon at " + peer + " did not answer within " +
                                          std::to_string(kStartLimit.count()) + " ms");
  }
  // The session owns the connection from here. If a check below throws, the destructor shuts the
  // connection down, and there is no thread to join yet.
  std::unique_ptr<Session> session(new Session(std::move(connection)));
  session->peer_ = peer;
  try {
    const std::string& type = quelt_link::messageType(*answer);
    if (type == "error") throw SessionError(MC_ECONNECT, errorMessageText(*answer));
    if (type != "welcome")
      throw SessionError(MC_EPROTOCOL, "expected a welcome from " + peer + ", got " + type);
    // The welcome's fields are optional: one that is absent leaves its member as it was
    // constructed. A node_id of the wrong type still throws and is reported as a bad welcome.
    if (const Value* v = answer->find("node_name"); v && v->isString())
      session->welcome_.node_name = v->asString();
    if (const Value* v = answer->find("node_id"); v && !v->isNil())
      session->welcome_.node_id = v->asUint();
    if (const Value* v = answer->find("cluster"); v && v->isString())
      session->welcome_.cluster = v->asString();
  } catch (const quelt_link::ProtocolError& e) {
    throw SessionError(MC_EPROTOCOL, std::string("bad welcome from ") + peer + ": " + e.what());
  }
  // Must exist before the thread starts, since waitReadable polls it. Non-blocking, so neither a
  // kick nor draining it can hang.
  session->kick_ = quelt_cu::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!session->kick_.valid())
    throw SessionError(MC_ECONNECT, std::string("cannot make an eventfd: ") + strerror(errno));
  // The thread holds a plain pointer. That works because the Session stays at its heap address and
  // the destructor joins the thread before the members go away.
  session->reader_ = std::thread([s = session.get()] { s->readLoop(); });
  return session;
}

// end() has to come before the join: it wakes a thread parked on reader_free_ and shuts down the
// connection that the thread may be polling. A join alone could wait forever.
Session::~Session() {
  end();
  if (reader_.joinable()) reader_.join();
}

// The session's thread. It reads only while events are expected and no request waits; each round
// takes the reader role, handles at most one message and gives the role back.
void Session::readLoop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // With no event expected the thread sleeps here for good, and requests read their replies
      // themselves. The stop code is part of the condition so that stop() can end the sleep.
      reader_free_.wait(lock, [&] {
        return stop_code_ != 0 || (events_expected_ && !reading_ && requests_waiting_ == 0);
      });
      if (stop_code_ != 0) return;
      reading_ = true;
      reader_polling_ = true;
    }
    // Buffered data is asked about first: poll sees only the socket and would sleep on bytes the
    // connection has already taken from it.
    bool readable = connection_->hasBuffered() || waitReadable();
    bool reading_on = readable && readOne();
    // Giving up the role and waking the waiters happen under one lock. A request that found
    // reading_ set waits on changed_ and now becomes the reader.
    std::lock_guard lock(mutex_);
    reader_polling_ = false;
    reading_ = false;
    changed_.notify_all();
    // readOne gives false only after stop(), so the thread is finished. After a kick readable is
    // false, and the loop goes back to wait until the requests are done.
    if (readable && !reading_on) return;
  }
}

// Sleeps without a limit until the socket has something (true) or a request wants the reader role
// (false). If both are ready the socket wins, and the kick stays in the eventfd for a later round.
bool Session::waitReadable() {
  pollfd waiting[2] = {{connection_->fd(), POLLIN, 0}, {kick_.get(), POLLIN, 0}};
  for (;;) {
    int ready = poll(waiting, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A failed poll is left to the read, which sees the broken socket.
    if (ready < 0 || waiting[0].revents != 0) return true;
    // Reading resets the eventfd's counter to 0, so several kicks count as one. Left undrained, it
    // would make each later poll return at once.
    uint64_t count;
    ssize_t ignored = read(kick_.get(), &count, sizeof count);
    (void)ignored;
    return false;
  }
}

// Needs mutex_ held. The last request to leave gives the socket back to the session's thread; one
// notify is enough, as no other thread waits on reader_free_.
void Session::stopWaiting() {
  if (--requests_waiting_ == 0 && events_expected_) reader_free_.notify_one();
}

// Needs mutex_ held. When the thread is not polling no kick is needed, because it checks
// requests_waiting_ under the same mutex before it takes the role. A kick that arrives while it
// handles a message stays behind and costs one extra round later.
void Session::kickReader() {
  if (!reader_polling_) return;
  uint64_t one = 1;
  ssize_t ignored = write(kick_.get(), &one, sizeof one);
  (void)ignored;
}

// Receives and files one message. The caller must hold the reader role but not mutex_, which
// file() and stop() lock themselves. Without a limit it blocks until a message comes or the
// connection ends. False means the session has been stopped; true also covers a limit that ran
// out.
bool Session::readOne(std::optional<std::chrono::milliseconds> limit) {
  std::optional<Value> message;
  try {
    message = connection_->receive(limit);
  } catch (const quelt_link::ProtocolError& e) {
    // After a broken frame the start of the next one is unknown, so the connection cannot go on.
    // The reason is recorded before the shutdown, so the closing does not replace it.
    stop(MC_EPROTOCOL, std::string("the daemon sent a broken frame: ") + e.what());
    connection_->shutdown();
    return false;
  }
  if (!message) {
    if (limit && !connection_->closed()) return true;  // nothing came within the limit
    stop(MC_ECONNLOST, "the connection to the Noxel daemon at " + peer_ + " closed");
    return false;
  }
  try {
    file(std::move(*message));
  } catch (const quelt_link::ProtocolError& e) {
    stop(MC_EPROTOCOL, std::string("the daemon sent a bad message: ") + e.what());
    connection_->shutdown();
    return false;
  }
  return true;
}

// Sorts a message to its waiter; other types are dropped. Called by the reader without mutex_. A
// reply without a usable id throws ProtocolError, which readOne turns into the end of the session.
void Session::file(Value message) {
  const std::string& type = quelt_link::messageType(message);
  if (type == "reply") {
    uint64_t id = message.at("id").asUint();
    std::lock_guard lock(mutex_);
    // No entry means the request has already given up, for example after its time limit; its late
    // reply is dropped.
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      it->second.reply = std::move(message);
      it->second.done = true;
      changed_.notify_all();
    }
  } else if (type == "event") {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(message));
    changed_.notify_all();
  } else if (type == "error") {
    // The daemon is about to close; keep its reason for the waiters.
    stop(MC_ECONNLOST, errorMessageText(message));
  }
}

// Records why the session is over and wakes both kinds of waiters: requests and nextEvent on
// changed_, the session's thread on reader_free_. Must be called without mutex_.
void Session::stop(int code, const std::string& reason) {
  std::lock_guard lock(mutex_);
  // The first reason wins. When the daemon sends an error and then closes, the callers see its
  // error text and not the plain "closed" that follows.
  if (stop_code_ == 0) {
    stop_code_ = code;
    stop_reason_ = reason;
  }
  changed_.notify_all();
  reader_free_.notify_all();
}

// May be called from another thread and more than once. The code is set before the shutdown, so a
// reader that then sees the connection close cannot record it as a loss.
void Session::end() {
  stop(MC_ESESSION_ENDED, "the session was ended");
  connection_->shutdown();
}

bool Session::ended() const {
  std::lock_guard lock(mutex_);
  return stop_code_ != 0;
}

// Sends one request and waits for its reply, for at most reply_limit_. Several threads may wait
// together: one of them reads and files replies for all, the others sleep on changed_. Throws
// SessionError when the session is over, the message cannot be sent or the time runs out. Must be
// called without mutex_.
Value Session::request(const std::string& class_name, const std::string& op, Map args) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (stop_code_ != 0) throw SessionError(stop_code_, stop_reason_);
    id = next_id_++;
    // The entry is made before the request is sent; another thread may read the reply before this
    // one gets back to waiting, and without an entry it would be dropped.
    pending_[id];
    // Events come only for registrations: from the first one on, the
    // session's thread reads between requests.
    if (op == "reg_event") events_expected_ = true;
    // The session's thread leaves the socket to this thread before the reply
    // can come.
    ++requests_waiting_;
    // Counted and kicked under one lock: the thread leaves its poll, finds requests_waiting_ above
    // 0 and stays off the socket until stopWaiting.
    kickReader();
  }
  Value message = quelt_link::newMessage("request");
  message["id"] = id;
  message["class"] = class_name;
  message["op"] = op;
  message["args"] = std::move(args);
  bool sent = false;
  try {
    sent = connection_->send(message);
  } catch (const quelt_link::ProtocolError& e) {
    // Nobody will answer this request, so its entry and its place in the count go. A count left
    // too high would keep the session's thread from ever reading events again.
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    stopWaiting();
    throw SessionError(MC_EINVALID, std::string("the request cannot be sent: ") + e.what());
  }
  std::unique_lock lock(mutex_);
  // A failed send marks the session as lost but keeps a code set earlier. It sets no reason, which
  // is why the throw further down has a text of its own.
  if (!sent) stop_code_ = stop_code_ ? stop_code_ : MC_ECONNLOST;
  // Counted from after the send, so a slow send does not shorten the wait for the reply.
  const auto deadline = std::chrono::steady_clock::now() + reply_limit_;
  bool timed_out = false;
  // Both conditions are checked again after each wake, since changed_ also signals events, other
  // requests' replies and a freed reader role.
  while (!pending_[id].done && stop_code_ == 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    // Rounded up: 0.4 ms left becomes 1 ms. Rounded down it would be 0, and the loop would spin
    // until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Someone else reads, either another request or the session's thread before it has reacted to
    // the kick. Its notify brings this thread back to check for its reply or a free role.
    if (reading_) {
      changed_.wait_for(lock, left);
      continue;
    }
    // Taken under the lock, so two requests cannot both become the reader. The lock is let go
    // while reading because filing the message needs it. Example: A reads B's reply, then its own;
    // with two requests counted, A wakes the rest as it leaves.
    reading_ = true;
    lock.unlock();
    readOne(left);
    lock.lock();
    reading_ = false;
    // Another waiting request takes the role over.
    if (requests_waiting_ > 1) changed_.notify_all();
  }
  // Taken out before the entry is erased; a reply filed after this point finds no entry.
  Pending done = std::move(pending_[id]);
  pending_.erase(id);
  stopWaiting();
  if (timed_out && !done.done) {
    throw SessionError(MC_ETIMEDOUT, "the Noxel daemon at " + peer_ + " did not answer " + op +
                                         " on " + (class_name.empty() ? "the daemon" : class_name) +
                                         " within " + std::to_string(reply_limit_.count()) + " ms");
  }
  // Without a reply and without a timeout the loop can only have ended on a stop code. A reply
  // that did arrive is returned even if the session stopped meanwhile.
  if (!done.done) {
    throw SessionError(
        stop_code_, stop_reason_.empty() ? "the connection to the daemon dropped" : stop_reason_);
  }
  if (!done.reply.isMap()) throw SessionError(MC_EPROTOCOL, "the reply is not a map");
  return std::move(done.reply);
}

// Gives the oldest event, or nullopt when the limit passes without one. Without a limit it waits
// until an event or the end of the session. It does not read itself; it relies on the session's
// thread or a waiting request to fill events_.
std::optional<Value> Session::nextEvent(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  // A thread that waits for events needs the session's thread reading.
  if (!events_expected_) {
    events_expected_ = true;
    // With a request waiting no wake-up is needed here: stopWaiting sees events_expected_ and
    // wakes the thread when the last request leaves.
    if (requests_waiting_ == 0) reader_free_.notify_one();
  }
  auto ready = [&] { return !events_.empty() || stop_code_ != 0; };
  if (limit)
    changed_.wait_for(lock, *limit, ready);
  else
    changed_.wait(lock, ready);
  // An ended session delivers nothing more; a lost one first hands out what
  // arrived before the loss.
  if (stop_code_ == MC_ESESSION_ENDED) throw SessionError(stop_code_, stop_reason_);
  // Events come before the stop code: if two arrived before the connection was lost, two calls
  // return them and the third throws.
  if (!events_.empty()) {
    Value event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  if (stop_code_ != 0) throw SessionError(stop_code_, stop_reason_);
  return std::nullopt;
}

// Notes the class for a handle's class_id, replacing an earlier name, so classOfHandle can answer
// without asking the daemon.
void Session::rememberHandleClass(const qz_resource_handle_t& handle,
                                  const std::string& class_name) {
  std::lock_guard lock(mutex_);
  class_by_hash_[handle.class_id] = class_name;
}

// Finds the class name for a handle's class_id, first among those known, then by asking the daemon
// for its classes. The lock is released in between because request() takes the same mutex, which
// is not recursive.
std::string Session::classOfHandle(const qz_resource_handle_t& handle) {
  {
    std::lock_guard lock(mutex_);
    auto it = class_by_hash_.find(handle.class_id);
    if (it != class_by_hash_.end()) return it->second;
  }
  // The empty class name addresses the daemon itself. An id that stays unknown is not remembered,
  // so each further call for it asks again.
  Value reply = request("", "list_classes", {});
  if (const Value* answers = reply.find("answers"); answers && answers->isArray()) {
    for (const Value& answer : answers->asArray()) {
      const Value* classes = answer.find("classes");
      if (!classes || !classes->isArray()) continue;
      // Each row is an array with the class name first. All names are stored under the id computed
      // from them, so one answer serves later handles of other classes too.
      for (const Value& row : classes->asArray()) {
        const std::string& name = row.asArray().at(0).asString();
        std::lock_guard lock(mutex_);
        // emplace leaves an entry that is already there, such as one from rememberHandleClass.
        class_by_hash_.emplace(cu_class_id_1(name.c_str()), name);
      }
    }
  }
  std::lock_guard lock(mutex_);
  auto it = class_by_hash_.find(handle.class_id);
  if (it != class_by_hash_.end()) return it->second;
  throw SessionError(MC_EINVALID, "no class of the daemon makes resource handles of class id " +
                                      hex(handle.class_id));
}

}  // namespace quelt_mc
