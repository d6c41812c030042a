// Requests of nodes that the management server knows already: install
// progress messages handed to the node-status command, the end of a node's
// install-status logging, and the set-up of a node's peer domain, one set-up
// at a time. Each answers one int32 Status (or, for the set-up, an error).
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/CmdExec.h"
#include "common/hostname_syntax.h"
#include "quelt/cu/owned_value.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeAuthenticate.h"
#include "tesk/teskrm/TESKRMRmcp.h"

// The node id text of the set-up in progress, empty between set-ups. It serves traces only; the
// exclusion itself comes from peerDomainSetupLock.
char who_has_the_lock[kLockHolderSize] = "";

namespace {

constexpr const char* kNodeStatusCommand = "/opt/kelmo/kelmobin/nodestatus";
constexpr unsigned kCaptureOutput = 1;
constexpr size_t kMaxMessageLength = 512;
// Also the answer when the managed-node class is absent during a set-up, so it does not always
// mean bad input.
constexpr int32_t kRefused = -1;
constexpr int32_t kSetupThrew = 1;

constexpr int kCommonCannotProcess = 0x10001;
constexpr int kErrMalformedInput = 0x10a;
constexpr int kErrLockInUse = 0x10f;
constexpr int kMsgWrongFieldCount = 28;
constexpr int kMsgWrongFieldType = 29;
constexpr int kMsgNotAuthorized = 71;
constexpr int kMsgLockInUse = 112;

// Guards who_has_the_lock: the holder of the set-up lock writes it while
// refused requests read it for their trace.
std::mutex lockHolderMutex;

void setLockHolder(const char* node_text) {
  std::lock_guard<std::mutex> guard(lockHolderMutex);
  std::snprintf(who_has_the_lock, sizeof who_has_the_lock, "%s", node_text);
}

std::string lockHolder() {
  std::lock_guard<std::mutex> guard(lockHolderMutex);
  // The returned string is built before the guard is released, so the caller holds a private copy
  // that a later setLockHolder cannot change.
  return who_has_the_lock;
}

// The element's type when the input has it, else QZ_UNKNOWN.
qz_data_type_t typeAt(const qz_structured_data_t* input, uint32_t index) {
  // A null or short input gives QZ_UNKNOWN, so once a caller has matched a real type it may read
  // that element without another check.
  return input && index < input->element_count ? input->elements[index].data_type : QZ_UNKNOWN;
}

// Gives one answer on either path: the status in a one-element structure, or an error response
// when that structure cannot be allocated.
void answerStatus(quelt_rmf2v::RMActionResponse* response, int32_t action, int32_t status) {
  quelt_cu::OwnedValue output(QZ_SD_PTR, {});
  output.value().ptr_sd = cu_new_sd(1);
  if (!output.value().ptr_sd) {
    response->actionErrorResponse(action, commonError(kCommonCannotProcess, nullptr).get());
    return;
  }
  output.value().ptr_sd->elements[0].data_type = QZ_INT32;
  output.value().ptr_sd->elements[0].value.val_int32 = status;
  response->actionResponse(action, output.value().ptr_sd);
}

// A null message passes and later yields no words. The limit counts bytes before splitting: 512
// are accepted, 513 refused.
bool isAcceptedMessage(const char* message) {
  if (!message) return true;
  return std::strlen(message) <= kMaxMessageLength && !std::strchr(message, '\'') &&
         !std::strchr(message, '!');
}

// The words of a message: split at runs of blanks, tabs and newlines.
std::vector<std::string> wordsOf(const char* message) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = message; c && *c; ++c) {
    if (*c == ' ' || *c == '\t' || *c == '\n') {
      // Empty words are skipped, so "disk  ready\n" gives "disk" and "ready". The clear that
      // follows puts the moved-from string back into a known empty state.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(*c);
    }
  }
  // Adds the last word when the message does not end in a separator.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Runs the node-status command with the argument vector (no shell) and
// waits; its exit status. The output is dropped.
int runNodeStatus(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  // The pointers refer into the strings of the by-value parameter, which lives until the command
  // has ended. The vector must not grow or change once they are taken.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  CmdExec runner;
  char* out = nullptr;
  char* err = nullptr;
  const int status = runner.Execute(kNodeStatusCommand, argv.data(), kCaptureOutput, &out, &err);
  // Both pointers start as null, so freeing is harmless for an output that Execute did not set.
  std::free(out);
  std::free(err);
  return status;
}

}  // namespace

// Null when there is no RMCP, when no class is found under the name, or when the one found has
// another type; callers must check.
ManagedNodeRccp* NodeAuthenticateRccp::managedNodes() {
  return getRmcp() ? dynamic_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("Vorda.ManagedNode"))
                   : nullptr;
}

// ---- NodeInstallMessage -----------------------------------------------------------

void NodeAuthenticateRccp::invokeInstMsgCmd(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                            const qz_structured_data_t* input) {
  // Stays in force unless the command is really run; after that the node gets the command's own
  // exit status.
  int32_t status = kRefused;
  const bool well_formed = typeAt(input, 0) == QZ_CHAR_PTR && typeAt(input, 1) == QZ_UINT32 &&
                           typeAt(input, 2) == QZ_CHAR_PTR;
  // The elements are read only after all three types have matched; otherwise the placeholders keep
  // the reads off a short or null input.
  const char* host = well_formed ? input->elements[0].value.ptr_char : nullptr;
  const uint32_t flag = well_formed ? input->elements[1].value.val_uint32 : 0;
  const char* message = well_formed ? input->elements[2].value.ptr_char : nullptr;
  if (!well_formed) {
    teskrminfo_trace("NodeInstallMessage: the input is not (NodeHostname, Flag, MessageString)");
  } else if (!host || !is_valid_host_name_syntax(host)) {
    teskrminfo_trace("NodeInstallMessage: refused host name [%s]", host ? host : "");
  } else if (flag < 1 || flag > 3) {
    teskrminfo_trace("NodeInstallMessage: refused flag %u", flag);
  } else if (!isAcceptedMessage(message)) {
    teskrminfo_trace("NodeInstallMessage: refused message of node [%s]", host);
  } else {
    ManagedNodeRccp* nodes = managedNodes();
    // Only an exact 1 lets the message through. An absent managed-node class takes the same
    // branch, so its trace also covers that case.
    if (!nodes || nodes->isAllowStatusLogs(host) != 1) {
      teskrminfo_trace("NodeInstallMessage: status logging is off for node [%s]", host);
    } else {
      // Flag 2, host "n1" and message "disk ready" become the arguments "2", "n1", "disk", "ready"
      // after the command name. Each word is an argument of its own, so spacing in the message is
      // not preserved.
      std::vector<std::string> arguments = {kNodeStatusCommand, std::to_string(flag), host};
      for (std::string& word : wordsOf(message)) arguments.push_back(std::move(word));
      std::string shown = arguments[0];
      for (size_t i = 1; i < arguments.size(); ++i) shown += " " + arguments[i];
      teskrminfo_trace("Invoking command %s", shown.c_str());
      // The trace text must be built before this, since the move hands the arguments over.
      status = runNodeStatus(std::move(arguments));
    }
  }
  answerStatus(response, action, status);
}

// ---- StopStatusLogging ------------------------------------------------------------

void NodeAuthenticateRccp::stopStatusLogging(quelt_rmf2v::RMActionResponse* response,
                                             int32_t action, const qz_structured_data_t* input) {
  int32_t status = kRefused;
  const char* host = typeAt(input, 0) == QZ_CHAR_PTR ? input->elements[0].value.ptr_char : nullptr;
  if (host && *host) {
    // An absent managed-node class still answers 0; -1 is left for a host that is missing, empty
    // or not a string.
    if (ManagedNodeRccp* nodes = managedNodes()) nodes->stopStatusLogging(host);
    status = 0;
  }
  answerStatus(response, action, status);
}

// ---- setupMMPeerDomain ------------------------------------------------------------

void NodeAuthenticateRccp::setupMMPeerDomain(quelt_rmf2v::RMActionResponse* response,
                                             int32_t action, const qz_structured_data_t* input) {
  constexpr const char* kFunction = "setupMMPeerDomain";
  teskrminfo_trace("Entering NodeAuthenticateRccp::setupMMPeerDomain");
  // Takes over the error: sends it as the answer, then releases it, so callers must not use it
  // afterwards. With null it only traces, for paths that have already answered.
  auto leave = [&](cu_error_t* err) {
    if (err) {
      response->actionErrorResponse(action, err);
      cu_rel_error_1(err);
    }
    teskrminfo_trace("Leaving NodeAuthenticateRccp::setupMMPeerDomain");
  };
  // The three fields are read only when the input has them with their types.
  if (!input || input->element_count < 3) {
    leave(pkg_error(kErrMalformedInput, kMsgWrongFieldCount, kFunction, nullptr, kFunction));
    return;
  }
  if (typeAt(input, 0) != QZ_BINARY_PTR || typeAt(input, 1) != QZ_CHAR_PTR ||
      typeAt(input, 2) != QZ_UINT64) {
    leave(pkg_error(kErrMalformedInput, kMsgWrongFieldType, kFunction, nullptr, kFunction));
    return;
  }
  const char* mtms = input->elements[1].value.ptr_char;
  const uint64_t node_id = input->elements[2].value.val_uint64;
  // Fixed-width text: node id 0x1a becomes "0x000000000000001a".
  char node_text[kLockHolderSize];
  std::snprintf(node_text, sizeof node_text, "0x%016llx", static_cast<unsigned long long>(node_id));

  cu_error_t* err = nullptr;
  // Passes the two elements from index 1, the MTMS and the node id, together with the binary of
  // element 0. The result 127 is answered with the error from this call, 1 lets the request go on,
  // and anything else is refused as not authorized.
  const int verified =
      verifySignature(mtms, &input->elements[1], 2, input->elements[0].value.ptr_binary, &err);
  if (verified == 127) {
    // Must come before leave, which releases the error.
    teskrmlog_error("NodeAuthenticateRccp::setupMMPeerDomain", err);
    leave(err);
    return;
  }
  // An error that came with another result is dropped here; the requester sees only the general
  // refusal below.
  if (err) cu_rel_error_1(err);
  ManagedNodeRccp* nodes = managedNodes();
  // The key of a CEC proves a request of that CEC; it speaks for the nodes
  // of that CEC only.
  if (verified != 1 || (nodes && nodes->isNodeOfOtherCEC(node_id, mtms))) {
    leave(pkg_error(kErrProcessing, kMsgNotAuthorized, kFunction, nullptr, node_text));
    return;
  }

  teskrminfo_trace(
      "Verification of key succeeded. About to acquire try lock on SetupMMPeerDomain for node "
      "[%s]",
      node_text);
  // A try lock, so a second request is refused at once instead of waiting for a running set-up.
  // Other lock failures get the same answer and differ only in the trace.
  const int locked = pthread_mutex_trylock(&peerDomainSetupLock);
  if (locked != 0) {
    if (locked == EBUSY)
      teskrminfo_trace("Lock for SetupMMPeerDomain is currently in use by node [%s].",
                       lockHolder().c_str());
    else
      teskrminfo_trace(
          "Error while trying to acquire try lock on SetupMMPeerDomain, return code %d", locked);
    leave(pkg_error(kErrLockInUse, kMsgLockInUse, kFunction, nullptr));
    return;
  }
  // Written only once the lock is held, so a refused request cannot overwrite the name of the real
  // holder.
  setLockHolder(node_text);
  teskrminfo_trace("Lock for SetupMMPeerDomain acquired by node [%s]", node_text);
  try {
    int32_t status = kRefused;
    if (nodes)
      status = nodes->setupPeerDomain(node_id);
    else
      teskrminfo_trace("setupMMPeerDomain: the managed-node class is not there");
    answerStatus(response, action, status);
    // Cleared before the unlock; the other way round, this could wipe the name that the next
    // holder has just written.
    setLockHolder("");
    pthread_mutex_unlock(&peerDomainSetupLock);
  } catch (...) {
    // An exception must not leave the lock held, or each later set-up would be refused as busy.
    // The requester then gets status 1 instead of an error.
    setLockHolder("");
    pthread_mutex_unlock(&peerDomainSetupLock);
    teskrminfo_trace(
        "Exception thrown while trying to setup peer domain for node [%s]. Returning rc=1 to "
        "caller. trylock is now free for next caller....",
        node_text);
    answerStatus(response, action, kSetupThrew);
  }
  // The status has been sent on both paths by now, so this adds the closing trace and no second
  // answer.
  leave(nullptr);
}
