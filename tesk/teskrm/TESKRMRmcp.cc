/*
 * Links the framework to the daemon's resource classes. Class control points are built on demand
 * from the class table. Status messages are decoded here and passed to the control point that
 * stores them, which is looked up by class name for each message. A lost Noxel connection makes
 * those classes unset their status, and a new connection asks for the status again. Message
 * handling is serialized by messageMutex, while connectionChanged runs without it.
 */
#include "tesk/teskrm/TESKRMRmcp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "quelt/rmf/RMDaemon.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMTree.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NoxelMessages.h"
#include "tesk/teskrm/StatusTargets.h"

namespace {

constexpr int kErrClassNotRecognized = 0x10007;  // message 3
constexpr int kErrControlPointInit = 0x18001;    // message 4
constexpr int kMsgClassNotRecognized = 3;
constexpr int kMsgControlPointInit = 4;

// The index picks both the catalog message and the text passed along with it, so the two always
// belong together. The caller takes over the returned error.
cu_error_t* catalogError(int error_id, int index, const char* class_name) {
  cu_error_t* err = nullptr;
  cu_pkg_error_1(&err, error_id, nullptr, TESKRM_CATALOG, TESKRM_MSG_SET, index,
                 teskrm_msg_text(index), class_name);
  return err;
}

void tracePoint(int category, uint32_t point) {
  if (pTrace) pTrace->recordId(category, point);
}

// Declared apart from its definition because GCC does not accept the format attribute after the
// declarator of a function definition. With it the compiler checks the arguments against the
// format.
void traceErrorLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void traceErrorLine(const char* format, ...) {
  if (!pTrace) return;
  va_list args;
  va_start(args, format);
  pTrace->recordVfmt(TESKRM_TRACE_ERRORS, format, args);
  va_end(args);
}

// The switch has no default, so a compiler can warn when an enumerator is added without a text.
// The last return serves values outside the enumeration.
const char* faultText(IpStatusFault fault) {
  switch (fault) {
    case IpStatusFault::kEntryOutsideMessage:
      return "entry lies outside the message";
    case IpStatusFault::kAddressOutsideMessage:
      return "address offset lies outside the message";
    case IpStatusFault::kAddressNotTerminated:
      return "address text is not terminated inside the message";
  }
  return "malformed entry";
}

// Holds a POSIX mutex for a scope.
class PthreadLock {
 public:
  // The mutexes locked here have default attributes, so a thread must not lock one it already
  // holds.
  explicit PthreadLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~PthreadLock() { pthread_mutex_unlock(&mutex_); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

// The span only refers to the class table, which createRCCP still reads later. A table passed in
// must therefore outlive this object.
TESKRMRmcp::TESKRMRmcp(const char* rm_name, int option, std::span<const ResourceClassEntry> classes)
    : quelt_rmf2v::RMRmcp(rm_name, option, nullptr, 0, 1), classes_(classes) {
  tracePoint(TESKRM_TRACE_INFO, 4);
  tree_ = new quelt_rmf::RMTree(kLocalTreePath);
  pthread_mutex_init(&tableMutex, nullptr);
  pthread_mutex_init(&messageMutex, nullptr);
  tracePoint(TESKRM_TRACE_INFO, 5);
}

TESKRMRmcp::~TESKRMRmcp() {
  tracePoint(TESKRM_TRACE_INFO, 6);
  // Runs while both mutexes still exist, so framework clean-up can still reach code that locks
  // them.
  cleanup();
  tracePoint(TESKRM_TRACE_INFO, 7);
  pthread_mutex_destroy(&tableMutex);
  pthread_mutex_destroy(&messageMutex);
}

void TESKRMRmcp::cleanup() {
  // The framework goes first, so getTree() still returns a live tree during its clean-up. Setting
  // the pointer to null afterwards makes a second call delete nothing.
  quelt_rmf2v::RMRmcp::cleanup();
  delete tree_;
  tree_ = nullptr;
}

// Takes the first table entry whose name matches exactly, including case. On success *err is null;
// on failure the result is null and *err, if wanted, says whether the class is unknown (message 3)
// or its factory threw (message 4).
quelt_rmf2v::RMRccp* TESKRMRmcp::createRCCP(const char* class_name, cu_error_t** err) {
  tracePoint(TESKRM_TRACE_INFO, 8);
  if (err) *err = nullptr;
  // strcmp must not get a null pointer, so a null name is looked up as an empty one.
  const char* name = class_name ? class_name : "";
  for (const ResourceClassEntry& entry : classes_) {
    if (std::strcmp(entry.name, name) != 0) continue;
    try {
      quelt_rmf2v::RMRccp* rccp = entry.factory(name, 0, this);
      tracePoint(TESKRM_TRACE_INFO, 9);
      return rccp;
    } catch (...) {
      if (err) *err = catalogError(kErrControlPointInit, kMsgControlPointInit, name);
      tracePoint(TESKRM_TRACE_INFO, 9);
      return nullptr;
    }
  }
  if (err) *err = catalogError(kErrClassNotRecognized, kMsgClassNotRecognized, name);
  tracePoint(TESKRM_TRACE_INFO, 9);
  return nullptr;
}

void TESKRMRmcp::asyncError(int level, int error_code, const cu_error_t* err) {
  (void)err;
  // The cast extends the sign, so an error code of -1 is recorded as 0xffffffffffffffff.
  if (pTrace) pTrace->recordData(TESKRM_TRACE_ERRORS, 10, {static_cast<uint64_t>(error_code)});
  // Levels other than severe are only traced.
  if (level != quelt_rmf2v::RM_ASYNC_ERROR_SEVERE) return;
  if (quelt_rmf2v::RMDaemon* daemon = quelt_rmf2v::RMDaemon::instance()) {
    daemon->request(quelt_rmf2v::RMControlRequest::kFatal);
  } else {
    // _Exit runs no exit handlers or static destructors, so the trace has to be flushed by hand
    // first.
    quelt_base::CTraceManager::flush();
    std::_Exit(EXIT_FAILURE);
  }
}

void TESKRMRmcp::NoxelMessageReceived(int type, int flags, const void* data, uint32_t length) {
  (void)flags;
  // Held until the handler returns, so the control points get one message at a time. Code called
  // from here must not deliver another message on the same thread, or it would wait for itself.
  PthreadLock hold(messageMutex);
  teskrminfo_trace("TESKRMRmcp::NoxelMessageRecieved Entered");
  const auto* bytes = static_cast<const unsigned char*>(data);
  switch (type) {
    case NOXEL_RM_MSG_IP_STATUS:
      handleIpStatus(bytes, length);
      break;
    case NOXEL_RM_MSG_MANAGED_NODE_STATUS:
      handleManagedNodeStatus(bytes, length);
      break;
    default:
      teskrminfo_trace(
          "TESKRMRmcp::NoxelMessageRecieved got an unknown message type of [%d] - see "
          "quelt/qz_noxelmsg for meaning",
          type);
      break;
  }
  teskrminfo_trace("TESKRMRmcp::NoxelMessageRecieved Leaving");
}

void TESKRMRmcp::handleIpStatus(const unsigned char* data, uint32_t length) {
  // The cast gives null when the class has no control point or one of another type. The entries
  // are then still traced but not stored.
  auto* interfaces =
      dynamic_cast<MNNetworkInterfaceStatus*>(findRccpByName("Vorda.MNNetworkInterface"));
  IpStatusHeader header{};
  bool header_traced = false;
  // The header is filled in during decoding, so its line cannot be traced before the call.
  // Whichever callback runs first writes it, and the call at the end covers a message with no
  // entries. Two entries give one header line and two entry lines.
  auto traceHeader = [&] {
    if (header_traced) return;
    header_traced = true;
    teskrminfo_trace("  got a NOXEL_RM_MSG_IP_STATUS message for %d IPs from node 0x%016llx",
                     static_cast<int>(header.count),
                     static_cast<unsigned long long>(header.node_id));
  };
  // Each entry is traced and stored in turn. The interface class finds the
  // interfaces of an address by a selection on its table, which the
  // registry answers from its value index, so a message costs in step with
  // its entries.
  const bool decoded = decodeIpStatus(
      data, length, header,
      [&](uint32_t status, const char* address) {
        traceHeader();
        teskrminfo_trace("    NOXEL_RM_MSG_IP_STATUS status is %d for IP %s on node 0x%016llx",
                         static_cast<int>(status), address,
                         static_cast<unsigned long long>(header.node_id));
        if (interfaces) interfaces->setHeartbeat(address, static_cast<int>(status));
      },
      [&](uint32_t index, IpStatusFault fault) {
        traceHeader();
        traceErrorLine("NOXEL_RM_MSG_IP_STATUS entry %u of %u ignored: %s (message length %u)",
                       index, header.count, faultText(fault), length);
      });
  if (!decoded) {
    traceErrorLine("NOXEL_RM_MSG_IP_STATUS message of %u bytes ignored: shorter than its header",
                   length);
    return;
  }
  traceHeader();
}

void TESKRMRmcp::handleManagedNodeStatus(const unsigned char* data, uint32_t length) {
  auto* nodes = dynamic_cast<ManagedNodeStatus*>(findRccpByName("Vorda.ManagedNode"));
  ManagedNodeStatusMessage message{};
  if (!decodeManagedNodeStatus(data, length, message)) {
    traceErrorLine(
        "NOXEL_RM_MSG_MANAGED_NODE_STATUS message of %u bytes ignored: shorter than 16 bytes",
        length);
    return;
  }
  teskrminfo_trace(
      "  got a NOXEL_RM_MSG_MANAGED_NODE_STATUS (status is %d)  message from node 0x%016llx",
      static_cast<int>(message.status), static_cast<unsigned long long>(message.node_id));
  // Without a ManagedNode control point the message ends with the trace above.
  if (nodes) nodes->noxelHearbeatMsgCB(message.node_id, static_cast<int>(message.status));
}

void TESKRMRmcp::connectionChanged(int change) {
  if (pTrace) pTrace->recordData(TESKRM_TRACE_ERRORS, 11, {static_cast<uint64_t>(change)});
  if (change == quelt_rmf2v::RM_NOXEL_DISCONNECTED) {
    teskrminfo_trace("TESKRMRmcp::connectionChanged RM_NOXEL_DISCONNECTED notification received");
    // Each class is looked up and reset on its own, so a missing one does not keep the other from
    // being reset. Changes other than connected and disconnected are only traced.
    if (auto* nodes = dynamic_cast<ManagedNodeStatus*>(findRccpByName("Vorda.ManagedNode"))) {
      teskrminfo_trace("TESKRMRmcp::connectionChanged, mnRccp non-null, calling unsetStatus()");
      nodes->unsetStatus();
      nodes->noxelDaemonLost();
    }
    if (auto* interfaces =
            dynamic_cast<MNNetworkInterfaceStatus*>(findRccpByName("Vorda.MNNetworkInterface"))) {
      teskrminfo_trace(
          "TESKRMRmcp::connectionChanged, mnIfaceRccp non-null, calling unsetStatus()");
      interfaces->unsetStatus();
    }
  } else if (change == quelt_rmf2v::RM_NOXEL_CONNECTED) {
    teskrminfo_trace("TESKRMRmcp::connectionChanged RM_NOXEL_CONNECTED notification received");
    // Status was unset when the connection was lost, so both kinds are requested anew. The
    // requests carry no data.
    teskrminfo_trace("TESKRMRmcp::connectionChanged Request IP_STATUS");
    sendNoxelMessage(IpStatusRequest, 0, nullptr, 0);
    teskrminfo_trace("TESKRMRmcp::connectionChanged Request NODE_STATUS");
    sendNoxelMessage(NodeStatusRequest, 0, nullptr, 0);
  }
  if (pTrace) pTrace->recordId(TESKRM_TRACE_ERRORS, 12);
}
