/*
 * Keeps a connection to the Noxel daemon open and moves messages both ways. The link's thread
 * connects, exchanges "hello" and "welcome", publishes the classes and then offers the connection
 * to the workers of the resource manager, who read it in turns. Requests become work for the
 * dispatcher, while the other messages are handled on the reading thread. Replies, events and
 * status messages leave through send(), which may gather the replies of a batch into one write.
 * The mutex guards the current connection, the held frames and the flags for welcome, end and
 * stop.
 */
#include "noxel_socket_link.h"

#include <chrono>

#include "class_names.h"
#include "link_trace.h"
#include "quelt/cu/clock.h"
#include "quelt/rmf/RMDaemon.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRmcp.h"

namespace quelt_rmf_link {

namespace {

using quelt_link::Map;
using quelt_link::Value;

// How long a receive waits before the link looks at its class list again.
constexpr std::chrono::milliseconds kPollInterval{500};

std::optional<quelt_rmf2v::RMControlRequest> controlRequestNamed(const std::string& name) {
  using quelt_rmf2v::RMControlRequest;
  if (name == "stop") return RMControlRequest::kStop;
  if (name == "refresh") return RMControlRequest::kRefresh;
  if (name == "trace_on") return RMControlRequest::kTraceOn;
  if (name == "trace_off") return RMControlRequest::kTraceOff;
  return std::nullopt;
}

// An error that converts to nothing falls through to the "text" field.
std::string describeError(const Value& message) {
  if (const Value* error = message.find("error"); error && !error->isNil()) {
    quelt_cu::ErrorPtr err(quelt_link::errorFromValue(*error));
    if (err) return quelt_cu::errorMessage(err.get());
  }
  if (const Value* text = message.find("text"); text && text->isString()) return text->asString();
  return "(no text)";
}

}  // namespace

RMNoxelSocketLink::RMNoxelSocketLink(Connector connector) : connector_(std::move(connector)) {}

RMNoxelSocketLink::~RMNoxelSocketLink() {
  detach();
}

// Without a resource manager, or while the thread exists, the call does nothing. The dispatcher
// and the registry must be there before the thread starts, because it uses both without a check.
void RMNoxelSocketLink::attach(quelt_rmf2v::RMRmcp* rmcp) {
  if (!rmcp || thread_.joinable()) return;
  rmcp_ = rmcp;
  dispatcher_ = std::make_unique<RequestDispatcher>(
      *rmcp, [this](const Value& message) { return send(message); });
  events_ = std::make_unique<EventRegistry>(*rmcp,
                                            [this](const Value& message) { return send(message); });
  // Set once the registry is complete: reportChange() reads this pointer and drops the report
  // while it is null.
  attached_events_ = events_.get();
  thread_ = std::thread([this] { run(); });
}

// The flag and the shutdown share one lock with run(), so a new connection is either seen here and
// shut down or refused there. The registry stops after the join, because the link's thread still
// calls clear() on its way out. A second call finds no thread to join and does no harm.
void RMNoxelSocketLink::detach() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    if (current_) current_->shutdown();
  }
  wake_.notify_all();
  if (rmcp_) rmcp_->interruptLinkWatch();
  if (thread_.joinable()) thread_.join();
  if (events_) events_->stop();
}

bool RMNoxelSocketLink::stopping() {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopping_;
}

// True can also mean that the frame is held for a later write. If a worker serves three requests
// of a batch, the first two replies are held while workWaiting() reports more, and the third takes
// all three along. Before the welcome and after the disconnect the result is false.
bool RMNoxelSocketLink::send(const Value& message) {
  std::string frame = quelt_link::encodeFrame(message);
  const bool serving_batch = batch_server_ == std::this_thread::get_id();
  // Asked before the lock: the work queue has its own.
  const bool more_of_batch = serving_batch && rmcp_->workWaiting();
  std::shared_ptr<quelt_link::Connection> connection;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!welcomed_ || !current_) return false;
    // The server is checked again under the lock, since a sendHeld() on another thread may have
    // ended the batch meanwhile. A frame held after that would have no batch end to send it.
    if (more_of_batch && batch_server_ == std::this_thread::get_id()) {
      held_ += frame;
      return true;
    }
    connection = current_;
    // Held frames go first to keep the order: with A and B held, a new C leaves as A, B, C. This
    // applies to a sender on another thread too.
    if (!held_.empty()) {
      held_ += frame;
      frame = std::move(held_);
      held_.clear();
    }
  }
  // Written without the lock, so a slow write does not block other users of the mutex. The shared
  // pointer keeps the connection alive if run() lets go of it meanwhile.
  return connection->sendFrames(std::move(frame));
}

// Ends the batch, so that later replies leave at once. Without a welcomed connection the frames
// stay where they are until run() clears them.
void RMNoxelSocketLink::sendHeld() {
  std::shared_ptr<quelt_link::Connection> connection;
  std::string frames;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    batch_server_ = std::thread::id();
    if (held_.empty() || !welcomed_ || !current_) return;
    frames = std::move(held_);
    held_.clear();
    connection = current_;
  }
  connection->sendFrames(std::move(frames));
}

// Returns 0 when the message was sent or held and 1 when it was not. Null data goes as empty
// bytes, whatever the length says.
int RMNoxelSocketLink::sendStatusMessage(int type, int flags, const void* data, uint32_t length) {
  Value message = quelt_link::newMessage("status");
  message["type"] = type;
  message["flags"] = flags;
  message["data"] =
      quelt_link::Bytes{data ? std::string(static_cast<const char*>(data), length) : std::string()};
  if (send(message)) return 0;
  linkTrace()->recordString(kTraceInfo, "status message type %d not sent: not connected", type);
  return 1;
}

void RMNoxelSocketLink::reportChange(const quelt_rmf2v::RMChangeReport& report) {
  if (EventRegistry* events = attached_events_.load()) events->reportChange(report);
}

void RMNoxelSocketLink::run() {
  // Set before the reader is offered to the workers, which read it after.
  link_thread_ = std::this_thread::get_id();
  const quelt_cu::Clock& clock = quelt_cu::processClock();
  bool said_unreachable = false;
  for (;;) {
    std::shared_ptr<quelt_link::Connection> connection;
    try {
      connection = connector_();
    } catch (const std::exception& e) {
      // Traced for the first failure in a row; a connection that succeeds arms the message again.
      if (!said_unreachable)
        linkTrace()->recordString(kTraceInfo, "Noxel daemon not reachable, retrying: %s", e.what());
      said_unreachable = true;
    }
    if (connection) {
      said_unreachable = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // detach() may have run while the connector was still working and found no connection to
        // shut down, so the new one must not be served.
        if (stopping_) return;
        current_ = connection;
      }
      serve(*connection);
      // Frames still held were meant for the old connection and must not go out on the next one.
      std::lock_guard<std::mutex> guard(mutex_);
      current_.reset();
      welcomed_ = false;
      held_.clear();
      batch_server_ = std::thread::id();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The pause also follows a connection that was served and then ended. The loop goes back to
    // waiting until the deadline, because wake_ is also notified when a connection ends.
    const quelt_cu::TimePoint retry = clock.now() + std::chrono::seconds(1);
    while (!stopping_ && clock.now() < retry) clock.waitUntil(wake_, lock, retry);
    if (stopping_) return;
  }
}

// An exception closes this connection and not the thread, so run() can connect again. The local
// flag decides whether there is a disconnect to report.
void RMNoxelSocketLink::serve(quelt_link::Connection& connection) {
  bool welcomed = false;
  try {
    Value hello = quelt_link::newMessage("hello");
    hello["role"] = "rm";
    hello["name"] = rmcp_->getRmName();
    // Sent on the connection itself, because the link's own send() refuses everything until the
    // welcome.
    if (!connection.send(hello)) return;
    while (!welcomed) {
      std::optional<Value> message = connection.receive(kPollInterval);
      // No message means either that the interval passed or that the connection closed. Other
      // message types that arrive before the welcome are dropped.
      if (!message) {
        if (connection.closed() || stopping()) return;
        continue;
      }
      const std::string& type = quelt_link::messageType(*message);
      if (type == "welcome") {
        welcomed = true;
      } else if (type == "error") {
        linkTrace()->recordString(kTraceErrors, "Noxel daemon refused the link: %s",
                                  describeError(*message).c_str());
        return;
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
      welcomed_ = true;
    }
    // Forgets what the last connection was told. An unset list differs even from an empty one, so
    // a new daemon connection gets a "publish" even when there are no classes.
    published_.reset();
    publishIfChanged(connection);
    linkTrace()->recordString(kTraceInfo, "connected to the Noxel daemon");
    rmcp_->deliverConnectionChange(quelt_rmf2v::RM_NOXEL_CONNECTED);
    serveWelcomed(connection);
  } catch (const std::exception& e) {
    linkTrace()->recordString(kTraceErrors, "link to the Noxel daemon closed: %s", e.what());
    connection.shutdown();
  }
  if (!welcomed) return;
  {
    // Closed to senders before the registrations go, so an event still being evaluated gets false
    // from send().
    std::lock_guard<std::mutex> guard(mutex_);
    welcomed_ = false;
  }
  // Registrations come again when the daemon sees the classes published.
  events_->clear();
  if (stopping()) return;
  linkTrace()->recordString(kTraceInfo, "disconnected from the Noxel daemon");
  rmcp_->deliverConnectionChange(quelt_rmf2v::RM_NOXEL_DISCONNECTED);
}

void RMNoxelSocketLink::serveWelcomed(quelt_link::Connection& connection) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The reader of the previous connection left this set, and the loop below would end at once.
    ended_ = false;
  }
  // The workers read the connection themselves; this thread publishes class
  // changes, and reads only while every worker is busy, so status messages,
  // registrations and control requests still get through.
  rmcp_->offerLinkReader([this, &connection](std::optional<std::chrono::milliseconds> limit) {
    return readTurn(connection, limit);
  });
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_ || ended_) break;
    }
    publishIfChanged(connection);
    if (rmcp_->readLinkIfNoWorkerWaits(kPollInterval)) continue;
    rmcp_->watchLinkReader(kPollInterval);
  }
  rmcp_->withdrawLinkReader();
}

// Hands back at most one piece of work for the caller to run, and whether the connection is
// finished.
quelt_rmf2v::RMRmcp::LinkRead RMNoxelSocketLink::readTurn(
    quelt_link::Connection& connection, std::optional<std::chrono::milliseconds> limit) {
  quelt_rmf2v::RMRmcp::LinkRead read;
  // What the last batch's server still holds goes out before this turn
  // waits for input.
  sendHeld();
  try {
    std::optional<Value> message = connection.receive(limit);
    if (message) {
      read.work = handle(std::move(*message));
      // What already arrived is read in this turn too, so the reading does
      // not wait for another worker to wake per message. On a worker the
      // first request stays with it and the others queue behind it, to be
      // served by it in order unless it is held up; its replies are held
      // only once the reading is done, so an answer given while reading (a
      // control request) leaves at once. The link's own thread serves
      // nothing: what it reads goes to the queue in order.
      const bool serves_what_it_reads = std::this_thread::get_id() != link_thread_;
      bool queued_behind = false;
      while (connection.hasBuffered()) {
        std::optional<Value> next = connection.receive(limit);
        if (!next) break;
        std::function<void()> work = handle(std::move(*next));
        // Nothing is left to run for a message that handle() dealt with on the spot.
        if (!work) continue;
        // With requests A, B and C buffered, a worker returns A and queues B and C behind itself.
        // The link's thread posts A when it reads B, posts B when it reads C, and returns C, so
        // the order holds on both paths.
        if (!read.work) {
          read.work = std::move(work);
        } else if (serves_what_it_reads) {
          rmcp_->queueBehindReader(std::move(work));
          queued_behind = true;
        } else {
          rmcp_->post(std::move(read.work));
          read.work = std::move(work);
        }
      }
      // A single request sets no batch, so its reply is not held.
      if (queued_behind) batch_server_ = std::this_thread::get_id();
    } else {
      // With a limit an empty receive may be a mere timeout, so closed() decides. Without one it
      // counts as the end.
      read.ended = connection.closed() || !limit;
    }
  } catch (const std::exception& e) {
    // A request taken before the failure is still returned in read.work.
    linkTrace()->recordString(kTraceErrors, "link to the Noxel daemon closed: %s", e.what());
    connection.shutdown();
    read.ended = true;
  }
  if (read.ended) {
    std::lock_guard<std::mutex> guard(mutex_);
    ended_ = true;
    wake_.notify_all();
  }
  return read;
}

void RMNoxelSocketLink::publishIfChanged(quelt_link::Connection& connection) {
  std::vector<quelt_rmf2v::RMRccp*> rccps = rmcp_->getRccps();
  std::vector<std::string> names;
  for (quelt_rmf2v::RMRccp* rccp : rccps) names.push_back(rccp->getClassName());
  // Compares the names alone, in the order getRccps() gives them, so the same classes in another
  // order are published again.
  if (published_ == names) return;
  quelt_link::Array classes;
  Map definitions;
  for (quelt_rmf2v::RMRccp* rccp : rccps) {
    classes.push_back(rccp->getClassName());
    definitions[rccp->getClassName()] = ClassNames(rccp->getClassDefinition()).toValue();
  }
  Value publish = quelt_link::newMessage("publish");
  publish["classes"] = std::move(classes);
  publish["definitions"] = std::move(definitions);
  // Remembered only after a successful send, so a failed one is tried again on the next pass.
  if (connection.send(publish)) published_ = std::move(names);
}

// Returns work for a request and null for all other types, which are finished before it returns.
std::function<void()> RMNoxelSocketLink::handle(Value message) {
  const std::string& type = quelt_link::messageType(message);
  if (type == "request") {
    // The message moves into the closure, which may run later on another thread, so nothing may
    // read the message or its type after this.
    return [this, request = std::move(message)] { dispatcher_->dispatch(request); };
  } else if (type == "register") {
    events_->registerEvent(message);
  } else if (type == "unregister") {
    events_->unregisterEvent(message);
  } else if (type == "status") {
    const std::string& data = message.at("data").asBytes().data;
    const Value* flags = message.find("flags");
    rmcp_->deliverNoxelMessage(static_cast<int>(message.at("type").asInt()),
                               flags && !flags->isNil() ? static_cast<int>(flags->asInt()) : 0,
                               std::vector<unsigned char>(data.begin(), data.end()));
  } else if (type == "control") {
    control(message);
  } else if (type == "error") {
    linkTrace()->recordString(kTraceErrors, "Noxel daemon reported an error: %s",
                              describeError(message).c_str());
  } else if (type != "reply" && type != "welcome") {
    linkTrace()->recordString(kTraceInfo, "message of type %s ignored", type.c_str());
  }
  return nullptr;
}

// An answer without an error means that the request was handed to the daemon object, not that it
// was carried out. An unknown name and a missing daemon object give the same error to the client
// and differ in the trace.
void RMNoxelSocketLink::control(const Value& message) {
  const Value* name = messageField(message, "request");
  const std::string request = name && name->isString() ? name->asString() : std::string();
  std::optional<quelt_rmf2v::RMControlRequest> what = controlRequestNamed(request);
  quelt_rmf2v::RMDaemon* daemon = quelt_rmf2v::RMDaemon::instance();
  quelt_cu::ErrorPtr err;
  if (what && daemon) {
    linkTrace()->recordString(kTraceInfo, "control request %s handed to the daemon",
                              request.c_str());
    daemon->request(*what);
  } else {
    linkTrace()->recordString(kTraceErrors, "control request %s not served: %s", request.c_str(),
                              what ? "no daemon object" : "unknown request");
    err = commonError(kCommonInvalidRequest, "control");
  }
  if (const uint64_t id = answerId(message)) {
    Reply reply(id, [this](const Value& answer) { return send(answer); });
    reply.add(Map{{"a", "simple"}, {"e", quelt_link::fromError(err.get())}});
    reply.send();
  }
}

// Construction only stores the connector; connecting starts with attach().
std::unique_ptr<quelt_rmf2v::RMNoxelLink> makeNoxelSocketLink() {
  return std::make_unique<RMNoxelSocketLink>();
}

}  // namespace quelt_rmf_link
