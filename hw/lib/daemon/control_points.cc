/*
 * Keeps a list of shared control-point objects and runs event threads that turn the daemon's
 * messages into host callbacks. create_hwctrl_obj finds or makes the object, resolves its
 * addresses, has create_event_thread subscribe on a separate connection, and stores the command's
 * callback. The thread then reads that connection and passes messages to dispatch_event.
 * global_mutex guards the list and the object's own lock guards its addresses and thread start,
 * while the callback fields are read without that lock. To stop, objects are first taken off the
 * list and their threads are ended afterwards.
 */
#include "control_points.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "commands.h"
#include "fork_handlers.h"
#include "frame.h"
#include "library_state.h"
#include "messages.h"
#include "method.h"
#include "quelt/cu/hostname.h"
#include "quelt/cu/unique_fd.h"
#include "sockets.h"
#include "timing.h"
#include "trace_log.h"

namespace {

constexpr int kMaxEntries = 15;
constexpr size_t kMaxEntryLength = 91;
constexpr size_t kMaxStateText = 15;
// One less than the 256 bytes of the info buffer in dispatch_event, which leaves room for the NUL.
constexpr size_t kMaxUserNodeId = 255;

// The object list; newest first. Guarded by global_mutex. Never destroyed:
// a host that exits without hc_cleanup leaves event threads running, whose
// handles must not be destroyed under them at exit.
std::vector<ControlPointHold>& headptr = *new std::vector<ControlPointHold>;
// The parent's objects, in a forked child: their event threads do not
// exist there, so the objects are never stopped or released, only kept
// out of the child's list.
std::vector<ControlPointHold>& forgotten_in_child = *new std::vector<ControlPointHold>;
// Runs only in the child. The holds are moved, not dropped: if the last one went, a std::thread
// that still counts as joinable would be destroyed, and that ends the process.
const ForkHandlers control_point_fork_handlers(nullptr, nullptr, [] {
  for (auto& object : headptr) forgotten_in_child.push_back(std::move(object));
  headptr.clear();
});

// The values match the command codes in create_hwctrl_obj: the command with code 28 stores the
// callback that an event of type 28 calls, and so on for the other five.
enum EventType {
  kPowerStatus = 28,
  kLostConnection = 66,
  kReconnect = 67,
  kNodeAdd = 111,
  kNodeDelete = 112,
  kCecPowerStatus = 121,
};

// Takes every object off the list. Their threads are stopped afterwards,
// without the library lock (kill_event_thread).
std::vector<ControlPointHold> take_all_objects() {
  std::lock_guard<std::mutex> guard(global_mutex);
  std::vector<ControlPointHold> taken;
  taken.swap(headptr);
  return taken;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads the fields of one event message into the record's buffers and calls
// the callback of its kind.
void dispatch_event(hwctrl_obj* object, const uint8_t* message, size_t length) {
  std::string hostname_copy = object->hostname;
  char* hostname = hostname_copy.data();
  char empty[1] = "";
  char nodeid[256];
  char info[256];
  // The event, its node and their strings live in this call, so a callback must copy whatever it
  // wants to keep after it returns.
  hc_node node = {};
  node.hostname = empty;
  hc_point event = {};
  event.hostname = hostname;
  event.cmd_node = &node;

  unsigned count = reply_record_count(message);
  // The type is the byte where the records begin; -1 marks a message that ends before it, which is
  // dropped below.
  int type = length > kReplyRecordsOffset ? message[kReplyRecordsOffset] : -1;
  bool power = type == kPowerStatus || type == kCecPowerStatus;
  bool node_event = type == kNodeAdd || type == kNodeDelete;
  if (type < 0) return;
  // Power and node events need a record to read, while the two connection events are accepted with
  // a count of 0.
  if ((power || node_event) && count == 0) return;
  if (power || node_event) {
    ReplyRecordReader reader(message, length);
    ReplyRecord record;
    // Only the first record is used, even if the count is higher.
    if (!reader.next(&record)) return;
    size_t limit = power ? kMaxStateText : kMaxUserNodeId;
    // An oversized text drops the whole event and is not cut: a state of 16 bytes is refused, as
    // is a user node id of 256. The limits also keep the copy below inside its buffer.
    if (record.text.size() > limit) {
      write_trace("%s(%s): event %d text of %zu bytes refused", "event_thread", hostname, type,
                  record.text.size());
      return;
    }
    if (!record.node_id.empty()) {
      memcpy(nodeid, record.node_id.data(), record.node_id.size());
      nodeid[record.node_id.size()] = '\0';
      node.nodeid = nodeid;
    }
    if (!record.text.empty()) {
      size_t used = strnlen(record.text.data(), record.text.size());
      memcpy(info, record.text.data(), used);
      info[used] = '\0';
      node.action_info = info;
    }
  }
  // These replacements serve the trace only; the callback still sees a null nodeid or action_info
  // when the record had none.
  const char* shown_id = node.nodeid ? node.nodeid : "";
  const char* shown_info = node.action_info ? node.action_info : "";
  hc_event_cb callback = nullptr;
  switch (type) {
    case kPowerStatus:
    case kCecPowerStatus:
      trace("EVENT --------------------------");
      trace(type == kPowerStatus ? "\ttype   = POWER_STATUS" : "\ttype   = CEC_POWER_STATUS");
      trace("\torigin = %s", hostname);
      trace("\tnodeid = %s", shown_id);
      trace("\tstate  = %s", shown_info);
      // The callback is loaded once into a local, so the test and the call use the same value even
      // if a command replaces the field in between.
      callback = type == kPowerStatus ? object->nodePowerChangedCB.load()
                                      : object->cecPowerChangedCB.load();
      event.event_cb_data = object->event_data.load();
      if (!callback)
        trace(type == kPowerStatus ? "nodePowerChangedCB() undefined"
                                   : "cecPowerChangedCB() undefined");
      break;
    case kNodeAdd:
    case kNodeDelete:
      trace("EVENT --------------------------");
      trace(type == kNodeAdd ? "\ttype        = NODE_ADD" : "\ttype   = NODE_DELETE");
      trace(type == kNodeAdd ? "\torigin      = %s" : "\torigin = %s", hostname);
      trace("\tsys nodeid  = %s", shown_id);
      trace("\tuser nodeid = %s", shown_info);
      callback = type == kNodeAdd ? object->nodeAddedCB.load() : object->nodeDeletedCB.load();
      event.event_cb_data = object->event_data.load();
      if (!callback)
        trace(type == kNodeAdd ? "nodeAddedCB() undefined" : "nodeDeletedCB() undefined");
      break;
    case kLostConnection:
    case kReconnect:
      callback =
          type == kLostConnection ? object->connectionLostCB.load() : object->reconnectCB.load();
      // Connection events have a data pointer of their own, apart from the one that power and node
      // events share.
      event.event_cb_data = object->connection_data.load();
      if (callback) {
        trace("EVENT --------------------------");
        trace(type == kLostConnection ? "\ttype   = LOST_CONNECTION" : "\ttype   = RECONNECT");
        trace("\torigin = %s", hostname);
      } else {
        trace(type == kLostConnection ? "connectionLostCB() undefined" : "reconnectCB() undefined");
      }
      break;
    default:
      trace("\tEvent: UNKNOWN (%d)", type);
      return;
  }
  if (callback) callback(&event);
}

// Takes the object by value, so the object outlives its removal from the list until the loop has
// ended. The socket and the buffer belong to the thread and are released when it returns.
void event_thread(ControlPointHold object, int sock, uint8_t* buffer) {
  mark_library_thread();
  quelt_cu::UniqueFd connection(sock);
  std::unique_ptr<uint8_t, decltype(&free)> owned(buffer, free);
  trace(">>>>>>>> %s()", "event_thread");
  trace("%s(%s) entering loop", "event_thread", object->hostname.c_str());
  while (object->terminate.load() == 0 && terminate_all.load() == 0) {
    // The object's stop flag goes along, so that stopping one control point need not stop the
    // others.
    int length = read_sock_msg(sock, false, buffer, &object->terminate, 0);
    if (length < 0) {
      if (object->terminate.load() != 0 || terminate_all.load() != 0) break;
      // A failed read is tried again after a pause, which keeps a connection that fails at once
      // from turning the loop into a busy one.
      pause_seconds(1);
      continue;
    }
    dispatch_event(object.get(), buffer, static_cast<size_t>(length));
  }
  trace("%s(%s) exiting", "event_thread", object->hostname.c_str());
}

}  // namespace

std::string convert_hostname(const std::string& entry) {
  struct in_addr address;
  char dotted[INET_ADDRSTRLEN];
  // A dotted IPv4 address needs no lookup; other text goes to the resolver. An empty result stands
  // for failure in both cases.
  if (inet_pton(AF_INET, entry.c_str(), &address) == 1)
    return inet_ntop(AF_INET, &address, dotted, sizeof dotted) ? dotted : "";
  trace(">>>>>>>> %s(%s)", "convert_hostname", entry.c_str());
  cu_hostent_t* found = nullptr;
  int rc = cu_gethostbyname_1(entry.c_str(), &found);
  if (rc != 0 || !found || !found->h_addr_list || !found->h_addr_list[0]) {
    trace("cu_gethostbyname() failed returns %d", rc);
    // The resolver's result is released on failure too, since it may exist without holding an
    // address.
    if (found) cu_free_hostent_1(found);
    return "";
  }
  // Only the first address of a host with several is used.
  memcpy(&address, found->h_addr_list[0], sizeof address);
  cu_free_hostent_1(found);
  if (!inet_ntop(AF_INET, &address, dotted, sizeof dotted)) {
    trace("inet_ntoa() returns NULL");
    return "";
  }
  trace("%s() -> %s", "convert_hostname", dotted);
  return dotted;
}

char* parse_hwctrl_point(const char* text, hc_node* first) {
  trace(">>>>>>>> %s(%s)", "parse_hwctrl_point", text);
  // The added comma ends the last entry like the others, so the search below finds a comma for
  // each part. "a, b" becomes "a, b,": two entries, split into "a" and "b" because blanks after a
  // comma are skipped.
  std::string copy = std::string(text) + ",";
  int entries = 0;
  for (char c : copy)
    if (c == ',') ++entries;
  // The limits are those of the entries (15, of 91 characters each): the
  // address list built from them always fits its 255 characters.
  if (entries > kMaxEntries) {
    set_error_all(kMsgBufferOverflow, first, nullptr);
    trace("address(es) exceeded (%d) bytes", 255);
    return nullptr;
  }
  // Split first, so that an over-long entry refuses the whole text before
  // anything is converted.
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < copy.size()) {
    size_t comma = copy.find(',', at);
    parts.push_back(copy.substr(at, comma - at));
    at = comma + 1;
    while (at < copy.size() && is_blank(copy[at])) ++at;
  }
  for (const std::string& part : parts) {
    if (part.size() > kMaxEntryLength) {
      set_error_all(kMsgBufferOverflow, first, nullptr);
      trace("address entry exceeded %d bytes", static_cast<int>(kMaxEntryLength));
      return nullptr;
    }
  }
  std::string result;
  for (const std::string& part : parts) {
    std::string converted = convert_hostname(part);
    // An entry that does not resolve is left out, and the text as a whole fails only when no
    // address remains. Of two names with one unknown, the result is the address of the other.
    if (converted.empty()) continue;
    result += converted;
    result += ',';
  }
  if (result.empty()) {
    set_error_all(kMsgBadControlPoint, first, text);
    trace("could not resolve '%s'to IP", text);
    return nullptr;
  }
  // Removes the comma after the last address. At most 15 addresses of 15 characters and 14 commas
  // remain, 239 characters in all.
  result.pop_back();
  trace("converted %s -> %s", text, result.c_str());
  // Allocated with malloc because the callers release the list with free.
  char* list = static_cast<char*>(malloc(result.size() + 1));
  if (!list) {
    set_error_all(kMsgNoMemory, first, nullptr);
    trace("memory allocation error: ipaddr");
    return nullptr;
  }
  memcpy(list, result.c_str(), result.size() + 1);
  return list;
}

// Called with the object's lock held, so two commands cannot start two threads for one object.
// Errors go to the nodes of the command that happened to need the thread.
int create_event_thread(hwctrl_obj* object, const ControlPointHold& self, hc_point* request,
                        UnseenReplyTexts* unseen_texts) {
  trace(">>>>>>>> %s()", "create_event_thread");
  int sock = connect_sock();
  if (sock < 0) {
    set_error_all_from_rc(request->hostname, request->cmd_node, sock);
    return 1;
  }
  quelt_cu::UniqueFd connection(sock);
  std::unique_ptr<uint8_t, decltype(&free)> buffer(static_cast<uint8_t*>(malloc(kFrameBufferSize)),
                                                   free);
  if (!buffer) {
    set_error_all(kMsgNoMemory, request->cmd_node, nullptr);
    trace("memory allocation error: tx/rx buf");
    return 1;
  }
  // The subscription is sent and its replies are read before the thread exists, because two
  // readers on one socket would take each other's messages.
  if (packetize_send_recv(sock, buffer.get(), request, object->addresses.c_str(),
                          kCodeEventSubscription, request->flags, unseen_texts) != 0)
    return 1;
  try {
    // If the start throws, the guards above still own the socket and the buffer and release them
    // on return.
    object->thread = std::thread(event_thread, self, sock, buffer.get());
  } catch (const std::system_error& failure) {
    set_error_all(kMsgThreadStart, request->cmd_node, "event");
    trace("pthread_create() returned error (%d)", failure.code().value());
    return 1;
  }
  // The running thread owns both by now. No return may come between its start and these releases,
  // or the socket and the buffer would be released twice.
  connection.release();
  buffer.release();
  object->thread_running = true;
  trace("%s(%s) pid = %lu", "create_event_thread", object->hostname.c_str(),
        static_cast<unsigned long>(object->thread.native_handle()));
  trace("%s() returns 0", "create_event_thread");
  return 0;
}

char* create_hwctrl_obj(int code, hc_point* request, char* output, ControlPointHold* hold,
                        UnseenReplyTexts* unseen_texts) {
  ControlPointHold object;
  {
    std::lock_guard<std::mutex> guard(global_mutex);
    // Objects are matched by the exact text, so two spellings of one host get an object and a
    // thread each.
    for (const auto& candidate : headptr)
      if (candidate->hostname == request->hostname) object = candidate;
    if (!object) {
      trace(">>>>>>>> %s()", "create_hwctrl_obj");
      try {
        object = std::make_shared<hwctrl_obj>();
        object->hostname = request->hostname;
        headptr.insert(headptr.begin(), object);
      } catch (const std::bad_alloc&) {
        set_error_all(kMsgNoMemory, request->cmd_node, nullptr);
        trace("memory allocation error: ps");
        return nullptr;
      }
    }
  }
  *hold = object;
  // The name lookup and the subscription can take long, so they run under the object's lock and
  // not under global_mutex. Commands for other control points go on meanwhile; a second one for
  // this object waits and then finds the work done.
  std::lock_guard<std::mutex> object_guard(object->lock);
  // The addresses are resolved once and kept; after a failed lookup the flag stays false, so the
  // next command tries again.
  if (!object->has_addresses) {
    std::unique_ptr<char, decltype(&free)> list(
        parse_hwctrl_point(request->hostname, request->cmd_node), free);
    if (!list) return nullptr;
    object->addresses = list.get();
    object->has_addresses = true;
  }
  bool thread_failed = false;
  if (events_supported) {
    // A failed start is tried again by the next command. A removed object gets no new thread, as
    // nobody would stop it once it is off the list.
    if (!object->thread_running && !object->removed)
      thread_failed = create_event_thread(object.get(), object, request, unseen_texts) != 0;
    // The callback is stored even when the thread did not start, so it is in place if a later
    // command starts one. Commands with other codes leave the callbacks as they are.
    switch (code) {
      case 28:
        object->nodePowerChangedCB = request->event_cb;
        // Codes 28, 121, 111 and 112 share this field, so the latest of these registrations
        // decides what all four callbacks are given.
        object->event_data = request->event_cb_data;
        break;
      case 121:
        object->cecPowerChangedCB = request->event_cb;
        object->event_data = request->event_cb_data;
        break;
      case 111:
        object->nodeAddedCB = request->event_cb;
        object->event_data = request->event_cb_data;
        break;
      case 112:
        object->nodeDeletedCB = request->event_cb;
        object->event_data = request->event_cb_data;
        break;
      case 66:
        object->connectionLostCB = request->event_cb;
        object->connection_data = request->event_cb_data;
        break;
      case 67:
        object->reconnectCB = request->event_cb;
        object->connection_data = request->event_cb_data;
        break;
      default:
        break;
    }
  }
  // The output must have room for 256 bytes. It is filled even when the thread start failed; only
  // the null result tells the caller of that.
  snprintf(output, 256, "%s", object->addresses.c_str());
  return thread_failed ? nullptr : output;
}

int kill_event_thread(hwctrl_obj* object) {
  trace(">>>>>>>> %s()", "kill_event_thread");
  // Set before the lock is taken, so the thread can begin to end while this call still waits for
  // the lock.
  object->terminate.store(1);
  std::thread running;
  {
    // Waits for a thread start that is under way on another command; once
    // the object is marked removed no command starts another.
    std::lock_guard<std::mutex> guard(object->lock);
    object->removed = true;
    // The handle is moved out so that the join happens without the lock. A callback on that thread
    // may be in a command for the same control point and waiting for this lock, and a join under
    // it would never end.
    running = std::move(object->thread);
    object->thread_running = false;
  }
  if (running.joinable()) {
    // A callback that stops the library runs on this very thread: it cannot
    // wait for itself, the thread ends when the callback returns.
    if (running.get_id() == std::this_thread::get_id())
      running.detach();
    else
      running.join();
  }
  trace("%s() returns 0", "kill_event_thread");
  return 0;
}

void delete_hwctrl_obj() {
  trace(">>>>>>>> %s()", "delete_hwctrl_obj");
  // The taken list lives until the loop is over, so the objects stay valid while their threads are
  // stopped one after another.
  for (auto& object : take_all_objects()) {
    trace("\t%s", object->hostname.c_str());
    kill_event_thread(object.get());
  }
  trace("%s() returns success", "delete_hwctrl_obj");
}

void lost_daemon_connection() {
  trace(">>>>>>>> %s()", "lost_daemon_connection");
  // With the objects off the list first, a command issued from a callback below makes a new object
  // and does not pick up one that is about to be stopped.
  std::vector<ControlPointHold> taken = take_all_objects();
  for (auto& object : taken) {
    hc_event_cb callback = object->connectionLostCB.load();
    // An object without this callback is still stopped by the second loop.
    if (!callback) continue;
    std::string hostname_copy = object->hostname;
    char* hostname = hostname_copy.data();
    hc_node node = {};
    hc_point event = {};
    event.hostname = hostname;
    event.event_cb_data = object->connection_data.load();
    // The node is empty but present, so the callback may follow cmd_node without a null test.
    event.cmd_node = &node;
    trace("invoking %s lost connection callback", hostname);
    callback(&event);
  }
  // Threads are stopped only after the callbacks have run, so waiting for one control point's
  // thread does not delay the notice to another.
  for (auto& object : taken) kill_event_thread(object.get());
  trace("%s() returning", "lost_daemon_connection");
}
