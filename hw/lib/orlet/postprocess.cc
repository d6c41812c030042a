// Reply post-processing of the Orlet method: the getlist reformat and the
// grouping of CEC replies by CEC name.
#include <string.h>

#include <string>

#include "daemon/messages.h"
#include "daemon/method.h"
#include "daemon/timing.h"
#include "daemon/trace_log.h"

namespace {

// Nodes without reply text or with an error take no part in the grouping but remain in the list.
bool eligible(const hc_node* node) {
  return node->action_info && !node->error;
}

// The key is the text up to the first blank, or all of it: "cec1 on" gives 4.
size_t key_length(const char* text) {
  const char* blank = strchr(text, ' ');
  return blank ? static_cast<size_t>(blank - text) : strlen(text);
}

int count_nodes(const hc_node* node) {
  int count = 0;
  for (; node; node = node->next) ++count;
  return count;
}

// Two full passes let a match on first anywhere in the list win over an earlier match on second.
// The result still belongs to the node and may be null.
const char* find_hostname(const std::string& second, const std::string& first, hc_node* node) {
  for (hc_node* at = node; at; at = at->next)
    if (at->nodeid && first == at->nodeid) return at->hostname;
  for (hc_node* at = node; at; at = at->next)
    if (at->nodeid && second == at->nodeid) return at->hostname;
  return nullptr;
}

// Turns each "f1|f2|f3|" record into "host|f2|f1|f3|", with an empty host when no node matches.
// For "a|b|c|" and a node "a" with hostname "h", the result is "h|b|a|c|". Only the first node's
// text is rewritten, but all nodes are searched for the hostname.
int reformat_getlist(hc_point* request) {
  hc_node* first = request->cmd_node;
  if (!first || first->error) return 1;
  if (!first->action_info) {
    trace("no nodes in list");
    return 1;
  }
  std::string text = first->action_info;
  std::string result;
  size_t at = 0;
  for (;;) {
    // A record needs all three bars; a tail with fewer ends the loop and is left out of the
    // result.
    size_t bar1 = text.find('|', at);
    if (bar1 == std::string::npos) break;
    size_t bar2 = text.find('|', bar1 + 1);
    if (bar2 == std::string::npos) break;
    size_t bar3 = text.find('|', bar2 + 1);
    if (bar3 == std::string::npos) break;
    std::string f1 = text.substr(at, bar1 - at);
    std::string f2 = text.substr(bar1 + 1, bar2 - bar1 - 1);
    std::string f3 = text.substr(bar2 + 1, bar3 - bar2 - 1);
    const char* host = find_hostname(f2, f1, request->cmd_node);
    if (host) result += host;
    result += "|" + f2 + "|" + f1 + "|" + f3 + "|";
    at = bar3 + 1;
  }
  // Allocated before the old text is freed, so a failure leaves the node's text as it was. It must
  // come from malloc because action_info is released with free.
  char* replaced = static_cast<char*>(malloc(result.size() + 1));
  if (!replaced) {
    set_error_all(kMsgNoMemory, first, nullptr);
    trace("memory allocation error: cmd->action_info");
    return 1;
  }
  memcpy(replaced, result.c_str(), result.size() + 1);
  free(first->action_info);
  first->action_info = replaced;
  return 0;
}

}  // namespace

// The codes that give 1 are the ones postprocess_reply acts on; keep both switches in step.
int requires_postprocessing(int code) {
  switch (code) {
    case 31:
    case 73:
    case 74:
    case 76:
    case 79:
    case 80:
      return 1;
    case 69:
      return -1;
    default:
      return 0;
  }
}

int hardwarepoint_cmd(int code) {
  return code == 28 || code == 29 || code == 108 || code == 111 || code == 112 ? 1 : 0;
}

// Pulls each later node whose text begins with the group's key up behind the group's last member,
// so A1, B1, A2 becomes A1, A2, B1. Groups keep the order of their first members. The head never
// moves, so request->cmd_node stays valid.
int order_by_cecname(hc_point* request) {
  double started = clock_seconds();
  int before = 0;
  if (tracing_on()) {
    before = count_nodes(request->cmd_node);
    trace(">>>>>>>> order_by_cec_name()");
  }
  hc_node* head = request->cmd_node;
  if (!head || !head->next) {
    trace(" >>>>>>>> order_by_cec_name() returns");
    return 0;
  }
  hc_node* group_start = head;
  while (group_start && !eligible(group_start)) group_start = group_start->next;
  while (group_start) {
    hc_node* last = group_start;
    size_t key = key_length(last->action_info);
    hc_node* previous = last;
    hc_node* candidate = last->next;
    while (candidate) {
      // Saved first, because moving the candidate overwrites its next pointer.
      hc_node* following = candidate->next;
      if (eligible(candidate) && strncmp(candidate->action_info, last->action_info, key) == 0) {
        // The candidate already follows the group directly, so the group just grows without
        // relinking.
        if (previous == last) {
          previous = candidate;
        } else {
          // previous keeps its place: it now links to following.
          previous->next = following;
          candidate->next = last->next;
          last->next = candidate;
        }
        last = candidate;
        key = key_length(last->action_info);
      } else {
        previous = candidate;
      }
      candidate = following;
    }
    // Everything up to last is settled; the next group starts at the first eligible node after it.
    group_start = last->next;
    while (group_start && !eligible(group_start)) group_start = group_start->next;
  }
  if (tracing_on()) {
    int after = count_nodes(request->cmd_node);
    if (before != after) trace("******** list error before/after = %d/%d", before, after);
    trace(">>>>>>>> order_by_cecname() returns : %d ms",
          static_cast<int>(clock_seconds() - started) * 1000);
  }
  return 0;
}

// Codes without post-processing return 0 and leave the request untouched; a 1 from
// reformat_getlist is passed on.
int postprocess_reply(int code, const char*, hc_point* request) {
  switch (code) {
    case 31:
      return reformat_getlist(request);
    case 73:
    case 74:
    case 76:
    case 79:
    case 80:
      return order_by_cecname(request);
    default:
      return 0;
  }
}
