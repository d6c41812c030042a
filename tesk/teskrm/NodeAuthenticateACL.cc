// setACL and clearACL: a node of a console-managed system, proven by the
// signature of its CEC's key, gets access-control entries in the Noxel
// access-control file and its public key stored as a trusted host token,
// and receives the server's public key signed with the same CEC key;
// clearACL takes both away again. grantACLAccess opens this class to all.
//
// What a request may name is checked before anything changes. Every element
// must have the type its position asks for, and every name must be a host
// name by RFC 1123 (a dotted address is one), no keyword of the file
// ("UNAUTHENT", "LOCALHOST") and short enough that its root identity
// "root@name" is compared whole (kACLIdentityCompareLength): a name that
// would be cut could name another host's entries. Otherwise the request is
// refused with message 75. A request whose signature holds is then believed
// for its CEC only (NameClaims.h): a name that is another node's (its host
// name or address) or this server's, or a node of another CEC, answers
// message 76. Nothing is touched by a refused request.
#include <string.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ACLFile.h"
#include "common/HostNameUtils.h"
#include "common/hostname_syntax.h"
#include "common/security.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeAuthenticate.h"
#include "tesk/teskrm/PthreadLock.h"

namespace {

constexpr uint32_t kTraceSetACLEntry = 41;
constexpr uint32_t kTraceSetACLExit = 42;
constexpr uint32_t kTraceClearACLEntry = 43;
constexpr uint32_t kTraceClearACLExit = 44;
constexpr uint32_t kTraceUpdateEntry = 45;
constexpr uint32_t kTraceUpdateExit = 46;

constexpr int kErrRefused = 0x18000;
constexpr int kMsgBadParameters = 75;
constexpr int kMsgNotAuthenticated = 76;
constexpr int kMsgAclUpdate = 77;
constexpr int kMsgNoMemory = 79;
constexpr int kMsgOwnKey = 41;
constexpr int kMsgPrepareResponse = 42;
constexpr int kMsgCreateSignature = 45;

// Host names (ACL names and key names together) one setACL request may give.
constexpr size_t kMostNamesPerRequest = 256;

constexpr const char* kManagedNodeStanza = "Vorda.ManagedNode";
constexpr const char* kOtherStanza = "OTHER";
constexpr const char* kOwnStanza = "Vorda.NodeAuthenticate";

// Records a trace point when the scope ends.
struct ExitPoint {
  uint32_t point;
  ~ExitPoint() { traceInfoPoint(point); }
};

void answerError(quelt_rmf2v::RMActionResponse* response, int32_t action, int error_id, int message,
                 const char* function) {
  quelt_cu::ErrorPtr err(pkg_error(error_id, message, function, nullptr));
  response->actionErrorResponse(action, err.get());
}

std::string rootIdentity(const std::string& host) {
  return "root@" + host;
}

// Whether the host's root identity is compared whole, so that its entries
// can name no other host.
bool fitsAnEntry(const std::string& host) {
  return rootIdentity(host).size() <= kACLIdentityCompareLength;
}

bool isAclKeyword(const std::string& name) {
  return strcasecmp(name.c_str(), "UNAUTHENT") == 0 || strcasecmp(name.c_str(), "LOCALHOST") == 0;
}

bool isAclHostName(const std::string& name) {
  return is_valid_host_name_syntax(name.c_str()) && !isAclKeyword(name) && fitsAnEntry(name);
}

bool isString(const qz_sd_element_t& element) {
  return element.data_type == QZ_CHAR_PTR && element.value.ptr_char;
}

bool isBinary(const qz_sd_element_t& element) {
  return element.data_type == QZ_BINARY_PTR && element.value.ptr_binary;
}

// The names of an optional string-array element: present means there with
// the type string array, even when empty.
struct NameList {
  bool present = false;
  const qz_array_t* array = nullptr;
  std::vector<std::string> names;
  bool hasNames() const { return !names.empty(); }
};

// False when the array holds a null string.
bool readNameList(const qz_structured_data_t* input, uint32_t position, NameList* list) {
  if (input->element_count <= position) return true;
  const qz_sd_element_t& element = input->elements[position];
  if (element.data_type != QZ_CHAR_PTR_ARRAY) return true;
  list->present = true;
  list->array = element.value.ptr_array;
  for (uint32_t i = 0; list->array && i < list->array->element_count; ++i) {
    const char* name = list->array->elements[i].ptr_char;
    if (!name) return false;
    list->names.emplace_back(name);
  }
  return true;
}

bool allAclHostNames(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (!isAclHostName(name)) return false;
  return true;
}

// The texts of a name array that a host-name utility hands back (one block,
// freed here); the utility's code is returned.
template <typename Fetch>
int fetchedNames(Fetch fetch, uint64_t flags, std::vector<std::string>* names) {
  qz_array_t* array = nullptr;
  const int rc = fetch(&array, flags);
  if (rc == 0 && array) {
    for (uint32_t i = 0; i < array->element_count; ++i)
      if (array->elements[i].ptr_char) names->push_back(array->elements[i].ptr_char);
  }
  std::free(array);
  return rc;
}

// A string array with its texts in one block, as freeResponseSD frees it.
qz_array_t* newStringArrayBlock(const std::vector<std::string>& names) {
  const size_t count = names.size();
  size_t size = offsetof(qz_array_t, elements) + (count ? count : 1) * sizeof(qz_value_t);
  for (const std::string& name : names) size += name.size() + 1;
  qz_array_t* array = static_cast<qz_array_t*>(std::calloc(1, size));
  if (!array) return nullptr;
  array->element_count = static_cast<uint32_t>(count);
  char* text = reinterpret_cast<char*>(array->elements + (count ? count : 1));
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(text, names[i].c_str(), names[i].size() + 1);
    array->elements[i].ptr_char = text;
    text += names[i].size() + 1;
  }
  return array;
}

// A handler's answer, freed with freeResponseSD when the handler ends.
struct Answer {
  qz_structured_data_t* sd = nullptr;
  ~Answer() { NodeAuthenticateRccp::freeResponseSD(sd); }
};

std::vector<StanzaEntry> hostEntries(const std::vector<std::string>& hosts) {
  std::vector<StanzaEntry> entries;
  for (const std::string& host : hosts) {
    char comment[255];
    StanzaEntry root;
    std::snprintf(comment, sizeof comment, "grant root on %s r/w access", host.c_str());
    root.init(rootIdentity(host).c_str(), ACLFile::kAll, ACLFile::kReadWrite, comment);
    entries.push_back(root);
    StanzaEntry everyone;
    std::snprintf(comment, sizeof comment, "everyone else on %s has read-only access",
                  host.c_str());
    everyone.init(host.c_str(), ACLFile::kAll, ACLFile::kRead, comment);
    entries.push_back(everyone);
  }
  return entries;
}

std::vector<const char*> pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> result;
  for (const std::string& text : texts) result.push_back(text.c_str());
  return result;
}

// Adds or removes the entries of the hosts (the caller holds aclMutex). A
// host whose entries would be cut is refused (1) and nothing is edited.
int editHostEntries(const std::vector<std::string>& hosts, int operation,
                    std::vector<std::string>* added) {
  for (const std::string& host : hosts)
    if (!fitsAnEntry(host)) {
      teskrminfo_trace("hostname [%s] does not fit an access-control entry", host.c_str());
      return 1;
    }
  ACLFile file(ACLFile::kDefaultPath);
  if (operation == 0) {
    std::vector<StanzaEntry> entries = hostEntries(hosts);
    if (added) {
      std::vector<std::string> before;
      file.StanzaIdentities(kManagedNodeStanza, &before);
      added->clear();
      for (const StanzaEntry& entry : entries) {
        bool present = false;
        for (const std::string& old : before)
          present = present || ::strcasecmp(old.c_str(), entry.identity.c_str()) == 0;
        if (!present) added->push_back(entry.identity);
      }
    }
    return file.AddOrUpdateEntries(kManagedNodeStanza, entries.data(),
                                   static_cast<int>(entries.size()));
  }
  std::vector<std::string> roots;
  for (const std::string& host : hosts) roots.push_back(rootIdentity(host));
  std::vector<const char*> root_ids = pointers(roots);
  std::vector<const char*> plain_ids = pointers(hosts);
  int result =
      file.DeleteEntries(kManagedNodeStanza, root_ids.data(), static_cast<int>(root_ids.size()));
  result |=
      file.DeleteEntries(kManagedNodeStanza, plain_ids.data(), static_cast<int>(plain_ids.size()));
  result |= file.DeleteEntries(kOtherStanza, root_ids.data(), static_cast<int>(root_ids.size()));
  return result;
}

}  // namespace

// ---- updateACLFile and grantACLAccess ---------------------------------------------

int NodeAuthenticateRccp::updateACLFile(const char* host_name, int operation,
                                        std::vector<std::string>* added) {
  ScopedPthreadLock lock(aclMutex);
  ExitPoint exit_point{kTraceUpdateExit};
  traceInfoPoint(kTraceUpdateEntry);
  if (!host_name || !*host_name) {
    teskrminfo_trace("Empty or NULL hostname passed\n");
    return 1;
  }
  int result = editHostEntries({host_name}, operation, added);
  refreshnoxel();
  return result;
}

int NodeAuthenticateRccp::updateACLFile(const qz_array_t* host_names, int operation,
                                        std::vector<std::string>* added) {
  ScopedPthreadLock lock(aclMutex);
  ExitPoint exit_point{kTraceUpdateExit};
  traceInfoPoint(kTraceUpdateEntry);
  std::vector<std::string> hosts;
  for (uint32_t i = 0; host_names && i < host_names->element_count; ++i) {
    const char* name = host_names->elements[i].ptr_char;
    if (name && *name) hosts.emplace_back(name);
  }
  if (hosts.empty()) {
    teskrminfo_trace("Empty or NULL hostname passed\n");
    return 1;
  }
  int result = editHostEntries(hosts, operation, added);
  refreshnoxel();
  return result;
}

void NodeAuthenticateRccp::grantACLAccess() {
  ACLFile file(ACLFile::kDefaultPath);
  StanzaEntry entries[2];
  entries[0].init("*", ACLFile::kClass, ACLFile::kReadWrite, "Everyone has access to the class");
  entries[1].init("UNAUTHENT", ACLFile::kClass, ACLFile::kReadWrite, nullptr);
  file.AddOrUpdateEntries(kOwnStanza, entries, 2);
  refreshnoxel();
}

// ---- What a signed request may name ------------------------------------------------

bool NodeAuthenticateRccp::mayName(const std::string& host, const char* mtms,
                                   const std::vector<std::string>& acl_names,
                                   const std::vector<std::string>& key_names) {
  NameClaim claim;
  claim.host = host;
  claim.mtms = mtms;
  claim.names = acl_names;
  claim.names.insert(claim.names.end(), key_names.begin(), key_names.end());
  ManagedNodeRccp* nodes = managedNodes();
  const std::vector<NodeIdentity> identities =
      nodes ? nodes->nodeIdentities(namesAnAddress(claim)) : std::vector<NodeIdentity>();
  const std::vector<std::string> refused = refusedClaims(claim, identities, serverOwnNames());
  for (const std::string& name : refused)
    teskrminfo_trace("name [%s] does not belong to node [%s] of CEC [%s]", name.c_str(),
                     host.c_str(), mtms);
  return refused.empty();
}

// ---- setACL -----------------------------------------------------------------------

void NodeAuthenticateRccp::setACL(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                  const qz_structured_data_t* input) {
  static constexpr const char* kFunction = "NodeAuthenticateRccp::setACL";
  traceInfoPoint(kTraceSetACLEntry);
  ExitPoint exit_point{kTraceSetACLExit};
  NameList acl_names, key_names;
  if (!input || input->element_count < 5 || !isString(input->elements[1]) ||
      !isString(input->elements[2]) || !isBinary(input->elements[3]) ||
      input->elements[3].value.ptr_binary->length == 0 || !isString(input->elements[4]) ||
      !readNameList(input, 5, &acl_names) || !readNameList(input, 6, &key_names)) {
    answerError(response, action, kErrRefused, kMsgBadParameters, kFunction);
    return;
  }
  const char* mtms = input->elements[2].value.ptr_char;
  const qz_binary_t* node_key = input->elements[3].value.ptr_binary;
  const std::string host = input->elements[4].value.ptr_char;
  teskrminfo_trace("Processing request from node [%s]", host.c_str());
  // A node is known by a few names: a request naming more is refused before
  // any work, so one request cannot hold the stores for long.
  if (!isAclHostName(host) ||
      acl_names.names.size() + key_names.names.size() > kMostNamesPerRequest ||
      !allAclHostNames(acl_names.names) || !allAclHostNames(key_names.names)) {
    answerError(response, action, kErrRefused, kMsgBadParameters, kFunction);
    return;
  }
  if (verifyMessage(mtms, &input->elements[1], 4, input->elements[0]) != 0 ||
      !mayName(host, mtms, acl_names.names, key_names.names)) {
    answerError(response, action, kErrRefused, kMsgNotAuthenticated, kFunction);
    return;
  }

  const bool with_names = acl_names.present || key_names.present;
  Answer answer;
  answer.sd = cu_new_sd(with_names ? 4 : 2);
  if (!answer.sd) {
    answerError(response, action, kErrRefused, kMsgNoMemory, kFunction);
    return;
  }

  sec_buffer_s own_key{0, nullptr};
  int rc;
  {
    ScopedPthreadLock lock(hostTokenMutex);
    rc = sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &own_key);
  }
  struct Released {
    sec_buffer_s* buffer;
    ~Released() { sec_release_buffer(buffer); }
  } own_key_released{&own_key};
  if (rc != 0) {
    teskrminfo_trace("sec_get_localhost_token() failed, rolling back");
    answerError(response, action, kErrProcessing, kMsgOwnKey, kFunction);
    return;
  }

  std::unique_ptr<KeyCopy> cec_key = copySecretKey(mtms);
  if (!cec_key) {
    teskrminfo_trace("setACL() unable to locate MTMS [%s]", mtms);
    answerError(response, action, kErrRefused, kMsgNotAuthenticated, kFunction);
    return;
  }
  qz_binary_t* own_binary = nullptr;
  if ((rc = KELMO_COMMON::sec2binary(&own_key, own_binary)) != 0) {
    teskrminfo_trace("sec2binary() failed with rc == %d, rolling back", rc);
    answerError(response, action, kErrProcessing, kMsgPrepareResponse, kFunction);
    return;
  }
  answer.sd->elements[0].data_type = QZ_BINARY_PTR;
  answer.sd->elements[0].value.ptr_binary = own_binary;
  sec_buffer_s signature{0, nullptr};
  rc = KELMO_COMMON::signSD(&answer.sd->elements[0], 1, cec_key->buffer(), &signature);
  cec_key.reset();
  if (rc != 0) {
    teskrminfo_trace("signSD() failed with rc == %d, rolling back", rc);
    answerError(response, action, kErrProcessing, kMsgCreateSignature, kFunction);
    return;
  }
  qz_binary_t* signature_binary = nullptr;
  rc = KELMO_COMMON::sec2binary(&signature, signature_binary);
  sec_release_buffer(&signature);
  if (rc != 0) {
    teskrminfo_trace("sec2binary failed with rc = %d, p_qz_binarySignature = %x, Rolling back", rc,
                     0u);
    answerError(response, action, kErrProcessing, kMsgPrepareResponse, kFunction);
    return;
  }
  answer.sd->elements[1].data_type = QZ_BINARY_PTR;
  answer.sd->elements[1].value.ptr_binary = signature_binary;

  if (with_names) {
    std::vector<std::string> primary, connectivity;
    if ((rc = fetchedNames(KELMO_COMMON::fetchLocalHostPrimaryHostnames, 0, &primary)) != 0)
      teskrminfo_trace("setACL::fetchLocalHostPrimaryHostnames rc=%d", rc);
    auto towards_node = [&host](qz_array_t** out, uint64_t flags) {
      return KELMO_COMMON::fetchConnectivityNames(host.c_str(), out, flags);
    };
    if ((rc = fetchedNames(towards_node, KELMO_COMMON::RESOLVE_NAMES, &connectivity)) != 0)
      teskrminfo_trace("setACL::fetchConnectivityNames rc=%d", rc);
    qz_array_t* arrays[2] = {newStringArrayBlock(primary), newStringArrayBlock(connectivity)};
    for (int i = 0; i < 2; ++i) {
      answer.sd->elements[2 + i].data_type = QZ_CHAR_PTR_ARRAY;
      answer.sd->elements[2 + i].value.ptr_array = arrays[i];
    }
    if (!arrays[0] || !arrays[1]) {
      answerError(response, action, kErrRefused, kMsgNoMemory, kFunction);
      return;
    }
  }

  std::vector<std::string> added;
  rc = acl_names.hasNames() ? updateACLFile(acl_names.array, 0, &added)
                            : updateACLFile(host.c_str(), 0, &added);
  if (rc != 0) {
    teskrminfo_trace("_updateACL() failed, rolling back");
    answerError(response, action, kErrRefused, kMsgAclUpdate, kFunction);
    return;
  }

  sec_buffer_s node_token;
  KELMO_COMMON::binary2sec(node_key, &node_token);
  std::vector<std::string> key_targets = acl_names.names;
  if (key_names.hasNames())
    key_targets.insert(key_targets.end(), key_names.names.begin(), key_names.names.end());
  else
    key_targets.push_back(host);
  {
    // Every name in one update of the store: one lock, one read, one write.
    ScopedPthreadLock lock(hostTokenMutex);
    std::vector<const char*> names = pointers(key_targets);
    if ((rc = sec_store_host_tokens(names.data(), static_cast<uint32_t>(names.size()),
                                    &node_token)) != 0) {
      lock.unlock();
      teskrminfo_trace("sec_store_host_token failed with rc [%d], rolling back", rc);
      // Only the entries this request added go again.
      if (!added.empty()) {
        ScopedPthreadLock acl_lock(aclMutex);
        std::vector<const char*> ids = pointers(added);
        ACLFile(ACLFile::kDefaultPath)
            .DeleteEntries(kManagedNodeStanza, ids.data(), static_cast<int>(ids.size()));
        refreshnoxel();
      }
      answerError(response, action, kErrRefused, kMsgAclUpdate, kFunction);
      return;
    }
  }

  if ((rc = response->actionResponse(action, answer.sd)) != 0) {
    teskrminfo_trace("actionResponse() returned %d", rc);
    cu_error_t* last = nullptr;
    cu_get_error_1(&last);
    quelt_cu::ErrorPtr owned(last);
    teskrminfo_trace("Noxel error is [%s",
                     owned ? quelt_cu::errorMessage(owned.get()).c_str() : "");
  }
  teskrminfo_trace("setACL() returing 0 for success");
}

// ---- clearACL ---------------------------------------------------------------------

void NodeAuthenticateRccp::clearACL(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                    const qz_structured_data_t* input) {
  static constexpr const char* kFunction = "NodeAuthenticateRccp::clearACL";
  traceInfoPoint(kTraceClearACLEntry);
  ExitPoint exit_point{kTraceClearACLExit};
  NameList acl_names, key_names;
  if (!input || input->element_count < 4 || !isString(input->elements[1]) ||
      !isString(input->elements[2]) || !isString(input->elements[3]) ||
      !readNameList(input, 4, &acl_names) || !readNameList(input, 5, &key_names)) {
    answerError(response, action, kErrRefused, kMsgBadParameters, kFunction);
    return;
  }
  const char* mtms = input->elements[2].value.ptr_char;
  const std::string host = input->elements[3].value.ptr_char;
  teskrminfo_trace("processing request from node [%s]", host.c_str());
  if (!isAclHostName(host) || !allAclHostNames(acl_names.names) ||
      !allAclHostNames(key_names.names)) {
    answerError(response, action, kErrRefused, kMsgBadParameters, kFunction);
    return;
  }
  if (verifyMessage(mtms, &input->elements[1], 3, input->elements[0]) != 0 ||
      !mayName(host, mtms, acl_names.names, key_names.names)) {
    answerError(response, action, kErrRefused, kMsgNotAuthenticated, kFunction);
    return;
  }

  // Every failed step builds (and so logs) its own error; the first one is
  // the answer.
  quelt_cu::ErrorPtr first_failure;
  auto fail = [&] {
    quelt_cu::ErrorPtr err(pkg_error(kErrRefused, kMsgAclUpdate, kFunction, nullptr));
    if (!first_failure) first_failure = std::move(err);
  };
  // A token that is not stored is already forgotten.
  auto forget = [&](const std::string& name) {
    int rc = sec_delete_host_token(name.c_str());
    if (rc == 0 || rc == SEC_E_NOT_FOUND) return true;
    teskrminfo_trace("**** sec_delete_host_token() failed with code %d", rc);
    fail();
    return false;
  };
  auto answerFirstFailure = [&] { response->actionErrorResponse(action, first_failure.get()); };
  int rc;
  if (acl_names.hasNames()) {
    if ((rc = updateACLFile(acl_names.array, 1)) != 0) {
      teskrminfo_trace("_updateACL() failed with code %d", rc);
      fail();
    }
    ScopedPthreadLock lock(hostTokenMutex);
    for (const std::string& name : acl_names.names) forget(name);
  } else if ((rc = updateACLFile(host.c_str(), 1)) != 0) {
    teskrminfo_trace("_updateACL() failed with code %d", rc);
    fail();
    answerFirstFailure();
    return;
  }
  {
    ScopedPthreadLock lock(hostTokenMutex);
    if (key_names.hasNames()) {
      for (const std::string& name : key_names.names) forget(name);
    } else if (!forget(host)) {
      lock.unlock();
      answerFirstFailure();
      return;
    }
  }
  if (first_failure) answerFirstFailure();
}

std::optional<std::string> trustedHostToken(const char* name) {
  sec_buffer_s token{0, nullptr};
  std::optional<std::string> bytes;
  if (name && sec_get_host_token(name, &token) == 0)
    bytes.emplace(static_cast<const char*>(token.value), token.length);
  sec_release_buffer(&token);
  return bytes;
}
