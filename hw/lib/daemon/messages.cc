/*
 * Turns failures into catalog errors on nodes. A result code goes through socket_code_index() or
 * return_code_index() to a message index, and set_error() packages that index with the node's host
 * name and an optional argument. Beside this path stands one remembered library error, guarded by
 * a mutex: start-up stores it with seterr_string(), and set_error_all() with index -1 copies it
 * onto a whole list of nodes. Both kinds keep the first failure, so a later one does not hide the
 * cause.
 */
#include "messages.h"

#include <mutex>

#include "fork_handlers.h"

// The position in the table is the message index, so the order must not change. Up to index 70 the
// printed number is 625 plus the index: index 43 is 2651-668. Index 71 repeats number 665 with
// another text, and from index 72 on the number is 624 plus the index. In the texts %1$s is the
// node's host name and %2$s the argument.
const char* const cu_mesgtbl_HCdaemon_set[kMessageCount] = {
    "Reserved: DO NOT USE!",
    "2651-626 [%1$s] Daemon socket read/write error\n",
    "2651-627 [%1$s] Daemon socket read/write timeout\n",
    "2651-628 [%1$s] Internal error, could not allocate memory\n",
    "2651-629 [%1$s] Daemon socket creation error\n",
    "2651-630 [%1$s] Error connecting to hardware control daemon\n",
    "2651-631 [%1$s] Received unknown return code from daemon\n",
    "2651-632 [%1$s] Error resolving Management Server hostname \"%2$s\"\n",
    "2651-633 [%1$s] No hardware control point specified\n",
    "2651-634 [%1$s] Invalid password format\n",
    "2651-635 [%1$s] Cannot find \"%2$s\"\n",
    "2651-636 [%1$s] Invalid hardware control point address specified \"%2$s\"\n",
    "2651-637 [%1$s] Communications failed\n",
    "2651-638 [%1$s] UninitializedLogException\n",
    "2651-639 [%1$s] SPException\n",
    "2651-640 [%1$s] java.net.UnknownHostException\n",
    "2651-641 [%1$s] Exception\n",
    "2651-642 [%1$s] IOException\n",
    "2651-643 [%1$s] Unable to create a CIMNameSpace object\n",
    "2651-644 [%1$s] Unable to create a CIMClient object\n",
    "2651-645 [%1$s] userid/password not found\n",
    "2651-646 [%1$s] No management hardware\n",
    "2651-647 [%1$s] java.net.NoRouteToHostException\n",
    "2651-648 [%1$s] java.net.TimeoutException\n",
    "2651-649 [%1$s] Driver startup failure\n",
    "2651-650 [%1$s] java.net.ProtocolException: authorization failure\n",
    "2651-651 [%1$s] CEC is not configured\n",
    "2651-652 [%1$s] Unknown power state\n",
    "2651-653 [%1$s] Node not found\n",
    "2651-654 [%1$s] Operation failed\n",
    "2651-655 [%1$s] Component not installed\n",
    "2651-656 [%1$s] Partition has no profile to activate\n",
    "2651-657 [%1$s] FennrikException\n",
    "2651-658 [%1$s] Hardware Control library not initialized\n",
    "2651-659 [%1$s] Device not available\n",
    "2651-660 [%1$s] Command failed\n",
    "2651-661 [%1$s] Invalid command data\n",
    "2651-662 [%1$s] No more data exception\n",
    "2651-663 [%1$s] WendraCIMExceptionID=0FA2: all available Virtual Terminal Sessions have "
    "been opened and are in use\n",
    "2651-664 [%1$s] CIMException\n",
    "2651-665 [%1$s] Command not supported on node of this hardware type\n",
    "2651-666 [%1$s] userid/password not found\n",
    "2651-667 [%1$s] Command mismatch exception\n",
    "2651-668 [%1$s] Cannot determine hardware control daemon port number\n",
    "2651-669 [%1$s] Error starting \"%2$s\" thread\n",
    "2651-670 [%1$s] Error connecting to hardware control daemon\n",
    "2651-671 [%1$s] Error performing I/O control on daemon socket\n",
    "2651-672 [%1$s] Communications buffer overflow\n",
    "2651-673 [%1$s] Invalid communication protocol data\n",
    "2651-674 [%1$s] Orlet event subscription exception\n",
    "2651-675 [%1$s] Error connecting to Hardware Control Point \"%2$s\"\n",
    "2651-676 [%1$s] Connection already established\n",
    "2651-677 [%1$s] Communication buffer invalid\n",
    "2651-678 [%1$s] Machine not supported exception\n",
    "2651-679 [%1$s] Timeout waiting for access to node\n",
    "2651-680 [%1$s] OS resource missing\n",
    "2651-681 [%1$s] Login retry attempts exceeded\n",
    "2651-682 [%1$s] Communication session invalid\n",
    "2651-683 [%1$s] Communication timeout\n",
    "2651-684 [%1$s] Invalid service processor hostname\n",
    "2651-685 [%1$s] Invalid command argument specified: \"%2$s\"\n",
    "2651-686 [%1$s] Command buffer length error\n",
    "2651-687 [%1$s] ResultFormatException\n",
    "2651-688 [%1$s] Invalid userid/password file\n",
    "2651-689 [%1$s] Daemon socket unexpectedly closed\n",
    "2651-690 [%1$s] userid not found\n",
    "2651-691 [%1$s] Initializing node\n",
    "2651-692 [%1$s] Power status event registration failed\n",
    "2651-693 [%1$s] Hardware Control library initializing...\n",
    "2651-694 [%1$s] The CEC is not powered on\n",
    "2651-695 [%1$s] Port %2$s is currently in use by another program\n",
    "2651-665 [%1$s] Command not supported on node or device of this hardware type\n",
    "2651-696 [%1$s] autostart or standby are not valid modes for Kelda systems.\n",
    "2651-697 [%1$s] lpar or full are not valid modes for Sorva systems.\n",
    "2651-698 [%1$s] No lpars are configured on the Orlet.\n",
};

const char* const cu_badid_HCdaemon_set = "Bad message id for message set HCdaemon_set";

namespace {
// The remembered library error, written by start-up and by commands that
// arrive during start-up, read by every command.
std::mutex lib_error_mutex;
// The starting value doubles as the mark for "nothing remembered yet", which seterr_string()
// tests.
int remembered_index = kMsgNotInitialised;
std::string remembered_argument;
// A forked child keeps the remembered error, read whole.
const ForkHandlers lib_error_fork_handlers([] { lib_error_mutex.lock(); },
                                           [] { lib_error_mutex.unlock(); },
                                           [] { lib_error_mutex.unlock(); });
}  // namespace

// An index outside 1 to 74 still produces an error, with the bad-id text in place of a catalog
// text. Index 0 is among these, so callers drop code 0 before they get here.
void set_error(int index, hc_node* node, const char* argument) {
  if (!node || node->error) return;
  const char* text =
      index >= 1 && index < kMessageCount ? cu_mesgtbl_HCdaemon_set[index] : cu_badid_HCdaemon_set;
  // The error is built in a local first: if packaging fails, the node stays without an error and a
  // later call can still set one.
  cu_error_t* made = nullptr;
  if (cu_pkg_error_1(&made, index, nullptr, kHCdaemonCatalog, 1, index, text,
                     node->hostname ? node->hostname : "null", argument ? argument : "null") == 0)
    node->error = made;
}

void set_error_all(int index, hc_node* first, const char* argument) {
  // Declared outside the locked block because argument points into it during the loop below.
  std::string library_argument;
  if (index == -1) {
    // Index and argument are copied under one lock, so they belong to the same error; the lock is
    // released before the nodes are walked.
    std::lock_guard<std::mutex> guard(lib_error_mutex);
    index = remembered_index;
    library_argument = remembered_argument;
    argument = library_argument.c_str();
  }
  for (hc_node* node = first; node; node = node->next) set_error(index, node, argument);
}

void seterr_string(int index, const char* argument) {
  std::lock_guard<std::mutex> guard(lib_error_mutex);
  // Once another index is stored, later calls change neither the index nor the argument.
  if (remembered_index != kMsgNotInitialised) return;
  // The argument is cut to 1023 characters. A null argument leaves the remembered one as it is.
  if (argument) remembered_argument = std::string(argument).substr(0, 1023);
  remembered_index = index;
}

int lib_errno() {
  std::lock_guard<std::mutex> guard(lib_error_mutex);
  return remembered_index;
}

std::string lib_errarg() {
  std::lock_guard<std::mutex> guard(lib_error_mutex);
  return remembered_argument;
}

// Negative codes come from the socket layer and the frame check; several share one message, as -8
// and -9 both give the time-out text.
int socket_code_index(int code) {
  switch (code) {
    case 0:
      return 0;
    case -1:
      return kMsgSocketCreate;
    case -2:
    case -3:
      return kMsgSocketIo;
    case -4:
      return kMsgConnectDaemon;
    case -5:
      return kMsgSocketIoctl;
    case -6:
      return kMsgSocketClosed;
    case -7:
      return kMsgNoPort;
    case -8:
    case -9:
      return kMsgSocketTimeout;
    case -11:
    case -12:
    case -13:
    case -14:
      return kMsgProtocolData;
    default:
      // Positive codes are daemon return codes. A negative code without a case above, such as -10,
      // ends as kMsgUnknownRc there.
      return return_code_index(code);
  }
}

// The values are positions in cu_mesgtbl_HCdaemon_set: code 45 gives index 23, the text numbered
// 2651-648. A new daemon code needs a case here, or it is reported as unknown.
int return_code_index(int code) {
  switch (code) {
    case 0:
      return 0;
    case 12:
      return 67;
    case 13:
      return 66;
    case 14:
      return 71;
    case 30:
      return 39;
    case 31:
    case 33:
      return 16;
    case 32:
      return 17;
    case 34:
    case 35:
    case 36:
      return 49;
    case 40:
      return 18;
    case 41:
    case 48:
      return 19;
    case 42:
      return 41;
    case 43:
      return 50;
    case 44:
      return 22;
    case 45:
      return 23;
    case 46:
      return 25;
    case 47:
      return 38;
    case 60:
    case 62:
      return 26;
    case 61:
      return 74;
    case 63:
      return 28;
    case 64:
      return 31;
    case 65:
      return 69;
    case 66:
      return 72;
    case 67:
      return 73;
    default:
      return kMsgUnknownRc;
  }
}

void set_error_from_rc(const char* control_point, hc_node* node, int code) {
  if (!node || code == 0) return;
  // Code 43 maps to index 50, whose text has a second placeholder for the control point's name.
  // The other codes pass no argument.
  set_error(return_code_index(code), node, code == 43 ? control_point : nullptr);
}

void daemon_set_error_from_rc(const char* control_point, hc_node* node, int code) {
  if (!node || code == 0) return;
  // The sign picks the mapping: negative codes are socket results, positive ones daemon return
  // codes.
  if (code < 0) {
    set_error(socket_code_index(code), node, nullptr);
    return;
  }
  set_error_from_rc(control_point, node, code);
}

void set_error_all_from_rc(const char* control_point, hc_node* first, int code) {
  // Nodes that already carry an error keep it, since each step ends in set_error(); with code 0
  // the walk changes nothing.
  for (hc_node* node = first; node; node = node->next)
    daemon_set_error_from_rc(control_point, node, code);
}
