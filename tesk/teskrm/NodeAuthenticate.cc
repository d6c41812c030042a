// Vorda.NodeAuthenticate: definition tables, construction, dispatch of the
// class actions, answers and the signature operations.
#include "tesk/teskrm/NodeAuthenticate.h"

#include <string.h>

#include <cstdlib>

#include "common/security.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/PartitionStatus.h"
#include "tesk/teskrm/PthreadLock.h"
#include "tesk/teskrm/TESKRMRmcp.h"

uint64_t supportedProtocols = 0;

namespace {

constexpr uint32_t kTraceConstructorEntry = 33;
constexpr uint32_t kTraceConstructorExit = 34;
constexpr uint32_t kTraceDestructorEntry = 35;
constexpr uint32_t kTraceDestructorExit = 36;
constexpr uint32_t kTraceVerifyMessageEntry = 51;
constexpr uint32_t kTraceVerifyMessageExit = 52;
constexpr uint32_t kTraceGet = 63;
constexpr uint32_t kTraceSet = 64;

constexpr uint64_t kSupportedProtocolMask = 0x1f;
constexpr int kErrProcessing = 0x10b;
constexpr int kMsgCreateSignature = 45;
constexpr int kMsgVerifySignature = 46;

// ---- Definition tables ----------------------------------------------------------

using quelt_rmf::RMSdDef;
using quelt_rmf::RMSdElementDef;

const RMSdElementDef kSetACLInput[] = {{QZ_BINARY_PTR, "MessageDigest"},
                                       {QZ_CHAR_PTR, "LParID"},
                                       {QZ_CHAR_PTR, "MTMS"},
                                       {QZ_BINARY_PTR, "NodePublicKey"},
                                       {QZ_CHAR_PTR, "NodeHostname"}};
const RMSdElementDef kSetACLOutput[] = {{QZ_BINARY_PTR, "WendraPublicKey"},
                                        {QZ_BINARY_PTR, "MessageDigest"}};
// Without NodePublicKey the last element moves up: NodeHostname is element 3 here but element 4 in
// the setACL input, so the two layouts cannot share index numbers.
const RMSdElementDef kClearACLInput[] = {{QZ_BINARY_PTR, "MessageDigest"},
                                         {QZ_CHAR_PTR, "LParID"},
                                         {QZ_CHAR_PTR, "MTMS"},
                                         {QZ_CHAR_PTR, "NodeHostname"}};
// ParameterVersion comes first and puts MessageDigest at index 1; in the inputs of setACL,
// clearACL and setupMMPeerDomain it is at index 0.
const RMSdElementDef kRequestInput[] = {
    {QZ_UINT32, "ParameterVersion"}, {QZ_BINARY_PTR, "MessageDigest"},
    {QZ_CHAR_PTR, "NodeHostname"},   {QZ_UINT64, "NodeID"},
    {QZ_CHAR_PTR, "MTMS"},           {QZ_BINARY_PTR, "NodePublicKey"}};
const RMSdElementDef kRequestOutput[] = {{QZ_BINARY_PTR, "MessageDigest"},
                                         {QZ_UINT64, "MgmtSvrNodeID"},
                                         {QZ_BINARY_PTR, "MgmtSvrPublicKey"}};
const RMSdElementDef kProtocolsInput[] = {{QZ_UINT64, "SupportedClientProtocols"}};
const RMSdElementDef kProtocolsOutput[] = {{QZ_UINT64, "SupportedProtocols"}};
const RMSdElementDef kInstallInput[] = {
    {QZ_CHAR_PTR, "NodeHostname"}, {QZ_UINT32, "Flag"}, {QZ_CHAR_PTR, "MessageString"}};
const RMSdElementDef kStatusOutput[] = {{QZ_INT32, "Status"}};
const RMSdElementDef kStopLoggingInput[] = {{QZ_CHAR_PTR, "NodeHostname"}};
const RMSdElementDef kPeerDomainInput[] = {
    {QZ_BINARY_PTR, "MessageDigest"}, {QZ_CHAR_PTR, "MTMS"}, {QZ_UINT64, "NodeId"}};

const RMSdDef kSetACLInputDef = {5, kSetACLInput};
const RMSdDef kSetACLOutputDef = {2, kSetACLOutput};
const RMSdDef kClearACLInputDef = {4, kClearACLInput};
const RMSdDef kNoOutputDef = {0, nullptr};
const RMSdDef kRequestInputDef = {6, kRequestInput};
const RMSdDef kRequestOutputDef = {3, kRequestOutput};
const RMSdDef kProtocolsInputDef = {1, kProtocolsInput};
const RMSdDef kProtocolsOutputDef = {1, kProtocolsOutput};
const RMSdDef kInstallInputDef = {3, kInstallInput};
const RMSdDef kStatusOutputDef = {1, kStatusOutput};
const RMSdDef kStopLoggingInputDef = {1, kStopLoggingInput};
const RMSdDef kPeerDomainInputDef = {3, kPeerDomainInput};

// The rows stand in the same order as the cases of invokeClassAction. A new action needs a higher
// kActionCount, a row here and a case there; a missing row would leave a zero-filled entry with a
// null name.
const quelt_rmf::RMActionDefs kClassActions[NodeAuthenticateRccp::kActionCount] = {
    {"setACL", &kSetACLInputDef, &kSetACLOutputDef, 1, 2, 0},
    {"clearACL", &kClearACLInputDef, &kNoOutputDef, 1, 2, 0},
    {"RequestNodeManagement", &kRequestInputDef, &kRequestOutputDef, 1, 2, 0},
    {"getSupportedProtocols", &kProtocolsInputDef, &kProtocolsOutputDef, 1, 2, 0},
    {"NodeInstallMessage", &kInstallInputDef, &kStatusOutputDef, 1, 2, 0},
    {"StopStatusLogging", &kStopLoggingInputDef, &kStatusOutputDef, 1, 2, 0},
    {"setupMMPeerDomain", &kPeerDomainInputDef, &kStatusOutputDef, 1, 2, 0},
};

const quelt_rmf::RMDynAttrDefs kDynClassAttrs[1] = {
    {"ConfigChanged", QZ_NONE, nullptr, 3, 1, kVarietyOne, 0},
};

// Sets class attributes and class actions but no resource attributes, in line with the
// constructor, which opens its tables without a resource table.
quelt_rmf2v::RMClassDefinition classDefinition() {
  quelt_rmf2v::RMClassDefinition definition;
  definition.persistent_class = kPatternPersClassAttrs;
  definition.persistent_class_count = 1;
  definition.dynamic_class = kDynClassAttrs;
  definition.dynamic_class_count = 1;
  definition.class_actions = kClassActions;
  definition.class_action_count = NodeAuthenticateRccp::kActionCount;
  return definition;
}

constexpr ClassPatternConfig kClassConfig = {"NodeAuthenticateRccp", "NodeAuthenticate", kTraceGet,
                                             kTraceSet};

}  // namespace

// ---- Keys -----------------------------------------------------------------------

CecKey& CecKey::operator=(CecKey&& other) noexcept {
  // Moving an object onto itself has to do nothing; otherwise its buffer would be released and the
  // key lost.
  if (this != &other) {
    sec_release_buffer(&key_);
    key_ = other.key_;
    other.key_ = {0, nullptr};
  }
  return *this;
}

// Copies the key bytes and points view_ into the copy, so it stays usable when the original buffer
// is released. view_ is set once bytes_ has its final size, as a later reallocation would leave it
// dangling.
KeyCopy::KeyCopy(const sec_buffer_s& key)
    : bytes_(static_cast<const unsigned char*>(key.value),
             static_cast<const unsigned char*>(key.value) + key.length) {
  view_.length = static_cast<uint32_t>(bytes_.size());
  view_.value = bytes_.data();
}

KeyCopy::~KeyCopy() {
  // explicit_bzero is used because a compiler may drop an ordinary memset of memory that is about
  // to be freed, which would leave key bytes on the heap.
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

// ---- Construction -----------------------------------------------------------------

NodeAuthenticateRccp::NodeAuthenticateRccp(const char* class_name, int object_type,
                                           TESKRMRmcp* rmcp)
    : ClassPatternRccp(class_name, object_type, rmcp, kClassConfig, classDefinition()) {
  traceInfoPoint(kTraceConstructorEntry);
  keyScheduler = std::make_unique<quelt_rmf2v::RMSchedule>();
  keyPushOperation = 0;
  TableOptions options;
  options.resource_table = false;
  openTables(options);
  // The mutexes have to be initialized before the steps below, which may lead to code that locks
  // them.
  pthread_mutex_init(&keyMutex, nullptr);
  pthread_mutex_init(&aclMutex, nullptr);
  pthread_mutex_init(&hostTokenMutex, nullptr);
  pthread_mutex_init(&peerDomainSetupLock, nullptr);
  initWendraInfo();
  grantACLAccess();
  supportedProtocols = kSupportedProtocolMask;
  // Registered near the end because the callback is given this object's address; by now the
  // tables, mutexes and scheduler are in place.
  if (onConsoleOrServer) PartitionStatus::registerForCECList(&cecListCallbackPoll, this);
  traceInfoPoint(kTraceConstructorExit);
}

NodeAuthenticateRccp::~NodeAuthenticateRccp() {
  traceInfoPoint(kTraceDestructorEntry);
  // The callback is withdrawn first, before the tables and maps it might lead to are torn down.
  if (onConsoleOrServer) PartitionStatus::registerForCECList(nullptr, nullptr);
  closeTables();
  keyScheduler.reset();  // ends a retry pass before the maps go
  traceInfoPoint(kTraceDestructorExit);
  {
    // The inner block releases the lock before the mutex is destroyed; destroying a locked mutex
    // is undefined.
    ScopedPthreadLock lock(keyMutex);
    cecKeys.clear();
    cecPushStatus.clear();
  }
  pthread_mutex_destroy(&keyMutex);
  pthread_mutex_destroy(&aclMutex);
  pthread_mutex_destroy(&hostTokenMutex);
  pthread_mutex_destroy(&peerDomainSetupLock);
}

void NodeAuthenticateRccp::refreshConfig(quelt_rmf2v::RMSimpleResponse* response) {
  teskrminfo_trace("Entering NodeAuthenticateRccp::refreshConfig");
  {
    // The push and the start of the retry schedule both run under keyMutex, so neither may call
    // copySecretKey, which takes the same lock and would block on it. The response is sent after
    // the block, with the lock released.
    ScopedPthreadLock lock(keyMutex);
    if (pushKeysToCECs() != 0) enableSetKeyOnCECScheduler();
  }
  response->simpleResponse(nullptr);
  teskrminfo_trace("Leaving NodeAuthenticateRccp::refreshConfig");
}

// Hands an action to its handler and turns an unknown action, or a std::exception that leaves the
// handler, into an error response. Each of these paths then reaches responseComplete, so a handler
// need not catch such exceptions for the response to be completed.
void NodeAuthenticateRccp::invokeClassAction(quelt_rmf2v::RMActionResponse* response,
                                             int32_t action, const qz_structured_data_t* input) {
  try {
    switch (action) {
      case kSetACL:
        setACL(response, action, input);
        break;
      case kClearACL:
        clearACL(response, action, input);
        break;
      case kRequestNodeManagement:
        reqNodeMgmt(response, action, input);
        break;
      case kGetSupportedProtocols:
        retSupportedProtocols(response, action, input);
        break;
      case kNodeInstallMessage:
        invokeInstMsgCmd(response, action, input);
        break;
      case kStopStatusLogging:
        stopStatusLogging(response, action, input);
        break;
      case kSetupMMPeerDomain:
        setupMMPeerDomain(response, action, input);
        break;
      default:
        response->actionErrorResponse(action,
                                      commonError(kCommonUnknownAction, "invokeClassAction").get());
        break;
    }
  } catch (const std::exception& e) {
    response->actionErrorResponse(action, mappedError(e, logName("invokeClassAction")).get());
  }
  response->responseComplete();
}

// Frees the pointer payloads of a response and then its block, so both must come from malloc. It
// goes one level deep: memory that a payload itself points to is not followed. Null is accepted.
void NodeAuthenticateRccp::freeResponseSD(qz_structured_data_t* sd) {
  if (!sd) return;
  for (uint32_t i = 0; i < sd->element_count; ++i) {
    qz_sd_element_t& element = sd->elements[i];
    const int type = element.data_type;
    // The range test comes before cu_dtc_flags, so an unknown type is not looked up. The flag test
    // keeps plain numbers from being freed: a QZ_INT32 Status of 5 is a value, not an address.
    if (type >= 0 && type < QZ_DATA_TYPE_COUNT && (cu_dtc_flags(type) & CU_DTC_POINTER) &&
        element.value.ptr) {
      std::free(element.value.ptr);
      element.value.ptr = nullptr;
    }
  }
  std::free(sd);
}

// ---- Signatures -------------------------------------------------------------------

int NodeAuthenticateRccp::getSecretKey(const char* mtms, sec_buffer_s* key) {
  // The caller must hold keyMutex, as the map is read here without locking. Returns 0 when the
  // MTMS has an entry, and 1 with an emptied buffer when it has none or is null.
  auto found = mtms ? cecKeys.find(mtms) : cecKeys.end();
  if (found == cecKeys.end()) {
    *key = {0, nullptr};
    return 1;
  }
  *key = found->second.buffer();
  return 0;
}

// Copies the key under the lock, so that signing and verifying can run without holding keyMutex
// and are not disturbed if the key is replaced meanwhile. A zero-length key counts as missing;
// both cases give null.
std::unique_ptr<KeyCopy> NodeAuthenticateRccp::copySecretKey(const char* mtms) {
  ScopedPthreadLock lock(keyMutex);
  sec_buffer_s key;
  if (getSecretKey(mtms, &key) != 0 || key.length == 0) return nullptr;
  return std::make_unique<KeyCopy>(key);
}

// Signs count elements starting at first with the CEC's key. A missing key, a failed signature and
// a failed conversion end in the same error, set only if err is given; the trace tells them apart.
qz_binary_t* NodeAuthenticateRccp::createSignature(const char* mtms, const qz_sd_element_t* first,
                                                   int count, cu_error_t** err) {
  qz_binary_t* binary = nullptr;
  std::unique_ptr<KeyCopy> key = copySecretKey(mtms);
  if (!key) {
    teskrminfo_trace("getSecretKey: Unable to locate MTMS %s", mtms ? mtms : "");
  } else {
    sec_buffer_s signature{0, nullptr};
    int rc = KELMO_COMMON::signSD(first, count, key->buffer(), &signature);
    // The key copy is wiped and freed as soon as signing is done, whether or not it succeeded.
    key.reset();
    if (rc != 0) {
      teskrminfo_trace("signSD: Failed with rc %d", rc);
    } else if ((rc = KELMO_COMMON::sec2binary(&signature, binary)) != 0) {
      teskrminfo_trace("sec2binary failed with rc %d", rc);
    }
    sec_release_buffer(&signature);
  }
  if (!binary && err)
    *err = pkg_error(kErrProcessing, kMsgCreateSignature, "createSignature", nullptr);
  return binary;
}

// Returns 1 when the signature verifies, 0 when verifySD fails and 127 when there is no key. Only
// the last case sets err, and since 127 is nonzero too, callers have to compare with 1.
int NodeAuthenticateRccp::verifySignature(const char* mtms, const qz_sd_element_t* first, int count,
                                          const qz_binary_t* signature, cu_error_t** err) {
  std::unique_ptr<KeyCopy> key = copySecretKey(mtms);
  if (!key) {
    teskrminfo_trace("getSecretKey: Unable to locate MTMS %s", mtms ? mtms : "");
    if (err) *err = pkg_error(kErrProcessing, kMsgVerifySignature, "verifySignature", nullptr);
    return 127;
  }
  sec_buffer_s view;
  KELMO_COMMON::binary2sec(signature, &view);
  int rc = KELMO_COMMON::verifySD(first, count, key->buffer(), &view);
  if (rc == 0) return 1;
  teskrminfo_trace("verifySD: Failed with return code %d", rc);
  return 0;
}

// Here 0 means authenticated, unlike in verifySignature; 1 stands for a wrong signature type or a
// failed check, and 3 for a missing key. The reason goes to the trace, not to an error object.
int NodeAuthenticateRccp::verifyMessage(const char* mtms, const qz_sd_element_t* first, int count,
                                        const qz_sd_element_t& signature) {
  traceInfoPoint(kTraceVerifyMessageEntry);
  auto leave = [](int rc) {
    traceInfoPoint(kTraceVerifyMessageExit);
    return rc;
  };
  // The type is tested before ptr_binary is read, because with another type the value need not
  // hold a pointer to a qz_binary_t.
  if (signature.data_type != QZ_BINARY_PTR) {
    teskrminfo_trace("Message not authenticated. Signature type [%d] instead of Binary",
                     static_cast<int>(signature.data_type));
    return leave(1);
  }
  std::unique_ptr<KeyCopy> key = copySecretKey(mtms);
  if (!key) {
    teskrminfo_trace("Unable to fetch secret key for MTMS [%s], aborting", mtms ? mtms : "");
    return leave(3);
  }
  sec_buffer_s view;
  KELMO_COMMON::binary2sec(signature.value.ptr_binary, &view);
  int rc = KELMO_COMMON::verifySD(first, count, key->buffer(), &view);
  if (rc != 0) {
    teskrminfo_trace("verifySD() error code of [%d], message not authenticated", rc);
    return leave(1);
  }
  return leave(0);
}

// ---- Diagnostics ------------------------------------------------------------------

std::map<std::string, int> NodeAuthenticateRccp::pushStatusSnapshot() {
  // The map is copied into the return value before the lock is released, so the caller can walk it
  // without keyMutex.
  ScopedPthreadLock lock(keyMutex);
  return cecPushStatus;
}

std::vector<std::string> NodeAuthenticateRccp::keyedCECs() {
  ScopedPthreadLock lock(keyMutex);
  std::vector<std::string> names;
  // Copies only the MTMS texts under which the keys are stored; the secret keys themselves are not
  // handed out.
  for (const auto& entry : cecKeys) names.push_back(entry.first);
  return names;
}

bool NodeAuthenticateRccp::retryPending() {
  ScopedPthreadLock lock(keyMutex);
  return keyPushOperation != 0;
}

quelt_rmf2v::RMRccp* initNodeAuthenticate(const char* class_name, int object_type,
                                          TESKRMRmcp* rmcp) {
  return new NodeAuthenticateRccp(class_name, object_type, rmcp);
}
