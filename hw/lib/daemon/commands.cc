/*
 * Carries one action from the public entry point to the daemon and brings the replies back into
 * the caller's nodes. hc_action checks the request and the library state, send_recv_cmd turns the
 * action into a code, gets the address list and connects, and packetize_send_recv packs nodes into
 * request frames. The replies to one frame are read before the next is built, because requests and
 * replies share one buffer. Errors are set on the nodes as they occur, and a result of 1 tells
 * that the exchange or some node failed.
 */
#include "commands.h"

#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "control_points.h"
#include "frame.h"
#include "library_state.h"
#include "listener_owner.h"
#include "messages.h"
#include "method.h"
#include "quelt/cu/unique_fd.h"
#include "sockets.h"
#include "timing.h"
#include "trace_log.h"

namespace {

constexpr size_t kMaxField = 255;
constexpr size_t kRequestHeaderSize = 9;
// "off_wait" and "reboot_wait" wait for the power change itself; the wait is
// long but bounded, so that a daemon that never answers cannot hold a host
// thread forever.
constexpr long kPowerWaitLimit = 1800;

// For these codes packetize_send_recv stops after the first node it has packed and sends no
// further frame.
bool single_node_code(int code) {
  return hardwarepoint_cmd(code) == 1 || code == kCodeGetlist || code == 66 || code == 67 ||
         code == kCodeEventSubscription;
}

struct BufferRelease {
  void operator()(uint8_t* buffer) const { free(buffer); }
};
using CommandBuffer = std::unique_ptr<uint8_t, BufferRelease>;

// The nodes of one request message, to tell which of them got no record,
// and the request's nodes by stripped id, so that a reply of many records
// finds each node at once (the first node with the id, as find_nodeid does).
struct MessageNodes {
  // Holds the nodes packed into the current frame, in frame order; records without an id are
  // matched to nodes by this order.
  std::vector<hc_node*> sent;
  std::unordered_set<hc_node*> answered;
  const std::unordered_map<std::string, hc_node*>* by_id = nullptr;
  UnseenReplyTexts* unseen_texts = nullptr;

  // Records go to the first node with their id, which answers for every
  // node sent with that id: nodes that share an id share its records. The
  // id is looked up only for a node that got no record itself.
  bool has_answer(hc_node* node) const {
    if (answered.count(node)) return true;
    // If nodes A and B both have the id "n1", the index holds A and the record marks A as
    // answered. B is not in the answered set itself, but its id leads to A, so B counts as
    // answered too.
    auto first = by_id->find(get_target_name(node));
    return first != by_id->end() && first->second != node && answered.count(first->second);
  }
};

std::unordered_map<std::string, hc_node*> index_by_id(hc_node* first) {
  std::unordered_map<std::string, hc_node*> index;
  // emplace leaves an existing entry alone, which is what keeps the first of several nodes with
  // one id; assigning through the index operator would keep the last.
  for (hc_node* node = first; node; node = node->next) index.emplace(get_target_name(node), node);
  return index;
}

// Decodes one checked reply message into the nodes.
int depacketize_msg(hc_point* request, const uint8_t* buffer, size_t length, int post,
                    bool* node_error, MessageNodes* nodes) {
  ReplyRecordReader reader(buffer, length);
  ReplyRecord record;
  while (terminate_all.load() == 0 && reader.next(&record)) {
    // A record without an id stores its result here, so the request must have a first node;
    // read_depacketize_msg returns before this call when it has none.
    hc_node* node = request->cmd_node;
    if (!record.node_id.empty()) {
      if (nodes && nodes->by_id) {
        auto found = nodes->by_id->find(std::string(record.node_id));
        node = found == nodes->by_id->end() ? nullptr : found->second;
      } else {
        node = find_nodeid(record.node_id.data(), record.node_id.size(), request->cmd_node);
      }
      if (!node) {
        // A record for a node nobody asked about is dropped, never given to
        // another node.
        std::string shown(record.node_id);
        write_trace("could not find '%s'", shown.c_str());
        continue;
      }
    }
    if (nodes) {
      // A record without an id answers for the message's next node that has
      // had none (its text still goes to the request's first node).
      if (record.node_id.empty()) {
        for (hc_node* sent : nodes->sent) {
          if (nodes->has_answer(sent)) continue;
          nodes->answered.insert(sent);
          break;
        }
      } else {
        nodes->answered.insert(node);
      }
    }
    if (record.return_code != 0) {
      trace("rc in packet = %d", record.return_code);
      set_error_from_rc(request->hostname, node, record.return_code);
      *node_error = true;
    }
    if (!record.text.empty()) {
      // The text ends at its first NUL or at the end of the record, whichever comes first, since a
      // record need not carry a terminator.
      size_t text_length = strnlen(record.text.data(), record.text.size());
      char* copy = static_cast<char*>(malloc(text_length + 1));
      if (!copy) {
        set_error_all(kMsgNoMemory, node, nullptr);
        trace("memory allocation error: cmd->action_info");
        return 1;
      }
      memcpy(copy, record.text.data(), text_length);
      copy[text_length] = '\0';
      // erase gives 1 only when this hc_action stored the node's old text and no callback saw it.
      // Any other old pointer may be held by the host, so it is overwritten without being freed.
      if (nodes && nodes->unseen_texts && nodes->unseen_texts->erase(node)) free(node->action_info);
      node->action_info = copy;
      trace("action_info = %s", copy);
      bool shown = post == 0 && request->resp_cb;
      // A text that goes to the callback right below is not noted, because the host may keep the
      // pointer. With postprocessing the callback runs only later, so until then a newer record
      // may still replace the text and free it.
      if (nodes && nodes->unseen_texts && !shown) nodes->unseen_texts->insert(node);
    }
    if (post == 0 && request->resp_cb) {
      trace("invoking resp_cb(%s)", node->hostname ? node->hostname : "");
      request->resp_cb(request, node);
    }
  }
  return 0;
}

// Reads the replies of one request message until the expected number of
// records has come.
int read_depacketize_msg(int sock, hc_point* request, int entries, uint8_t* buffer, long time_out,
                         int post, bool* node_error, MessageNodes* nodes) {
  // A request without entries is still answered by one record.
  int expected = entries == 0 ? 1 : entries;
  int running = 0;
  while (terminate_all.load() == 0) {
    int length = read_sock_msg(sock, true, buffer, nullptr, time_out);
    if (length < 0) {
      set_error_all_from_rc(request->hostname, request->cmd_node, length);
      return 1;
    }
    // Without a node there is nowhere to store a result, so the first reply message ends the
    // exchange and its records are not counted.
    if (!request->cmd_node) {
      trace("cmd structure is null");
      return 0;
    }
    int count = static_cast<int>(reply_record_count(buffer));
    bool more = reply_more_flag(buffer);
    // A message with the more flag counts one record less than it holds, though all its records
    // are decoded. With 3 expected, a flagged message of 2 records counts 1 and an unflagged one
    // of 2 brings the total to 3. A flagged message of 1 record counts 0.
    int counted = more ? count - 1 : count;
    // A message without records, or one that would pass the expected count,
    // can only make the read go on for ever: it ends as a frame error.
    if (count == 0 || running + counted > expected) {
      write_trace("%s(): %d record(s) in reply, %d of %d expected", "read_depacketize_msg", count,
                  running, expected);
      set_error_all_from_rc(request->hostname, request->cmd_node, kFrameBadLength);
      return 1;
    }
    int rc = depacketize_msg(request, buffer, static_cast<size_t>(length), post, node_error, nodes);
    if (rc != 0) return rc;
    running += counted;
    if (more) {
      trace("<more> byte set in message packet");
      continue;
    }
    // Replies may be spread over several messages without the more flag; the loop reads on until
    // the count is reached.
    if (running == expected) return 0;
  }
  return 0;
}

// Gives the read limit for a frame with the given number of entries. It is worked out from the
// base each time, not added to the previous value, so calling it after each packed node does not
// pile up the extra time.
long read_time_out_for(int code, int entries, long current) {
  long base = settings.socket_timeout.load();
  switch (code) {
    case 89:
    case 90:
    case 91:
    case 92:
    case 95:
      return base + 10L * (entries - 1);
    case 93:
    case 94:
      // With this power method a frame of 3 nodes waits up to 1800 + 10 * 2 = 1820.
      if (strcmp(power_method, "orlet") == 0) return kPowerWaitLimit + 10L * (entries - 1);
      return base + 10L * (entries - 1);
    default:
      return current;
  }
}

}  // namespace

hc_node* find_nodeid(const char* id, size_t id_length, hc_node* first) {
  for (hc_node* node = first; node; node = node->next) {
    std::string stripped = get_target_name(node);
    // The id comes from a reply record with a length and no terminator, so the sizes are compared
    // before the bytes; this also keeps "n1" from matching "n10".
    if (stripped.size() == id_length && memcmp(stripped.data(), id, id_length) == 0) return node;
  }
  return nullptr;
}

int packetize_send_recv(int sock, uint8_t* buffer, hc_point* request, const char* addresses,
                        int code, int flag, UnseenReplyTexts* unseen_texts) {
  // When this is 1, depacketize_msg makes no callbacks; they follow at the end, after
  // postprocess_reply has worked on the nodes.
  int post = requires_postprocessing(code);
  long time_out = settings.socket_timeout.load();
  bool node_error = false;
  // False for the credentials command, whose arguments must not show up in the trace; the oversize
  // message further down then names the host instead.
  bool dump = code != kCodeSetCredentials;
  // Moves through the node list across frames: a full frame leaves it on the first node not yet
  // packed, and the next turn starts there.
  hc_node* current = request->cmd_node;
  const std::unordered_map<std::string, hc_node*> by_id = index_by_id(request->cmd_node);
  UnseenReplyTexts own_unseen_texts;
  // A caller without a set of its own gets a local one, so replaced texts are released within this
  // exchange as well.
  if (!unseen_texts) unseen_texts = &own_unseen_texts;
  int last_read = 0;
  bool sent_any = false;
  while (terminate_all.load() == 0) {
    hc_node* first = current;
    buffer[0] = kFrameStart;
    // The message length and, further down, the entry count start as zero; both are filled in once
    // the nodes are packed.
    buffer[1] = buffer[2] = 0;
    buffer[3] = static_cast<uint8_t>(hardware_type);
    buffer[4] = static_cast<uint8_t>(code);
    buffer[5] = flag ? 1 : 0;
    buffer[6] = buffer[7] = 0;
    size_t address_length = strlen(addresses);
    // The address list, each id and each argument text are preceded by a single length byte, so
    // none may be longer than 255.
    if (address_length > kMaxField) {
      trace("hcp ip exceeded %d bytes %s", 255, addresses);
      set_error_all(kMsgBufferOverflow, first, nullptr);
      return 1;
    }
    buffer[8] = static_cast<uint8_t>(address_length);
    memcpy(buffer + kRequestHeaderSize, addresses, address_length);
    size_t length = kRequestHeaderSize + address_length;
    int entries = 0;
    bool single_stop = false;
    MessageNodes nodes;
    nodes.by_id = &by_id;
    nodes.unseen_texts = unseen_texts;
    while (current && !single_stop) {
      hc_node* node = current;
      node->status = 0;
      std::string id = get_target_name(node);
      if (id.size() > kMaxField) {
        set_error(kMsgBufferOverflow, node, nullptr);
        trace("nodeid exceeded %d bytes %s", 255, node->nodeid);
        // An oversized node gets its own error and is passed over; the others are still sent, but
        // the command returns 1 in the end.
        node_error = true;
        current = node->next;
        continue;
      }
      // A node with an empty id is passed over without an error, takes no entry and is not
      // expected to be answered.
      if (id.empty()) {
        current = node->next;
        continue;
      }
      size_t args_length = node->cmd_args ? strlen(node->cmd_args) : 0;
      if (args_length > kMaxField) {
        set_error(kMsgBufferOverflow, node, nullptr);
        if (dump)
          trace("command arguments exceeded %d bytes %s", 255, node->cmd_args);
        else
          trace("command arguments exceeded %d bytes for %s", 255,
                node->hostname ? node->hostname : "");
        node_error = true;
        current = node->next;
        continue;
      }
      // The 2 stands for the two length bytes. The largest first node needs 9 + 255 + 255 + 255 +
      // 2 = 776 bytes, and the buffer must hold at least that, or such a node would fit into no
      // frame.
      if (length + id.size() + args_length + 2 > kFrameBufferSize) break;
      buffer[length++] = static_cast<uint8_t>(id.size());
      memcpy(buffer + length, id.data(), id.size());
      length += id.size();
      buffer[length++] = static_cast<uint8_t>(args_length);
      if (args_length) memcpy(buffer + length, node->cmd_args, args_length);
      length += args_length;
      ++entries;
      nodes.sent.push_back(node);
      time_out = read_time_out_for(code, entries, time_out);
      current = node->next;
      if (single_node_code(code)) single_stop = true;
    }
    // Replaces whatever limit was set before, the configured socket timeout included.
    if (code == kCodeNoop) time_out = 10;
    // The length field does not count the frame header itself, while write_sock is given the full
    // length.
    write_be16(buffer + 1, static_cast<unsigned>(length - kFrameHeaderSize));
    write_be16(buffer + 6, static_cast<unsigned>(entries));
    // A frame goes out even with no entries, which is how a bare command is sent.
    sent_any = true;
    int rc = write_sock(sock, buffer, length, dump);
    if (rc != 0) {
      set_error_all(socket_code_index(rc), first, nullptr);
      return 1;
    }
    last_read =
        read_depacketize_msg(sock, request, entries, buffer, time_out, post, &node_error, &nodes);
    if (last_read != 0) break;
    // Every node that was sent must have had its answer.
    for (hc_node* node : nodes.sent) {
      // When the library is being stopped the read also ends with 0, so nodes whose records had
      // not come by then get this error too.
      if (nodes.has_answer(node)) continue;
      write_trace("no reply for '%s'", node->hostname ? node->hostname : "");
      set_error(kMsgProtocolData, node, nullptr);
      node_error = true;
    }
    if (!current || single_stop || terminate_all.load() != 0) break;
  }
  // These are the callbacks that were held back while the records were decoded. They run once for
  // each node of the request, including nodes that were skipped or have an error, but not after a
  // failed read.
  if (sent_any && last_read == 0 && post == 1) {
    postprocess_reply(code, addresses, request);
    if (request->resp_cb) {
      for (hc_node* node = request->cmd_node; node; node = node->next) {
        trace("invoking resp_cb(%s)", node->hostname ? node->hostname : "");
        request->resp_cb(request, node);
      }
    }
  }
  if (sent_any) {
    // The local trace switch follows the request once it has been written, whether or not the
    // reply was good.
    if (code == kCodeSetTrace) dtrace.store(1);
    if (code == kCodeClearTrace) dtrace.store(0);
  }
  if (last_read != 0) return 1;
  return node_error ? 1 : 0;
}

int send_recv_cmd(hc_point* request, const char* action) {
  int code = getcmd(action);
  if (code < 0) {
    trace("invalid action: %s", action);
    set_error_all(kMsgNotSupported, request->cmd_node, nullptr);
    return 1;
  }
  char addresses[256] = "";
  // Shares ownership of the control-point object, so it stays alive until this function returns
  // even if a shutdown takes it off the list meanwhile.
  ControlPointHold hold;
  UnseenReplyTexts unseen_texts;
  // Credentials bypass create_hwctrl_obj: they make no control-point object and start no event
  // subscription, so nothing is sent before the check of the listener's owner.
  if (code == kCodeSetCredentials) {
    std::unique_ptr<char, decltype(&free)> list(
        parse_hwctrl_point(request->hostname, request->cmd_node), free);
    if (!list) return 1;
    snprintf(addresses, sizeof addresses, "%s", list.get());
    // Credentials go only to the daemon this library started.
    if (!daemon_owns_listener()) {
      write_trace("%s(): daemon port %d is not held by the daemon", "send_recv_cmd",
                  daemon_port.load());
      set_error_all(kMsgConnectDaemon, request->cmd_node, nullptr);
      return 1;
    }
  } else {
    if (!create_hwctrl_obj(code, request, addresses, &hold, &unseen_texts)) return 1;
  }
  int sock = connect_sock();
  if (sock < 0) {
    set_error_all_from_rc(request->hostname, request->cmd_node, sock);
    return 1;
  }
  // From here on each return closes the connection; a command does not reuse the connection of an
  // earlier one.
  quelt_cu::UniqueFd connection(sock);
  CommandBuffer buffer(static_cast<uint8_t*>(malloc(kFrameBufferSize)));
  if (!buffer) {
    connection.reset();
    set_error_all(kMsgNoMemory, request->cmd_node, nullptr);
    trace("memory allocation error: tx/rx buf");
    return 1;
  }
  return packetize_send_recv(sock, buffer.get(), request, addresses, code, request->flags,
                             &unseen_texts);
}

int send_command(int code) {
  // The node list is null, so the frame has no entries and errors are reported through the result
  // alone.
  hc_point request = {};
  int sock = connect_sock();
  if (sock < 0) return 1;
  quelt_cu::UniqueFd connection(sock);
  CommandBuffer buffer(static_cast<uint8_t*>(malloc(kFrameBufferSize)));
  if (!buffer) {
    trace("memory allocation error: tx/rx buf");
    return 1;
  }
  int rc = packetize_send_recv(sock, buffer.get(), &request, "", code, 0);
  trace("%s() returns %d", "send_command", rc);
  return rc;
}

extern "C" int hc_action(const char* action, hc_point* request) {
  double started = clock_seconds();
  if (!request) {
    trace("invalid parameters: hcp");
    return 1;
  }
  // A null node list is only traced and does not end the call, unlike a missing request or
  // hostname.
  if (!request->cmd_node) trace("invalid parameters: hcp->cmd_node");
  if (!request->hostname || !*request->hostname) {
    trace("invalid parameters: hcp->hostname");
    set_error_all(kMsgNoControlPoint, request->cmd_node, nullptr);
    return 1;
  }
  // The action is printed with %s below, so a null becomes an empty text here and is left to
  // getcmd to judge.
  if (!action) action = "";
  switch (library_state.load()) {
    case kLibraryInitialising:
      trace("library initializing....");
      // The nodes of this command learn that start-up is under way; the
      // remembered error stays free for a failure of that start-up.
      if (lib_errno() == kMsgNotInitialised)
        set_error_all(kMsgInitialising, request->cmd_node, nullptr);
      else
        set_error_all(-1, request->cmd_node, nullptr);
      return 1;
    case kLibraryInitialised:
      break;
    default:  // not initialised, or stopping
      trace("library not initialized");
      set_error_all(-1, request->cmd_node, nullptr);
      return 1;
  }
  trace(">>>>>>>> %s( %s,%s )", "hc_action", action, request->hostname);
  int rc = send_recv_cmd(request, action);
  trace(">>>>>>>> %s() : %d ms", "hc_action", static_cast<int>(clock_seconds() - started) * 1000);
  trace(">>>>>>>> %s( %s,%s ) returns %d", "hc_action", action, request->hostname, rc);
  return rc;
}
