// Node admission: the class actions RequestNodeManagement, through which a
// node asks this server to manage it and the two exchange public keys, and
// getSupportedProtocols.
//
// A request is checked, decided (the node's AllowManageRequest and the
// domain's AddUnrecognizedNodes for the unsigned versions, the CEC key's
// signature for the signed ones), offered to the device class when it is
// refused, and only then touches anything: the node's key is stored as a
// trusted host token under each of its names, the answer is built (signed
// for the signed versions), the node is defined or updated (or handed to the
// device class), and the answer goes out.
//
// The tagged pairs lie outside the signature, so a name a request gives
// under which another node, or this server, is already known is refused
// before anything is stored; so is an address another node holds or
// resolves to. A request the CEC's signature admitted speaks for that CEC
// only: the node it names (by host name or id) must have that CEC's
// hardware, and the node is left with it (a new node takes the CEC's model
// and serial number). A request that fails after the keys were stored puts
// the host tokens back as they were, and a failure raised part-way is
// answered.
#include <string.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/HostNameUtils.h"
#include "common/hostname_syntax.h"
#include "common/security.h"
#include "quelt/cu/owned_value.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeAuthenticate.h"
#include "tesk/teskrm/PthreadLock.h"
#include "tesk/teskrm/TESKRMRmcp.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace {

constexpr const char* kFunction = "NodeAuthenticateRccp::reqNodeMgmt";
constexpr const char* kActionName = "RequestNodeManagement";

constexpr int kErrMalformedInput = 0x10a;
constexpr int kMsgWrongFieldCount = 28;
constexpr int kMsgWrongFieldType = 29;
constexpr int kMsgVerifyFailed = 38;
constexpr int kMsgStoreFailed = 40;
constexpr int kMsgOwnKeyUnavailable = 41;
constexpr int kMsgResponseFailed = 42;
constexpr int kMsgNotAuthorized = 43;
constexpr int kMsgCreateOrUpdateFailed = 44;
constexpr int kMsgReturnedByFunction = 49;
constexpr int kMsgInvalidInput = 50;
constexpr int kMsgStoreFileFailed = 128;
constexpr int kMsgStoreCodeFailed = 129;
// The host-token store's code that message 128 stands for.
constexpr int kStoreFileCode = 21;

constexpr uint32_t kLongFormElements = 11;
constexpr uint32_t kShortFormElements = 7;
constexpr uint32_t kFixedFields = 6;

const qz_data_type_t kFixedTypes[kFixedFields] = {QZ_UINT32, QZ_BINARY_PTR, QZ_CHAR_PTR,
                                                  QZ_UINT64, QZ_CHAR_PTR,   QZ_BINARY_PTR};

bool isSignedVersion(uint32_t version) {
  return version >= 0x200 && version <= 0x202;
}

bool isLongForm(uint32_t version) {
  return version == 1 || version == 0x201 || version == 0x202;
}

// The connectivity flag of a long-form answer: names and the address for
// version 1, names for 0x201, the address for 0x202.
uint64_t connectivityFlag(uint32_t version) {
  if (version == 1) return KELMO_COMMON::BOTH_NAMES_AND_IP;
  if (version == 0x201) return KELMO_COMMON::RESOLVE_NAMES;
  return 0;
}

const char* textOf(const char* text) {
  return text ? text : "";
}

bool sameName(const char* a, const char* b) {
  return a && b && strcasecmp(a, b) == 0;
}

template <typename... Args>
void answerError(quelt_rmf2v::RMActionResponse* response, int32_t action, int error_id, int message,
                 const char* function, Args... args) {
  quelt_cu::ErrorPtr err(pkg_error(error_id, message, function, nullptr, args...));
  response->actionErrorResponse(action, err.get());
}

// A buffer the security library filled, released (and wiped) when it goes.
struct SecurityBuffer {
  sec_buffer_desc buffer{0, nullptr};
  ~SecurityBuffer() { sec_release_buffer(&buffer); }
};

// The host tokens one request stored, with what each name held before, so
// that a request that fails can put the store back as it was. The caller
// holds hostTokenMutex around store and restore.
class HostTokenJournal {
 public:
  // Records what each name holds, then stores the token under all of them
  // in one pass of the store. 0, or the store's code with *failed the
  // position of the name it concerns (a name the store refuses, or the
  // first one when the store itself fails); nothing is stored then.
  int storeAll(const std::vector<const char*>& names, sec_buffer_s* token, size_t* failed) {
    std::vector<Entry> before;
    before.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      SecurityBuffer held;
      const int rc = sec_get_host_token(names[i], &held.buffer);
      if (rc != SEC_E_OK && rc != SEC_E_NOT_FOUND) {
        *failed = i;
        return rc;
      }
      Entry entry{textOf(names[i]), std::nullopt};
      if (rc == SEC_E_OK)
        entry.token.emplace(static_cast<const char*>(held.buffer.value), held.buffer.length);
      before.push_back(std::move(entry));
    }
    if (names.empty()) return SEC_E_OK;
    const int rc = sec_store_host_tokens(names.data(), static_cast<uint32_t>(names.size()), token);
    if (rc != SEC_E_OK) {
      *failed = 0;
      return rc;
    }
    for (Entry& entry : before) entries_.push_back(std::move(entry));
    return SEC_E_OK;
  }
  // Puts back, newest first, what each stored name held before.
  void restore() {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      int rc;
      if (it->token) {
        sec_buffer_desc token{static_cast<uint32_t>(it->token->size()), it->token->data()};
        rc = sec_store_host_token(it->name.c_str(), &token);
      } else {
        rc = sec_delete_host_token(it->name.c_str());
      }
      if (rc != SEC_E_OK)
        teskrminfo_trace("reqNodeMgmt: the host token of %s could not be put back, rc %d",
                         it->name.c_str(), rc);
    }
    entries_.clear();
  }
  // The request succeeded: what it stored stays.
  void keep() { entries_.clear(); }

 private:
  struct Entry {
    std::string name;
    std::optional<std::string> token;  // what the name held before
  };
  std::vector<Entry> entries_;
};

// Whether a token other than key is stored under the name.
bool holdsOtherToken(const char* name, const sec_buffer_s& key) {
  const std::optional<std::string> stored = trustedHostToken(name);
  return stored &&
         (stored->size() != key.length || std::memcmp(stored->data(), key.value, key.length) != 0);
}

// The attribute list with the node's hardware in place of what the pairs
// gave: a new block (freed with free) whose hardware texts are the
// hardware's own, so it lives no longer than that.
rm_attribute_value_t* withHardware(const rm_attribute_value_t* list, uint32_t count,
                                   const CecHardware& hardware, uint32_t* new_count) {
  auto* result =
      static_cast<rm_attribute_value_t*>(std::calloc(count + 3, sizeof(rm_attribute_value_t)));
  if (!result) return nullptr;
  uint32_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t id = list[i].rm_attribute_id;
    if (id != kMNHWType && id != kMNHWModel && id != kMNHWSerialNum) result[used++] = list[i];
  }
  const std::pair<int32_t, const std::string*> parts[] = {{kMNHWType, &hardware.type},
                                                          {kMNHWModel, &hardware.model},
                                                          {kMNHWSerialNum, &hardware.serial}};
  for (const auto& [id, text] : parts) {
    if (text->empty()) continue;
    result[used].rm_attribute_id = id;
    result[used].rm_data_type = QZ_CHAR_PTR;
    result[used].rm_value.ptr_char = const_cast<char*>(text->c_str());
    ++used;
  }
  *new_count = used;
  return result;
}

}  // namespace

static_assert(kAdmissionHostnameId == kMNHostname && kAdmissionUniversalIdId == kMNUniversalId &&
                  kAdmissionConnectivityIPAddrsId == kMNConnectivityIPAddrs &&
                  kAdmissionAttributeCount == kMNAttributeCount,
              "the decoder names the managed-node attributes by their ids");

// Key and connectivity names one admission request may give together.
constexpr size_t kMostNamesPerAdmission = 256;

// ---- Request decoding -------------------------------------------------------------

int NodeAuthenticateRccp::getNodeNames(const qz_structured_data_t* input,
                                       const qz_array_t** key_names,
                                       const qz_array_t** connectivity_names) {
  readAdmissionNames(input, key_names, connectivity_names);
  return 0;
}

rm_attribute_value_t* NodeAuthenticateRccp::getNodeSystemData(const qz_structured_data_t* input,
                                                              uint32_t* count) {
  return readAdmissionAttributes(input, count);
}

// ---- Decision ---------------------------------------------------------------------

int NodeAuthenticateRccp::checkIfCanManage(const qz_structured_data_t* input, cu_error_t** err) {
  const uint32_t version = input->elements[0].value.val_uint32;
  const char* host = input->elements[2].value.ptr_char;
  if (version == 0 || version == 1) {
    ManagedNodeRccp* nodes = managedNodes();
    if (!nodes) return 127;
    const uint32_t found = nodes->isAllowMngReq(host, input->elements[3].value.val_uint64, err);
    teskrminfo_trace("checkIfCanManage: isAllowMngReq returned %d for %s", static_cast<int>(found),
                     textOf(host));
    if (found == 127) return 127;
    if (found == 2) return 2;
    auto* settings = getRmcp()
                         ? dynamic_cast<TeskCtrlRccp*>(getRmcp()->findRccpByName("Vorda.TeskCtrl"))
                         : nullptr;
    const bool add_unrecognized = settings && settings->addUnrecognizedNodes.load() != 0;
    if (found == 1) return add_unrecognized ? 2 : 0;
    return add_unrecognized ? 1 : 0;
  }
  if (isSignedVersion(version))
    return verifySignature(input->elements[4].value.ptr_char, &input->elements[2], 4,
                           input->elements[1].value.ptr_binary, err);
  return 0;
}

// ---- Names the request may use ----------------------------------------------------

std::vector<std::string> NodeAuthenticateRccp::namesOwnedElsewhere(
    const qz_structured_data_t* input, const qz_array_t* key_names,
    const qz_array_t* connectivity_names, const rm_attribute_value_t* attributes,
    uint32_t attribute_count, bool signed_by_cec, CecHardware* hardware) {
  const char* host = input->elements[2].value.ptr_char;
  const uint64_t node_id = input->elements[3].value.val_uint64;
  sec_buffer_s node_key;
  KELMO_COMMON::binary2sec(input->elements[5].value.ptr_binary, &node_key);
  ManagedNodeRccp* nodes = managedNodes();

  NameClaim claim;
  claim.host = host;
  claim.node_id = node_id;
  if (signed_by_cec) {
    claim.mtms = input->elements[4].value.ptr_char;
    claim.gives_hardware = true;
  }
  // The server's own node may be admitted under the server's names, but
  // only with the server's own key.
  if (getRmcp() && node_id == getRmcp()->getNodeId()) {
    SecurityBuffer own_key;
    {
      ScopedPthreadLock lock(hostTokenMutex);
      if (sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &own_key.buffer) != SEC_E_OK)
        own_key.buffer = {0, nullptr};
    }
    claim.may_use_server_names =
        own_key.buffer.value && own_key.buffer.length == node_key.length &&
        std::memcmp(own_key.buffer.value, node_key.value, node_key.length) == 0;
  }
  std::vector<std::string> further_names;  // the names the key is stored under
  for (const qz_array_t* names : {key_names, connectivity_names})
    for (uint32_t i = 0; names && i < names->element_count; ++i)
      if (const char* name = names->elements[i].ptr_char) further_names.push_back(name);
  claim.names = further_names;
  for (uint32_t i = 0; i < attribute_count; ++i) {
    const qz_value_t& value = attributes[i].rm_value;
    switch (attributes[i].rm_attribute_id) {
      case kMNConnectivityIPAddrs:
        for (uint32_t j = 0; value.ptr_array && j < value.ptr_array->element_count; ++j)
          if (const char* address = value.ptr_array->elements[j].ptr_char)
            claim.names.push_back(address);
        break;
      case kMNHWType:
        claim.given_hardware.type = textOf(value.ptr_char);
        break;
      case kMNHWModel:
        claim.given_hardware.model = textOf(value.ptr_char);
        break;
      case kMNHWSerialNum:
        claim.given_hardware.serial = textOf(value.ptr_char);
        break;
      default:
        break;
    }
  }

  const std::vector<NodeIdentity> identities =
      nodes ? nodes->nodeIdentities(namesAnAddress(claim)) : std::vector<NodeIdentity>();
  std::vector<std::string> owned = refusedClaims(claim, identities, serverOwnNames());
  if (claim.mtms) *hardware = hardwareAfterAdmission(claim, identities);

  // A further name trusted with another key belongs to another host, unless
  // it is the requester's own host name or address.
  std::vector<std::string> requester_addresses;
  for (const NodeIdentity& node : identities)
    if (isRequester(node, claim))
      requester_addresses.insert(requester_addresses.end(), node.addresses.begin(),
                                 node.addresses.end());
  for (const std::string& name : further_names) {
    if (sameName(name.c_str(), host)) continue;
    bool own_address = false;
    for (const std::string& address : requester_addresses)
      own_address = own_address || sameName(address.c_str(), name.c_str());
    if (own_address) continue;
    bool other_token;
    {
      ScopedPthreadLock lock(hostTokenMutex);
      other_token = holdsOtherToken(name.c_str(), node_key);
    }
    if (other_token) owned.push_back(name + " (a host trusted with another key)");
  }
  return owned;
}

// ---- RequestNodeManagement --------------------------------------------------------

void NodeAuthenticateRccp::reqNodeMgmt(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                       const qz_structured_data_t* input) {
  teskrminfo_trace("reqNodeMgmt: Entered");
  if (!input || input->element_count < kFixedFields) {
    answerError(response, action, kErrMalformedInput, kMsgWrongFieldCount, kFunction, kActionName);
    return;
  }
  for (uint32_t i = 0; i < kFixedFields; ++i)
    if (input->elements[i].data_type != kFixedTypes[i]) {
      answerError(response, action, kErrMalformedInput, kMsgWrongFieldType, kFunction, kActionName);
      return;
    }
  const qz_array_t* key_names = nullptr;
  const qz_array_t* connectivity_names = nullptr;
  getNodeNames(input, &key_names, &connectivity_names);
  const uint32_t version = input->elements[0].value.val_uint32;
  const char* host = input->elements[2].value.ptr_char;
  const uint64_t node_id = input->elements[3].value.val_uint64;
  const char* mtms = input->elements[4].value.ptr_char;
  // A node is known by a few names: a request naming more is refused before
  // any lookup or store, so one request cannot hold the token store for long.
  const size_t named = (key_names ? key_names->element_count : 0) +
                       (connectivity_names ? connectivity_names->element_count : 0);
  // The host name reaches lookups, the resolver and the token store: it
  // must be a host name by RFC 1123 before any of them sees it.
  if (!host || !*host || node_id == 0 || !is_valid_host_name_syntax(host) ||
      named > kMostNamesPerAdmission) {
    answerError(response, action, kErrMalformedInput, kMsgInvalidInput, kFunction);
    return;
  }

  cu_error_t* decision_raw = nullptr;
  const int decision = checkIfCanManage(input, &decision_raw);
  quelt_cu::ErrorPtr decision_error(decision_raw);
  teskrminfo_trace("reqNodeMgmt checkIfCanManage returned %d for %s", decision, host);
  bool device = false;
  if ((decision == 0 || decision == 127) && !onConsoleOrServer) {
    const int device_answer = checkIfCanManageDevice(host);
    teskrminfo_trace("reqNodeMgmt checkIfCanManageDevice returned %d for %s ", device_answer, host);
    device = device_answer == 1;
  }
  if (!device && decision == 127) {
    if (!decision_error)
      decision_error.reset(pkg_error(kErrProcessing, kMsgVerifyFailed, kFunction, nullptr));
    teskrminfo_trace(
        "checkIfCanManage() returned 127, so some error occured - see next trace entry for "
        "details");
    teskrmlog_error(kFunction, decision_error.get());
    response->actionErrorResponse(action, decision_error.get());
    return;
  }
  if (!device && decision == 0) {
    answerError(response, action, kErrProcessing, kMsgNotAuthorized, kFunction, host);
    return;
  }
  // A device the device class accepted goes on, whatever made the decision
  // fail: the hand-over decides what is answered.
  if (decision_error) {
    teskrminfo_trace("reqNodeMgmt: %s is taken as a device; the decision's error is dropped: %s",
                     host, quelt_cu::errorMessage(decision_error.get()).c_str());
    decision_error.reset();
  }

  uint32_t attribute_count = 0;
  std::unique_ptr<rm_attribute_value_t, decltype(&std::free)> attributes(
      getNodeSystemData(input, &attribute_count), &std::free);
  if (!attributes) {
    answerError(response, action, kErrProcessing, kMsgCreateOrUpdateFailed, kFunction);
    return;
  }
  // A node the CEC's signature admitted speaks for that CEC only.
  const bool signed_by_cec = isSignedVersion(version) && !device;
  CecHardware hardware;
  const std::vector<std::string> owned =
      namesOwnedElsewhere(input, key_names, connectivity_names, attributes.get(), attribute_count,
                          signed_by_cec, &hardware);
  if (!owned.empty()) {
    for (const std::string& name : owned)
      teskrminfo_trace("reqNodeMgmt: %s asks for %s, which is not its own; request refused", host,
                       name.c_str());
    answerError(response, action, kErrProcessing, kMsgNotAuthorized, kFunction, host);
    return;
  }
  // A signed request's node has its CEC's hardware, whatever the pairs gave.
  if (signed_by_cec) {
    attributes.reset(withHardware(attributes.get(), attribute_count, hardware, &attribute_count));
    if (!attributes) {
      answerError(response, action, kErrProcessing, kMsgCreateOrUpdateFailed, kFunction);
      return;
    }
  }

  HostTokenJournal journal;
  bool answered = false;
  bool reset_pending = false;
  auto restoreTokens = [&] {
    ScopedPthreadLock lock(hostTokenMutex);
    journal.restore();
  };
  try {
    // Store the node's key under each of its names, then read our own.
    sec_buffer_s node_key;
    KELMO_COMMON::binary2sec(input->elements[5].value.ptr_binary, &node_key);
    SecurityBuffer own_key;
    {
      ScopedPthreadLock lock(hostTokenMutex);
      // The key names, then the connectivity names and the host name, in
      // one pass of the store. A failure names the name it concerns: a key
      // name's with the store's code (or the file's message), another's
      // with the storing message.
      std::vector<const char*> names;
      for (uint32_t i = 0; key_names && i < key_names->element_count; ++i)
        names.push_back(key_names->elements[i].ptr_char);
      const size_t key_name_count = names.size();
      for (uint32_t i = 0; connectivity_names && i < connectivity_names->element_count; ++i)
        names.push_back(connectivity_names->elements[i].ptr_char);
      names.push_back(host);
      size_t failed = 0;
      if (int rc = journal.storeAll(names, &node_key, &failed)) {
        teskrminfo_trace("sec_store_host_token failed with rc [%d]", rc);
        lock.unlock();
        const char* name = textOf(names[failed]);
        if (failed >= key_name_count)
          answerError(response, action, kErrProcessing, kMsgStoreFailed, kFunction, name);
        else if (rc == kStoreFileCode)
          answerError(response, action, kErrProcessing, kMsgStoreFileFailed, kFunction, name);
        else
          answerError(response, action, kErrProcessing, kMsgStoreCodeFailed, kFunction, name, rc);
        return;
      }
      if (int rc = sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &own_key.buffer)) {
        teskrminfo_trace("sec_get_localhost_token failed with rc [%d]", rc);
        journal.restore();
        lock.unlock();
        answerError(response, action, kErrProcessing, kMsgOwnKeyUnavailable, "reqPublicKeyXchng");
        return;
      }
    }

    // The answer.
    const bool long_form = isLongForm(version);
    // Every pointer value of the answer is one block of its own (the host
    // name arrays come as one block each), as freeResponseSD frees them.
    std::unique_ptr<qz_structured_data_t, decltype(&freeResponseSD)> answer(
        cu_new_sd(long_form ? kLongFormElements : kShortFormElements), &freeResponseSD);
    if (!answer) throw std::bad_alloc();
    qz_sd_element_t* out = answer->elements;
    auto* settings = getRmcp()
                         ? dynamic_cast<TeskCtrlRccp*>(getRmcp()->findRccpByName("Vorda.TeskCtrl"))
                         : nullptr;
    out[3] = {QZ_INT32, {}};
    out[3].value.val_int32 = TAG_CLUSTER_TM;
    out[4] = {QZ_CHAR_PTR, {}};
    out[4].value.ptr_char = settings ? settings->getClusterTM() : cu_new_string("");
    out[5] = {QZ_INT32, {}};
    out[5].value.val_int32 = TAG_CLUSTER_SNUM;
    out[6] = {QZ_CHAR_PTR, {}};
    out[6].value.ptr_char = settings ? settings->getClusterSNum() : cu_new_string("");
    if (long_form) {
      qz_array_t* primary = nullptr;
      if (int rc = KELMO_COMMON::fetchLocalHostPrimaryHostnames(&primary, 0))
        teskrminfo_trace("reqNodeMgmt::fetchLocalHostPrimaryHostnames rc=%d", rc);
      const uint64_t flag = connectivityFlag(version);
      if (version == 1)
        teskrminfo_trace("reqNodeMgmt connectivitNamesFlag = %d", static_cast<int>(flag));
      qz_array_t* connectivity = nullptr;
      const int rc = KELMO_COMMON::fetchConnectivityNames(host, &connectivity, flag);
      teskrminfo_trace("reqNodeMgmt::fetchConnectivityNames returned:");
      for (uint32_t i = 0; connectivity && i < connectivity->element_count; ++i)
        teskrminfo_trace("MS connectivityNames[%d] = %s", static_cast<int>(i),
                         textOf(connectivity->elements[i].ptr_char));
      if (rc != 0) teskrminfo_trace("reqNodeMgmt::fetchConnectivityNames rc=%d", rc);
      out[7] = {QZ_INT32, {}};
      out[7].value.val_int32 = TAG_PRIMARY_HOSTNAMES;
      out[8] = {QZ_CHAR_PTR_ARRAY, {}};
      out[8].value.ptr_array = primary ? primary : cu_new_array(0);
      out[9] = {QZ_INT32, {}};
      out[9].value.val_int32 = TAG_CONNECTIVITY_NAMES;
      out[10] = {QZ_CHAR_PTR_ARRAY, {}};
      out[10].value.ptr_array = connectivity ? connectivity : cu_new_array(0);
      if (!out[8].value.ptr_array || !out[10].value.ptr_array) throw std::bad_alloc();
    }
    if (!out[4].value.ptr_char || !out[6].value.ptr_char) throw std::bad_alloc();
    out[1] = {QZ_UINT64, {}};
    out[1].value.val_uint64 = getRmcp() ? getRmcp()->getNodeId() : 0;
    out[2].data_type = QZ_BINARY_PTR;
    if (int rc = KELMO_COMMON::sec2binary(&own_key.buffer, out[2].value.ptr_binary)) {
      teskrminfo_trace("sec2binary failed with rc %d", rc);
      restoreTokens();
      answerError(response, action, kErrProcessing, kMsgResponseFailed, "reqPublicKeyXchng");
      return;
    }
    out[0].data_type = QZ_BINARY_PTR;
    if (version == 0 || version == 1) {
      if (!(out[0].value.ptr_binary = cu_new_binary(nullptr, 0))) throw std::bad_alloc();
    } else if (isSignedVersion(version)) {
      cu_error_t* raw = nullptr;
      out[0].value.ptr_binary = createSignature(mtms, &out[1], 2, &raw);
      quelt_cu::ErrorPtr err(raw);
      if (!out[0].value.ptr_binary) {
        restoreTokens();
        if (!err) err.reset(pkg_error(kErrProcessing, kMsgResponseFailed, "reqNodeMgmt", nullptr));
        response->actionErrorResponse(action, err.get());
        return;
      }
    }

    if (device) {
      teskrminfo_trace("reqNodeMgmt: Before ReqDeviceManagement");
      cu_error_t* raw = nullptr;
      const int rc = reqDeviceManagement(host, node_id, connectivity_names, &raw);
      quelt_cu::ErrorPtr err(raw);
      teskrminfo_trace("reqNodeMgmt: After  ReqDeviceManagement rc is %d", rc);
      if (!err && rc != 0)
        err.reset(pkg_error(kErrProcessing, kMsgReturnedByFunction,
                            "NodeAuthenticate::reqDeviceManagement", nullptr, "reqDeviceManagement",
                            "the device class could not be reached"));
      if (err) {
        restoreTokens();
        response->actionErrorResponse(action, err.get());
        return;
      }
      journal.keep();
      answered = true;
      response->actionResponse(action, answer.get());
      return;
    }

    ManagedNodeRccp* nodes = managedNodes();
    if (!nodes) {
      restoreTokens();
      answerError(response, action, kErrProcessing, kMsgCreateOrUpdateFailed, kFunction);
      return;
    }
    teskrminfo_trace("reqNodeMgmt: Before createOrUpdateResourceRetNodeId");
    reset_pending = true;
    cu_error_t* raw = nullptr;
    nodes->createOrUpdateResourceRetNodeId(host, node_id, attributes.get(), attribute_count, &raw);
    quelt_cu::ErrorPtr err(raw);
    teskrminfo_trace("reqNodeMgmt: After  createOrUpdateResourceRetNodeId");
    const bool success = !err;
    if (success) {
      journal.keep();
      answered = true;
      response->actionResponse(action, answer.get());
    } else {
      teskrmlog_error(kFunction, err.get());
      restoreTokens();
      answered = true;
      response->actionErrorResponse(action, err.get());
    }
    teskrminfo_trace("reqNodeMgmt: succ value is %d", success ? 1 : 0);
    reset_pending = false;
    nodes->resetAllowManageReqAttr(host);
    if (success) nodes->reqNodeMgmtSuccCB(host);
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, kFunction);
    if (!answered) {
      restoreTokens();
      response->actionErrorResponse(action, err.get());
    }
    if (reset_pending)
      if (ManagedNodeRccp* nodes = managedNodes()) nodes->resetAllowManageReqAttr(host);
  }
}

// ---- getSupportedProtocols --------------------------------------------------------

void NodeAuthenticateRccp::retSupportedProtocols(quelt_rmf2v::RMActionResponse* response,
                                                 int32_t action, const qz_structured_data_t*) {
  teskrminfo_trace("NodeAuthenticateRccp::SupportedProtocols CA Entered");
  quelt_cu::OwnedValue answer(QZ_SD_PTR, {});
  answer.value().ptr_sd = cu_new_sd(2);
  if (!answer.value().ptr_sd) throw std::bad_alloc();
  answer.value().ptr_sd->elements[0] = {QZ_UINT64, {}};
  answer.value().ptr_sd->elements[0].value.val_uint64 = 1;
  answer.value().ptr_sd->elements[1] = {QZ_UINT64, {}};
  answer.value().ptr_sd->elements[1].value.val_uint64 = supportedProtocols;
  response->actionResponse(action, answer.value().ptr_sd);
  teskrminfo_trace("NodeAuthenticateRccp::SupportedProtocols CA Leaving. Returned 0x%016llx",
                   static_cast<unsigned long long>(supportedProtocols));
}
