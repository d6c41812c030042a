/*
 * Routes messages between clients and the resource managers that publish classes, serves the
 * daemon's own requests and tells managers of heartbeat changes. A client's request passes
 * accessRefusal, gets an entry in pending_ and goes on under that entry's id; the manager's reply
 * finds the entry and returns under the client's id. Handlers only append to an Outbox, which is
 * sent once mutex_ is released. That mutex covers routes_, pending_ and registrations_ together,
 * while shares_, statuses_, tables_ and control_ are called without it.
 */
#include "daemon.h"

#include <chrono>
#include <thread>

#include "acl_file.h"
#include "answers.h"
#include "group_positions.h"
#include "noxel_trace.h"
#include "quelt/cu/atomic_file.h"
#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"
#include "quelt/di/node_table_backend.h"

namespace qznoxel {

namespace {

// How long a connection that holds a table waits for its next call without
// sleeping.
constexpr std::chrono::microseconds kOpenTransactionSpin(150);

using quelt_link::Array;
using quelt_link::Map;
using quelt_link::ProtocolError;
using quelt_link::Value;

// Requests that only read; every other one writes.
bool isReadingOp(const std::string& op) {
  // An operation missing from this list needs the write right, so a new one that only reads has to
  // be added here.
  static const char* const kReading[] = {
      "enumerate",    "validate",  "query_p",    "query_d",   "definition", "reg_event",
      "list_classes", "di_get_mn", "di_get_ngn", "di_get_dd", "di_get_hb",  "domain_positions"};
  for (const char* reading : kReading)
    if (op == reading) return true;
  return false;
}

// Requests one session may have waiting for their answers; more are read
// only as answers come.
constexpr size_t kMostOutstandingPerSession = 256;

// How long a client's socket may stay full before it loses its session.
constexpr std::chrono::milliseconds kClientSendPatience(1000);

// Event registrations one session may hold.
constexpr size_t kMostRegistrationsPerSession = 1024;

// A peer's next answer with every status waits this long per entry of its
// previous one: a manager (which takes about 10 µs an entry to read one,
// tracing each) then spends a bounded share of its time on them however
// often it asks (one answer per 5 s at 100,000 addresses).
constexpr std::chrono::microseconds kResendSpacingPerEntry(50);

Value statusMessage(int type, std::string data) {
  Value message = quelt_link::newMessage("status");
  message["type"] = Value(type);
  message["flags"] = Value(0);
  message["data"] = Value(quelt_link::Bytes{std::move(data)});
  return message;
}

Value notSupported(const std::string& class_name) {
  return errorValue(kErrorClassNotSupported,
                    "2640-104 The resource class %1$s is not supported by any connected resource "
                    "manager.\n",
                    class_name);
}

// The frame of a request to forward; nothing when it would pass the frame
// limit (the daemon's id can be longer than the client's).
std::optional<std::string> forwardedFrame(const Value& forwarded) {
  try {
    // Passing the frame limit throws. It is caught here so that onRequest can answer with the
    // frame-limit error and withdraw the entry, instead of calling the request's arguments
    // invalid.
    return quelt_link::encodeFrame(forwarded);
  } catch (const ProtocolError&) {
    return std::nullopt;
  }
}

bool hasError(const Value* error) {
  return error && !error->isNil();
}

uint32_t uint32Of(const Value& value) {
  uint64_t number = value.asUint();
  // A plain cast would turn 4294967296 into 0, which reads as "down"; such a value fails the
  // request instead.
  if (number > UINT32_MAX) throw ProtocolError("status value out of range");
  return static_cast<uint32_t>(number);
}

// The error of a request refused for want of a right.
Value missingRight(const PeerIdentity& identity, AccessRight right, const std::string& what) {
  // The class name and the peer's description come from outside and may hold '%', which is why the
  // finished text goes through literalErrorValue and not through a format.
  std::string text = std::string("2640-122 The ") + rightName(right) + " right to " +
                     quelt_cu::boundedText(what, 128) + " is missing for " + identity.describe() +
                     ".";
  // A peer that proved nothing is usually a node whose host key this node
  // does not trust yet: say what the administrator does about it.
  if (identity.kind == PeerIdentity::Kind::kUnknown)
    text +=
        " Trust the calling node's host key (qzhostkey trust NAME TOKEN), give root@NAME an "
        "entry in " +
        quelt_cu::rootPath(kAclFilePath) +
        " and have it read again with \"qzrsrc control refresh qznoxel\".";
  return literalErrorValue(kErrorNotAuthorized, text + "\n");
}

}  // namespace

NoxelDaemon::NoxelDaemon(quelt_cu::NodeConfig config, std::function<void()> stop)
    : config_(std::move(config)),
      tables_(quelt_di::inProcessTableFile()),
      control_(std::move(stop)),
      outlets_(kClientSendPatience),
      interface_resends_(
          [this](const PeerPtr& peer) {
            // The count returned here sets how long the peer's next full answer has to wait: 2000
            // entries at 50 µs each give 100 ms.
            size_t entries = 0;
            std::string data = statuses_.interfaceMessage(config_.node_id, &entries);
            Outbox out;
            out.push_back({peer, statusMessage(kInterfaceStatusMessage, std::move(data))});
            deliver(out);
            return entries;
          },
          kResendSpacingPerEntry),
      node_resends_(
          [this](const PeerPtr& peer) {
            Outbox out;
            for (std::string& node : statuses_.nodeMessages())
              out.push_back({peer, statusMessage(kNodeStatusMessage, std::move(node))});
            // Each node travels in a message of its own, so the outbox size is the number of
            // entries. It is read before deliver, which takes the outbox by non-const reference.
            const size_t entries = out.size();
            deliver(out);
            return entries;
          },
          kResendSpacingPerEntry),
      heartbeat_(
          config_,
          [this] {
            // The heartbeat monitor gets its nodes and tuning through this callback, in a table of
            // its own, and does not reach into tables_.
            HeartbeatMonitor::Table table;
            tables_.store().managedNodes(&table.nodes);
            tables_.store().heartbeat(&table.tuning);
            return table;
          },
          [this](const HeartbeatChanges& changes) { heartbeatChanged(changes); }) {}

bool NoxelDaemon::openHeartbeat(std::string* failure) {
  return heartbeat_.open(failure);
}

void NoxelDaemon::stopHeartbeat() {
  heartbeat_.stop();
}

void NoxelDaemon::heartbeatChanged(const HeartbeatChanges& changes) {
  Outbox out;
  std::vector<std::string> messages;
  if (!changes.interfaces.empty()) {
    // Statuses are recorded before the managers are listed. A manager that joins too late for this
    // broadcast and then asks for the statuses finds the new values already stored.
    statuses_.recordInterfaces(changes.interfaces);
    messages.push_back(encodeInterfaceStatus(config_.node_id, changes.interfaces));
  }
  for (const auto& [node_id, status] : changes.nodes) {
    statuses_.recordNode(node_id, status);
    messages.push_back(encodeNodeStatus(node_id, status));
  }
  for (const auto& [address, status] : changes.interfaces)
    trace().recordString(kTraceInfo, "heartbeat: address %s is %s", address.c_str(),
                         status ? "up" : "down");
  for (const auto& [node_id, status] : changes.nodes)
    trace().recordString(kTraceInfo, "heartbeat: node 0x%016llx is %s",
                         static_cast<unsigned long long>(node_id), status ? "up" : "down");
  {
    std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
    for (const PeerPtr& manager : routes_.managers()) {
      // messages holds the interface message first, if there is one, and the node messages after
      // it. With changed interfaces and two nodes, index 0 is the interface message and 1 and 2
      // are the nodes; without interfaces the nodes start at 0, and next makes both cases work.
      size_t next = 0;
      if (!changes.interfaces.empty())
        out.push_back({manager, statusMessage(kInterfaceStatusMessage, messages[next++])});
      while (next < messages.size())
        out.push_back({manager, statusMessage(kNodeStatusMessage, messages[next++])});
    }
  }
  // Sent after the lock's scope has ended, so writing to the managers does not hold up routing.
  deliver(out);
}

// Only the heartbeat decides the result. Node tables that fail to load, or an access-control file
// that cannot be read, are traced and the daemon starts all the same.
bool NoxelDaemon::start() {
  // Only this daemon writes the tables, and it holds the single-instance
  // lock: a temporary file beside them is what a killed run left.
  if (size_t removed = quelt_cu::removeStaleTemporaries(quelt_di::inProcessTableFile()))
    trace().recordString(kTraceInfo, "%zu stale temporary files of the node tables removed",
                         removed);
  quelt_di::Result loaded = tables_.load();
  if (!loaded.ok())
    trace().recordString(kTraceErrors, "node tables could not be loaded: %s",
                         loaded.detail.c_str());
  control_.start();
  // Without their thread every request is answered at once, as before.
  interface_resends_.start();
  node_resends_.start();
  return heartbeat_.start();
}

Value NoxelDaemon::welcome() const {
  Value message = quelt_link::newMessage("welcome");
  message["node_name"] = Value(config_.node_name);
  message["node_id"] = Value(config_.node_id);
  message["cluster"] = Value(config_.cluster_name);
  return message;
}

void NoxelDaemon::peerJoined(const PeerPtr& peer) {
  trace().recordString(kTraceInfo, "connection from %s", peer->describe().c_str());
  // Clients need no route of their own: pending requests and registrations refer to them directly.
  if (!peer->isResourceManager()) return;
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  routes_.addManager(peer);
}

// Sorts a decoded message by its type. onRequest and onReply take the message by non-const
// reference and move parts out of it, so nothing here may use it after they return. An unknown
// type throws and is left to the caller.
void NoxelDaemon::handle(const PeerPtr& peer, Value message, Outbox& out) {
  const std::string& type = quelt_link::messageType(message);
  if (type == "request") {
    onRequest(peer, message, out);
  } else if (type == "reply") {
    onReply(peer, message, out);
  } else if (type == "publish") {
    onPublish(peer, message, out);
  } else if (type == "event") {
    onEvent(peer, message, out);
  } else if (type == "status") {
    onStatus(peer, message, out);
  } else {
    throw ProtocolError("unexpected message type \"" + quelt_cu::boundedText(type, 32) + "\"");
  }
}

void NoxelDaemon::handlePayload(const PeerPtr& manager, std::string_view payload, Outbox& out) {
  // The short way for answers to client requests: the bytes go on with only the id replaced and no
  // decoding. It needs both fields present, because only onReply fills in missing ones.
  // forwardReply returns false without taking an entry of another kind, so the full decoding below
  // can still find it.
  if (std::optional<quelt_link::RawReply> reply = quelt_link::scanReply(payload))
    if (reply->has_answers && reply->has_error_field && forwardReply(manager, payload, *reply, out))
      return;
  handle(manager, quelt_link::decodePayload(payload), out);
}

void NoxelDaemon::deliver(Outbox& out) {
  // The qualified name is needed, as this member hides the free function. The stop comes second so
  // that the client that asked for it has been sent its answer before the daemon ends.
  qznoxel::deliver(out);
  control_.runPendingStop();
}

void NoxelDaemon::peerLeft(const PeerPtr& peer) {
  Outbox out;
  std::vector<std::string> dropped;
  {
    // The route, the pending requests and the registrations change under one lock. A request
    // routed at the same time either finds no publisher or is already in pending_ and gets
    // answered here.
    std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
    if (peer->isResourceManager()) {
      dropped = routes_.removeManager(*peer);
      for (const PendingRequest& request : pending_.takeAllOn(peer->number()))
        answerDisconnected(request, out);
    }
    for (const Registration& registration : registrations_.removeClient(peer->number())) {
      // Looked up after removeManager, so a leaving manager that also held registrations is not
      // sent messages about its own classes.
      PeerPtr publisher = routes_.publisherOf(registration.class_name);
      if (publisher) out.push_back({publisher, unregisterMessage(registration.id)});
    }
    pending_.forgetClient(peer->number());
  }
  if (peer->isResourceManager()) shares_.forgetManager(peer->number());
  // Done for managers too: onRequest takes requests from any peer, so a manager can also have been
  // a client.
  shares_.forgetClient(peer->number());
  interface_resends_.forget(peer->number());
  node_resends_.forget(peer->number());
  // A node table the connection still holds would otherwise stay tied to a peer that no longer
  // exists.
  tables_.releaseConnection(peer->number());
  deliver(out);
  trace().recordString(kTraceInfo, "connection ended: %s, %zu classes unpublished",
                       peer->describe().c_str(), dropped.size());
}

bool NoxelDaemon::hasRoom(const Peer& peer) {
  // Managers are not held back, since their replies are what free the room that clients wait for.
  if (peer.isResourceManager()) return true;
  if (peer.outlet() && peer.outlet()->backlogged()) return false;
  // This and the backlog test do not need mutex_, so a client stopped by either one costs the
  // router no lock.
  if (shares_.holdsItsShare(peer.number())) return false;
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  // With 255 requests outstanding one more is read; with 256 the client waits until an answer
  // comes.
  return pending_.countFor(peer.number()) < kMostOutstandingPerSession;
}

void NoxelDaemon::waitForRoom(Peer& peer) {
  for (;;) {
    if (hasRoom(peer)) return;
    // Returning does not prove there is room: a peer that hung up is let go as well, so that its
    // thread can go on to end the session.
    if (peer.hungUp() || peer.connection().closed()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool NoxelDaemon::mayDropIdle(const Peer& peer) {
  if (peer.isResourceManager()) return false;
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  // A client that only waits for events or for an answer sends nothing itself, so silence alone
  // does not make it idle.
  return registrations_.countOf(peer.number()) == 0 && !pending_.waitsFor(peer.number());
}

// Appends the error for a request whose manager has gone. The caller must hold mutex_, because a
// registration that was not yet confirmed is removed here.
void NoxelDaemon::answerDisconnected(const PendingRequest& request, Outbox& out) {
  if (request.kind == PendingRequest::Kind::kResend) return;
  if (request.kind == PendingRequest::Kind::kRegistration)
    registrations_.remove(request.registration, request.client_number);
  // The entry holds only a weak reference, so a client that left meanwhile gets nothing. The
  // registration above is removed in either case.
  PeerPtr client = request.client.lock();
  if (!client) return;
  // The class name came from a client and may contain '%', so the text is passed as plain words.
  Value error = literalErrorValue(
      kErrorNotProcessed, "the resource manager serving " + request.class_name + " disconnected");
  out.push_back({client, replyMessage(request.client_id, {}, std::move(error))});
}

void NoxelDaemon::onPublish(const PeerPtr& manager, const Value& message, Outbox& out) {
  if (!manager->isResourceManager())
    throw ProtocolError("publish from a peer that is not a resource manager");
  // The whole message is unpacked before the lock is taken and before any route changes, so a list
  // of the wrong shape throws with the routes as they were.
  std::vector<std::string> classes;
  for (const Value& name : message.at("classes").asArray()) classes.push_back(name.asString());
  Map definitions;
  if (const Value* given = message.find("definitions"); given && !given->isNil())
    definitions = given->asMap();

  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  PublishOutcome outcome = routes_.publish(manager, classes, definitions);
  // A refused class does not undo the others in the same message; the manager gets an error for
  // each refused name, without a request id, since a publish carries none that is read here.
  for (const std::string& name : outcome.refused) {
    trace().recordString(kTraceErrors, "class %s of %s refused: published by another manager",
                         name.c_str(), manager->describe().c_str());
    out.push_back({manager, errorMessage(errorValue(kErrorNotValid,
                                                    "2640-103 The resource class %1$s is "
                                                    "published by another resource manager.\n",
                                                    name))});
  }
  // A manager that (re)publishes a class gets the registrations clients hold
  // for it, so their events survive a restart of the manager.
  for (const std::string& name : outcome.added) {
    for (const Registration& registration : registrations_.ofClass(name)) {
      PendingRequest resend;
      // The entry lets onReply recognise the manager's answer. It names no client because none is
      // waiting: whatever the manager says is not passed on.
      resend.kind = PendingRequest::Kind::kResend;
      resend.manager = manager->number();
      resend.class_name = name;
      resend.registration = registration.id;
      uint64_t id = pending_.add(std::move(resend));
      out.push_back({manager, registerMessage(id, registration)});
    }
  }
  trace().recordString(kTraceInfo, "%s publishes %zu classes (%zu new, %zu refused, %zu dropped)",
                       manager->describe().c_str(), classes.size(), outcome.added.size(),
                       outcome.refused.size(), outcome.removed.size());
}

// Takes back the entry routeRequest made when the request is not sent after all. Left in place, it
// would wait for a reply that cannot come and count against the client's limit of outstanding
// requests.
void NoxelDaemon::withdraw(const Peer& manager, uint64_t forwarded_id) {
  // Declared before the guard, so it is destroyed after it: the request's strings are freed once
  // the lock is released.
  PendingRequests::Slot slot;
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  slot = pending_.takeSlot(manager.number(), forwarded_id);
}

// Finds the class's publisher and enters the request under a new id, which goes out through
// forwarded_id. Gives null, with no entry made and no id set, when no manager publishes the class.
PeerPtr NoxelDaemon::routeRequest(const PeerPtr& client, uint64_t client_id,
                                  const std::string& class_name, uint64_t* forwarded_id) {
  PendingRequest pending;
  pending.class_name = class_name;
  pending.client = client;
  pending.client_number = client->number();
  pending.client_id = client_id;
  // The entry is allocated here, outside the lock, so that only linking it in happens under it.
  PendingRequests::Slot slot = PendingRequests::makeSlot(std::move(pending));
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  // The lookup and the insertion share one lock. Were the manager to leave between them, peerLeft
  // would collect its requests without this one and the client would get no answer.
  PeerPtr publisher = routes_.publisherOf(class_name);
  if (!publisher) return nullptr;  // the slot is freed after the lock
  slot.mapped().manager = publisher->number();
  *forwarded_id = pending_.add(std::move(slot));
  return publisher;
}

// Gives nothing when the request may go on, or else the error to answer with. The order matters:
// dropping a registration and control requests are settled before the access-control file is
// asked, so no entry in it can grant control.
std::optional<Value> NoxelDaemon::accessRefusal(const Peer& peer, const std::string& class_name,
                                                const std::string& op, const Value& args) {
  const PeerIdentity& identity = peer.identity();
  // A session's own registrations are its own to drop.
  if (op == "unreg_event") return std::nullopt;
  if (class_name.empty() && op == "control") {
    // Stop, trace and refresh belong to the system's own processes.
    if (identity.isSystem()) return std::nullopt;
    peer.refusals().refused("control request of %s refused: not root or the daemon's user",
                            peer.describe().c_str());
    return errorValue(kErrorNotAuthorized,
                      "2640-122 The control right is missing: control requests are taken only "
                      "from root or the daemon's own user on this node, not from %1$s.\n",
                      identity.describe());
  }
  AccessRight right = isReadingOp(op) ? AccessRight::kRead : AccessRight::kWrite;
  const Value* handle = args.isMap() ? args.find("handle") : nullptr;
  const Value* handles = args.isMap() ? args.find("handles") : nullptr;
  // A handle or a list of handles makes it a resource request; nil counts as absent. {"handle":
  // nil} is therefore checked against type "C" entries, while {"handles": []} is checked against
  // type "R", since an empty list is not nil.
  AccessScope scope = (handle && !handle->isNil()) || (handles && !handles->isNil())
                          ? AccessScope::kResource
                          : AccessScope::kClass;
  // These let an entry that names this node by its node name or address match local users, just as
  // "LOCALHOST" does.
  std::vector<std::string> own_names{config_.node_name, config_.address};
  // A peer that proved nothing may at most read and invoke class actions
  // (admission's signed requests are class actions, checked by their
  // handler): it never defines, undefines or sets resources or attributes,
  // whatever "UNAUTHENT" entry grants writing.
  bool beyond_unauthenticated = identity.kind == PeerIdentity::Kind::kUnknown &&
                                right == AccessRight::kWrite &&
                                !(op == "action" && scope == AccessScope::kClass);
  // For a peer that proved nothing, "action" without a handle still goes to the file, as reading
  // does. "action" with a handle is refused before the file is asked, even under an entry
  // "UNAUTHENT * rw".
  if (!beyond_unauthenticated && control_.allows(identity, own_names, class_name, scope, right))
    return std::nullopt;
  std::string what = class_name.empty() ? std::string("the Noxel daemon") : class_name;
  peer.refusals().refused(
      "request %s on %s from %s refused: no %s right", quelt_cu::boundedText(op, 64).c_str(),
      quelt_cu::boundedText(what, 128).c_str(), peer.describe().c_str(), rightName(right));
  return missingRight(identity, right, what);
}

void NoxelDaemon::onRequest(const PeerPtr& peer, Value& message, Outbox& out) {
  // A missing or zero id, or a missing class or op, throws past the try block below to the caller:
  // without these there is no request to answer. Errors in the arguments come later and get a
  // reply.
  uint64_t id = message.at("id").asUint();
  if (id == 0) throw ProtocolError("request id 0");
  const std::string& class_name = message.at("class").asString();
  const std::string& op = message.at("op").asString();
  // class_name and op refer into the message and are used to the end, so only the arguments are
  // moved out of it.
  Map& fields = message.asMap();
  auto given_args = fields.find("args");
  // Absent or nil arguments become an empty map, so handlers can look up fields without testing
  // for a map first.
  Value args = given_args != fields.end() && !given_args->second.isNil()
                   ? std::move(given_args->second)
                   : Value(Map{});

  // Arguments of the wrong shape fail this request, not the connection.
  Outbox answers;
  try {
    std::optional<Value> refusal = accessRefusal(*peer, class_name, op, args);
    if (!refusal) peer->refusals().served();
    if (refusal) {
      answers.push_back({peer, replyMessage(id, {}, std::move(*refusal))});
    } else if (op == "unreg_event") {
      // Tested before the empty class name, so it works with or without a class: the registration
      // itself knows which class it belongs to.
      unregisterEvent(peer, id, args, answers);
    } else if (class_name.empty()) {
      serveDaemonOp(peer, id, op, args, answers);
    } else if (op == "reg_event") {
      registerEvent(peer, id, class_name, args, answers);
    } else if (op == "definition") {
      std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
      // Answered from what the manager gave when it published, without asking it. The lookup and
      // the definition are read under one lock, so both belong to the same publisher.
      if (!routes_.publisherOf(class_name)) {
        answers.push_back({peer, replyMessage(id, {}, notSupported(class_name))});
      } else {
        Value answer(Map{});
        answer["a"] = Value("definition");
        answer["d"] = routes_.definitionOf(class_name);
        answers.push_back({peer, replyMessage(id, {std::move(answer)})});
      }
    } else {
      uint64_t forwarded_id = 0;
      // The entry has to exist before the frame is built, because the frame carries its id.
      PeerPtr publisher = routeRequest(peer, id, class_name, &forwarded_id);
      if (!publisher) {
        answers.push_back({peer, replyMessage(id, {}, notSupported(class_name))});
      } else {
        // Built outside the lock: the arguments go on as they came.
        Value forwarded = quelt_link::newMessage("request");
        forwarded["id"] = Value(forwarded_id);
        forwarded["class"] = Value(class_name);
        forwarded["op"] = Value(op);
        forwarded["args"] = std::move(args);
        std::optional<std::string> frame = forwardedFrame(forwarded);
        if (!frame) {
          // From here on the request will not be sent, so its entry is removed before the client
          // is told.
          withdraw(*publisher, forwarded_id);
          trace().recordString(kTraceErrors,
                               "request %s on %s from %s refused: larger than the frame limit "
                               "once forwarded",
                               quelt_cu::boundedText(op, 64).c_str(),
                               quelt_cu::boundedText(class_name, 128).c_str(),
                               peer->describe().c_str());
          answers.push_back(
              {peer, replyMessage(id, {}, frameLimitError(OverLimit::kForwardedRequest))});
        } else if (ManagerShares::Admission admission =
                       shares_.admit(peer->number(), publisher->number(), *frame);
                   admission == ManagerShares::Admission::kSend) {
          // There is a third outcome in which nothing is queued here: the frame is held in
          // shares_, its entry stays in pending_, and sendNextHeld sends it when this manager has
          // answered an earlier request of the same client.
          answers.push_back({publisher, Value(), std::move(*frame)});
        } else if (admission == ManagerShares::Admission::kRefused) {
          withdraw(*publisher, forwarded_id);
          trace().recordString(kTraceErrors,
                               "request %s on %s from %s refused: requests held for the "
                               "managers take %zu bytes",
                               quelt_cu::boundedText(op, 64).c_str(),
                               quelt_cu::boundedText(class_name, 128).c_str(),
                               peer->describe().c_str(), ManagerShares::kMostHeldBytes);
          answers.push_back(
              {peer, replyMessage(id, {},
                                  errorValue(kErrorNotProcessed,
                                             "2640-101 The request is refused: the resource "
                                             "managers are behind by %1$s bytes of requests.\n",
                                             std::to_string(ManagerShares::kMostHeldBytes)))});
        }
      }
    }
  } catch (const ProtocolError& error) {
    peer->refusals().refused("request %s on %s from %s refused: %s",
                             quelt_cu::boundedText(op, 64).c_str(),
                             quelt_cu::boundedText(class_name, 128).c_str(),
                             peer->describe().c_str(), quelt_cu::boundedText(error.what()).c_str());
    // A handler may have queued messages before it threw. They were put in this local outbox and
    // not in out, so they can be dropped and the client gets just the one error reply.
    answers.clear();
    answers.push_back(
        {peer, replyMessage(id, {},
                            errorValue(kErrorNotValid, "2640-103 The request is not valid: %1$s\n",
                                       std::string(error.what())))});
  }
  for (Outgoing& item : answers) out.push_back(std::move(item));
}

void NoxelDaemon::serveDaemonOp(const PeerPtr& peer, uint64_t id, const std::string& op,
                                const Value& args, Outbox& out) {
  if (op == "list_classes") {
    Array classes;
    {
      // The lock covers only the copying of names; the answer is put together after it.
      std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
      for (const auto& [name, manager] : routes_.classes())
        classes.push_back(Value(Array{Value(name), Value(manager)}));
    }
    Value answer(Map{});
    answer["a"] = Value("classes");
    answer["classes"] = Value(std::move(classes));
    out.push_back({peer, replyMessage(id, {std::move(answer)})});
  } else if (op == "domain_positions") {
    // Where this node's peer-domain members stand (qzrsrc domain show).
    Array positions;
    for (std::string& text : quelt_noxel::groupPositionTexts())
      positions.push_back(Value(std::move(text)));
    Value answer(Map{});
    answer["a"] = Value("positions");
    answer["positions"] = Value(std::move(positions));
    out.push_back({peer, replyMessage(id, {std::move(answer)})});
  } else if (op == "inject_status") {
    // injectStatus queues the messages for the managers first, so they stand before the client's
    // reply in the outbox; control does the same.
    Value error = injectStatus(args, out);
    out.push_back({peer, replyMessage(id, {simpleAnswer(std::move(error))})});
  } else if (op == "control") {
    Value error = control(args, out);
    out.push_back({peer, replyMessage(id, {simpleAnswer(std::move(error))})});
  } else if (std::optional<Value> answer;
             NodeTableHost::isTableOp(op) && (answer = tables_.serve(peer->number(), op, args))) {
    // Reached only when tables_.serve gave an answer; a table operation without one falls through
    // to the error below. The heartbeat is told whatever the answer says, so it can also hear of a
    // commit that changed nothing.
    if (op == "di_commit" || op == "di_tune") heartbeat_.tableChanged();
    // While the connection holds a table, its next call (an offer, the
    // commit) usually follows within the answer's trip: it is waited for
    // without a sleep for that long.
    if (tables_.holdsTransaction(peer->number()))
      peer->connection().spinBeforeNextWait(kOpenTransactionSpin);
    out.push_back({peer, replyMessage(id, {std::move(*answer)})});
  } else {
    out.push_back(
        {peer, replyMessage(id, {},
                            errorValue(kErrorNotValid,
                                       "2640-103 The request %1$s is not valid for the Noxel "
                                       "daemon.\n",
                                       op))});
  }
}

void NoxelDaemon::registerEvent(const PeerPtr& client, uint64_t id, const std::string& class_name,
                                const Value& args, Outbox& out) {
  args.at("expr").asString();  // a registration without an expression is refused
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  PeerPtr publisher = routes_.publisherOf(class_name);
  if (!publisher) {
    out.push_back({client, replyMessage(id, {}, notSupported(class_name))});
    return;
  }
  // A session holding 1024 registrations is refused the next one. Without a bound, one client
  // could make the daemon keep, and resend to managers, any number of them.
  if (registrations_.countOf(client->number()) >= kMostRegistrationsPerSession) {
    client->refusals().refused("event registration of %s refused: %zu held",
                               client->describe().c_str(), kMostRegistrationsPerSession);
    out.push_back({client, replyMessage(id, {},
                                        errorValue(kErrorNotValid,
                                                   "2640-103 A session may hold at most "
                                                   "%1$s event registrations.\n",
                                                   std::to_string(kMostRegistrationsPerSession)))});
    return;
  }
  // Added before the manager has agreed, because the message to it carries the registration's id
  // and an event may follow at once. If the manager refuses or disconnects first, onReply or
  // answerDisconnected removes it again. The reference is used only while mutex_ is held.
  const Registration& registration = registrations_.add(client, class_name, args);
  PendingRequest pending;
  pending.kind = PendingRequest::Kind::kRegistration;
  pending.manager = publisher->number();
  pending.class_name = class_name;
  pending.client = client;
  pending.client_number = client->number();
  pending.client_id = id;
  pending.registration = registration.id;
  uint64_t request_id = pending_.add(std::move(pending));
  // The client gets no reply here; it comes when the manager has answered, through the entry just
  // made.
  out.push_back({publisher, registerMessage(request_id, registration)});
}

void NoxelDaemon::unregisterEvent(const PeerPtr& client, uint64_t id, const Value& args,
                                  Outbox& out) {
  uint64_t reg = args.at("reg").asUint();
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  // The client's number is part of the lookup, so a session cannot drop a registration that
  // another one holds; it is told that it holds none by that number.
  std::optional<Registration> removed = registrations_.remove(reg, client->number());
  if (!removed) {
    out.push_back(
        {client,
         replyMessage(id, {simpleAnswer(errorValue(kErrorNotValid,
                                                   "2640-103 No event registration %1$s is held by "
                                                   "this session.\n",
                                                   std::to_string(reg)))})});
    return;
  }
  // The manager is told without an entry in pending_, and the client is answered at once. With no
  // publisher connected there is no one to tell, and the registration is simply gone.
  if (PeerPtr publisher = routes_.publisherOf(removed->class_name))
    out.push_back({publisher, unregisterMessage(reg)});
  out.push_back({client, replyMessage(id, {simpleAnswer()})});
}

Value NoxelDaemon::injectStatus(const Value& args, Outbox& out) {
  int64_t type = args.at("type").asInt();
  uint64_t node_id = args.at("node_id").asUint();
  std::string data;
  if (type == kInterfaceStatusMessage) {
    InterfaceStatuses entries;
    // All entries are unpacked before any is recorded, so a bad one further down the list throws
    // with the stored statuses unchanged.
    for (const Value& entry : args.at("entries").asArray()) {
      const Array& pair = entry.asArray();
      if (pair.size() != 2) throw ProtocolError("a status entry is not [address, status]");
      entries.emplace_back(pair[0].asString(), uint32Of(pair[1]));
    }
    // Stored as well as sent, so a manager that asks for the statuses later gets the injected
    // values too.
    statuses_.recordInterfaces(entries);
    data = encodeInterfaceStatus(node_id, entries);
  } else if (type == kNodeStatusMessage) {
    uint32_t status = uint32Of(args.at("status"));
    statuses_.recordNode(node_id, status);
    data = encodeNodeStatus(node_id, status);
  } else {
    return errorValue(kErrorNotValid, "2640-103 Status messages of type %1$s cannot be sent.\n",
                      std::to_string(type));
  }
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  for (const PeerPtr& manager : routes_.managers())
    out.push_back({manager, statusMessage(static_cast<int>(type), data)});
  return Value();
}

Value NoxelDaemon::control(const Value& args, Outbox& out) {
  const std::string& target = args.at("target").asString();
  const std::string& request = args.at("request").asString();
  // Checked before the target is looked at, so a request with an unknown name is not passed on to
  // a manager either.
  if (!isControlRequest(request))
    return errorValue(kErrorNotValid, "2640-103 The control request %1$s is not known.\n", request);
  trace().recordString(kTraceInfo, "control request %s for %s", request.c_str(), target.c_str());
  // Served before mutex_ is taken: a refresh reads a file, and routing should not wait for that.
  if (target == kDaemonTarget) return control_.serve(request);
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  PeerPtr manager = routes_.managerNamed(target);
  if (!manager)
    return errorValue(kErrorNotProcessed, "2640-101 No resource manager %1$s is connected.\n",
                      target);
  Value message = quelt_link::newMessage("control");
  // The message carries no id and gets no entry in pending_. A nil result therefore means that the
  // request was passed on, not that the manager has carried it out.
  message["request"] = Value(request);
  out.push_back({manager, std::move(message)});
  return Value();
}

void NoxelDaemon::onReply(const PeerPtr& manager, Value& message, Outbox& out) {
  uint64_t id = message.at("id").asUint();
  const Value* error = message.find("error");
  std::unique_lock<quelt_link::SpinningMutex> lock(mutex_);
  // The manager's number is part of the lookup, so a manager cannot answer a request that went to
  // another one. Taking the entry out also means that a second reply with the same id finds
  // nothing.
  PendingRequests::Slot slot = pending_.takeSlot(manager->number(), id);
  PendingRequest* request = slot.empty() ? nullptr : &slot.mapped();
  if (!request) {
    trace().recordString(kTraceDetail, "reply %llu from %s answers no request",
                         static_cast<unsigned long long>(id), manager->describe().c_str());
    return;
  }
  PeerPtr client = request->client.lock();
  switch (request->kind) {
    case PendingRequest::Kind::kClientRequest: {
      lock.unlock();  // the reply goes on as it came, with the client's id
      // Comes before the test for a departed client, because the manager has become free for the
      // next held request whether or not anyone still wants this answer.
      sendNextHeld(*request, manager, out);
      if (!client) return;
      // error points into message, so it must not be used in this branch after the move.
      Value forwarded = std::move(message);
      forwarded["id"] = Value(request->client_id);
      // Clients are given both fields even when the manager left them out: no answers become an
      // empty list and no error becomes nil.
      if (!forwarded.find("answers")) forwarded["answers"] = Value(Array{});
      if (!forwarded.find("error")) forwarded["error"] = Value();
      out.push_back({client, std::move(forwarded)});
      return;
    }
    case PendingRequest::Kind::kRegistration: {
      if (hasError(error)) {
        // The lock is still held in this branch, as registrations_ requires. The registration made
        // in advance by registerEvent is taken back, so no events are passed on for it.
        registrations_.remove(request->registration, request->client_number);
        if (client) out.push_back({client, replyMessage(request->client_id, {}, *error)});
        return;
      }
      Value answer(Map{});
      answer["a"] = Value("registered");
      // The client names this number when it drops the registration, and events for it carry the
      // same one.
      answer["reg"] = Value(request->registration);
      if (client) out.push_back({client, replyMessage(request->client_id, {std::move(answer)})});
      return;
    }
    case PendingRequest::Kind::kResend:
      // A refusal is only traced and the registration is kept, so the next manager that newly
      // publishes the class is sent it again.
      if (hasError(error))
        trace().recordString(kTraceErrors, "registration %llu of %s refused again by %s",
                             static_cast<unsigned long long>(request->registration),
                             request->class_name.c_str(), manager->describe().c_str());
      return;
  }
}

bool NoxelDaemon::forwardReply(const PeerPtr& manager, std::string_view payload,
                               const quelt_link::RawReply& reply, Outbox& out) {
  PendingRequests::Slot slot;  // freed after the lock
  {
    std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
    // Asks for client requests only. A reply to a registration or a resend leaves its entry where
    // it is, and the false returned below sends the payload on to onReply, which handles those.
    slot = pending_.takeSlot(manager->number(), reply.id, PendingRequest::Kind::kClientRequest);
  }
  if (slot.empty()) return false;
  const PendingRequest& request = slot.mapped();
  sendNextHeld(request, manager, out);
  PeerPtr client = request.client.lock();
  // Still true: the entry has been taken, so a second pass through onReply would find nothing to
  // do.
  if (!client) return true;
  try {
    // The new id can take more bytes than the old one, which can push a reply near the frame limit
    // over it. The client then gets a short error under its own id instead of waiting without end.
    out.push_back({client, Value(), quelt_link::reframeWithId(payload, reply, request.client_id)});
  } catch (const ProtocolError& error) {
    trace().recordString(kTraceErrors, "reply to %s not sent: %s", client->describe().c_str(),
                         error.what());
    out.push_back(
        {client, replyMessage(request.client_id, {}, frameLimitError(OverLimit::kAnswer))});
  }
  return true;
}

// Tells shares_ that a manager has answered one of the client's requests and sends the frame
// released by that, if there is one. It has to run once for every client request answered, or held
// frames would stay behind. Registrations do not come here, since their messages do not pass
// through admit.
void NoxelDaemon::sendNextHeld(const PendingRequest& answered, const PeerPtr& manager,
                               Outbox& out) {
  if (std::optional<std::string> next = shares_.answered(answered.client_number, manager->number()))
    out.push_back({manager, Value(), std::move(*next)});
}

void NoxelDaemon::onEvent(const PeerPtr& manager, const Value& message, Outbox& out) {
  if (!manager->isResourceManager())
    throw ProtocolError("event from a peer that is not a resource manager");
  // The event is passed on unchanged, since "reg" is already the number the client was given when
  // it registered.
  uint64_t reg = message.at("reg").asUint();
  std::lock_guard<quelt_link::SpinningMutex> guard(mutex_);
  std::optional<std::string> class_name = registrations_.classOf(reg);
  if (!class_name) return;  // the registration was dropped meanwhile
  // Only the manager that serves the registration's class speaks for it.
  if (routes_.publisherOf(*class_name) != manager) {
    trace().recordString(kTraceErrors,
                         "event for registration %llu from %s dropped: %s is not "
                         "its publisher",
                         static_cast<unsigned long long>(reg), manager->describe().c_str(),
                         manager->name().c_str());
    return;
  }
  // Dropped when the registering client is gone.
  if (PeerPtr client = registrations_.clientOf(reg)) out.push_back({client, message});
}

void NoxelDaemon::onStatus(const PeerPtr& manager, const Value& message, Outbox& out) {
  int64_t type = message.at("type").asInt();
  const std::string& data = message.at("data").asBytes().data;
  // The empty class name leads to the "OTHER" stanza. Only the two requests for statuses need a
  // right; other types are just traced below.
  if ((type == kInterfaceStatusRequest || type == kNodeStatusRequest) &&
      !control_.allows(manager->identity(), {config_.node_name, config_.address}, "",
                       AccessScope::kClass, AccessRight::kRead)) {
    // The statuses of every interface and node are the daemon's to read:
    // a peer the access-control file gives no read right learns nothing.
    manager->refusals().refused("status request type %lld from %s refused: no read right",
                                static_cast<long long>(type), manager->describe().c_str());
    // Sent as a bare error message, because a status message carries no request id to reply under.
    out.push_back({manager, errorMessage(missingRight(manager->identity(), AccessRight::kRead,
                                                      "the Noxel daemon"))});
    return;
  }
  if (type == kInterfaceStatusRequest) {
    // Nothing is put into out here: the answer is built and delivered by the callback given in the
    // constructor, at once or after the wait that the peer's previous answer earned it.
    interface_resends_.requested(manager);
  } else if (type == kNodeStatusRequest) {
    node_resends_.requested(manager);
  } else {
    trace().recordString(kTraceInfo, "status message type %lld of %zu bytes from %s",
                         static_cast<long long>(type), data.size(), manager->describe().c_str());
  }
}

}  // namespace qznoxel
