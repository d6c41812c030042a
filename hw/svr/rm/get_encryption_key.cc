#include "hw/svr/rm/get_encryption_key.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMDaemon.h"
#include "hw/svr/rm/hw_manager.h"
#include "quelt/cu/hostname.h"
#include "quelt/mc/mc.h"
#include "quelt/sec/sec.h"
#include "security/MSS/lib/qzmss.h"

namespace {

constexpr const char* kFunction = "::get_encryption_key()";
constexpr const char* kKeyClass = "Vorda.HwSecKey";
constexpr const char* kKeyAction = "GetKey";
constexpr size_t kHostNameBuffer = 257;

constexpr int kLineSessionByName = 588;
constexpr int kLineSessionByAddress = 603;
constexpr int kLineHostName = 618;
constexpr int kLineCanonicalName = 624;
constexpr int kLineActionCall = 641;
constexpr int kLineAnswerError = 652;
constexpr int kLineAnswerShape = 677;
constexpr int kLineOwnKey = 697;
constexpr int kLineFirstDecryption = 706;
constexpr int kLineServerKey = 715;
constexpr int kLineSecondDecryption = 724;
constexpr int kLineUnmarshal = 733;
constexpr int kLineKeyFile = 745;

constexpr int kDone = 0;
constexpr int kGivenUp = -1;

// What the fetch keeps of the management server's row.
struct ManagementServer {
  uint32_t configured = 0;
  std::string name;
  std::string ip_a;
};

// Owners of what the client interface and the security library hand out.
struct Session {
  mc_sess_hndl_t handle = nullptr;
  ~Session() {
    if (handle) mc_end_session_1(handle);
  }
};

struct ActionAnswer {
  mc_action_rsp_t* answer = nullptr;
  ~ActionAnswer() {
    if (answer) mc_free_response_1(answer);
  }
};

// Every key and buffer of one fetch, each wiped and released at the end
// when it holds bytes.
struct KeyMaterial {
  sec_key_desc own_private{};
  sec_key_desc server_public{};
  sec_buffer_desc first{};
  sec_buffer_desc second{};
  sec_key_desc key{};
  ~KeyMaterial() {
    if (own_private.length > 0) sec_release_typed_key(&own_private);
    if (server_public.length > 0) sec_release_typed_key(&server_public);
    if (key.length > 0) sec_release_typed_key(&key);
    if (first.length > 0) sec_release_buffer(&first);
    if (second.length > 0) sec_release_buffer(&second);
  }
};

// A catalog error of the fetch, traced by pkg_error and released here.
template <typename... Args>
void raise(int index, Args... args) {
  cu_rel_error_1(pkg_error(BRAVIKRM_ERR_OPERATION, index, kFunction, nullptr, args...));
}

// A name the server may be reached and trusted by: labels of letters,
// digits, '-' and '_' between dots, 1 to 255 bytes in all. Anything else
// (a '/', blanks, control bytes, an empty label) never names a session or a
// trusted key.
bool isHostName(const std::string& name) {
  if (name.empty() || name.size() > SEC_MAX_HOST_NAME_LENGTH) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!fits || ++label > 63) return false;
  }
  return label > 0;
}

// The first "KELMO_MS" row of the manager table; false with the trace
// point of the case (19 no rows, 20 none of that type) when there is none.
bool findManagementServer(ManagementServer* server) {
  bravikrm_trace_point(15);
  HWClassTable table(pRmcp, hw_managerClassDef);
  quelt_rmf::ScopedRows rows(table.get());
  if (rows.count() == 0) {
    bravikrm_trace_point(19);
    return false;
  }
  for (uint32_t i = 0; i < rows.count(); ++i) {
    quelt_rmf::ColumnValues configured({"Manager_Configured"});
    configured.readResultRow(table.get(), rows, i);
    if (hw_read_string(table.get(), rows, i, "Manager_Type") != kManagerTypeManagementServer)
      continue;
    server->configured = configured.value(0).val_uint32;
    server->name = hw_read_string(table.get(), rows, i, "Manager_Name");
    server->ip_a = hw_read_string(table.get(), rows, i, "Manager_IP_A");
    return true;
  }
  bravikrm_trace_point(20);
  return false;
}

int startSession(const std::string& host, mc_session_opts_t options, Session* session) {
  const mc_contact_t contact{0, 0, host.c_str()};
  const int rc = mc_start_session_2(&contact, 1, options, &session->handle);
  if (rc != 0 || !session->handle) {
    session->handle = nullptr;
    return rc != 0 ? rc : MC_EINVALID;
  }
  return 0;
}

// The session to the server: by name, else by its first address. Gives 0
// with the session, or the fetch's result.
int openServerSession(const ManagementServer& server, Session* session) {
  bravikrm_trace_point(22);
  if (startSession(server.name, MC_SESSION_OPTS_LOCAL_SCOPE, session) == 0) return 0;
  e_handler(nullptr, BRAVIKRM_MSG_CLIENT_API, kLineSessionByName, "mc_start_session()");
  vexrminfo_trace("get_encryption_key: KELMO_MS IP_A value: %s", server.ip_a.c_str());
  if (server.ip_a.empty()) return kKeyFetchRetry;
  vexrminfo_trace("get_encryption_key: Attempting mc_start_session using vIPA");
  if (startSession(server.ip_a, MC_SESSION_OPTS_LOCAL_SCOPE | MC_SESSION_OPTS_ADDRESS_ONLY,
                   session) == 0)
    return 0;
  e_handler(nullptr, BRAVIKRM_MSG_CLIENT_API, kLineSessionByAddress, "mc_start_session()");
  return kGivenUp;
}

// This node's canonical host name; false (message raised) when there is none.
bool canonicalHostName(std::string* name) {
  char buffer[kHostNameBuffer] = {};
  if (cu_gethostname_1(buffer, sizeof buffer) < 0) {
    const int error = errno;
    raise(10, "gethostname()", kLineHostName, std::strerror(error), error);
    return false;
  }
  cu_hostent_t* entry = nullptr;
  const int rc = cu_gethostbyname_1(buffer, &entry);
  if (rc != CU_HOST_OK || !entry || !entry->h_name || !entry->h_name[0]) {
    if (entry) cu_free_hostent_1(entry);
    raise(11, "gethostbyname()", kLineCanonicalName, "System call failed to return a host name.");
    return false;
  }
  *name = entry->h_name;
  cu_free_hostent_1(entry);
  return true;
}

// Asks the server for this node's wrapped key. The session ends here in
// every case. Gives 0 with the answer, or -1 (message raised).
int askForKey(Session* session, const std::string& host, ActionAnswer* answer) {
  bravikrm_trace_point(23);
  qz_structured_data_t request{};
  request.element_count = 1;
  request.elements[0].data_type = QZ_CHAR_PTR;
  request.elements[0].value.ptr_char = const_cast<char*>(host.c_str());
  uint32_t count = 0;
  const int rc = mc_invoke_class_action_bp_2(session->handle, &answer->answer, &count, kKeyClass,
                                             kKeyAction, nullptr, 0, &request);
  mc_end_session_1(session->handle);
  session->handle = nullptr;
  if (rc != 0) {
    e_handler(nullptr, BRAVIKRM_MSG_CLIENT_API, kLineActionCall, "mc_invoke_class_action_bp()");
    return kGivenUp;
  }
  return 0;
}

// The wrapped key of the first answer; false (message raised) when the
// answer carries an error, or there is no answer or not exactly one record
// of one binary element.
bool wrappedKey(const mc_action_rsp_t* answer, sec_buffer_desc* wrapped) {
  if (answer && answer->mc_error.mc_errnum != 0) {
    raise(9, "mc_invoke_class_action_bp(HwSecKey::GetKey())", kLineAnswerError,
          answer->mc_error.mc_error_msg ? answer->mc_error.mc_error_msg : "");
    return false;
  }
  const qz_structured_data_t* record =
      answer && answer->mc_data_count == 1 && answer->mc_data ? answer->mc_data[0] : nullptr;
  const bool fits = record && record->element_count == 1 &&
                    record->elements[0].data_type == QZ_BINARY_PTR &&
                    record->elements[0].value.ptr_binary;
  if (!fits) {
    raise(9, "Vorda.HwSecKey::GetKey()", kLineAnswerShape,
          "Resourse Manager failed to return a value.");
    return false;
  }
  wrapped->length = record->elements[0].value.ptr_binary->length;
  wrapped->value = record->elements[0].value.ptr_binary->data;
  return true;
}

// A security call that failed: message 7 from the library's error.
int securityFailure(int line, const char* call) {
  e_handler(nullptr, BRAVIKRM_MSG_SECURITY, line, call);
  return kGivenUp;
}

// Unwraps the answer and writes the key file. The thread's last error is
// cleared before each call, so a message never carries an older error's
// text when a call sets none.
int unwrapAndStore(const std::string& server_name, sec_buffer_desc* wrapped, KeyMaterial* keys) {
  bravikrm_trace_point(24);
  cu_clear_error_1();
  if (sec_read_host_keys(nullptr, &keys->own_private, nullptr) != 0)
    return securityFailure(kLineOwnKey, "sec_read_host_keys()");
  bravikrm_trace_point(25);
  cu_clear_error_1();
  if (mss_rsa_decrypt_message(&keys->own_private, wrapped, &keys->first) != 0)
    return securityFailure(kLineFirstDecryption, "mss_rsa_decrypt_message()");
  bravikrm_trace_point(26);
  cu_clear_error_1();
  if (sec_read_host_keys(server_name.c_str(), nullptr, &keys->server_public) != 0)
    return securityFailure(kLineServerKey, "sec_read_host_keys()");
  bravikrm_trace_point(27);
  cu_clear_error_1();
  if (mss_rsa_decrypt_message(&keys->server_public, &keys->first, &keys->second) != 0)
    return securityFailure(kLineSecondDecryption, "mss_rsa_decrypt_message()");
  bravikrm_trace_point(28);
  cu_clear_error_1();
  if (sec_unmarshal_typed_key(&keys->second, &keys->key) != 0)
    return securityFailure(kLineUnmarshal, "sec_unmarshal_typed_key()");
  bravikrm_trace_point(29);
  cu_clear_error_1();
  const int written = sec_write_typed_key(kServiceProcessorKeyFile, &keys->key);
  if (written <= 0 || written == SEC_E_LOCKED) return kDone;
  return securityFailure(kLineKeyFile, "sec_write_typed_key()");
}

// The steps from the session to the key file; the answer is kept by the
// caller until the key material has gone. *unwrapping tells whether the
// fetch got as far as the answer's bytes (the results before that return
// at once, without the closing values records).
int fetchFrom(const ManagementServer& server, ActionAnswer* answer, KeyMaterial* keys,
              bool* unwrapping) {
  Session session;
  if (int rc = openServerSession(server, &session)) return rc;
  std::string host;
  if (!canonicalHostName(&host)) return kGivenUp;
  if (askForKey(&session, host, answer) != 0) return kGivenUp;
  sec_buffer_desc wrapped{};
  if (!wrappedKey(answer->answer, &wrapped)) return kGivenUp;
  *unwrapping = true;
  return unwrapAndStore(server.name, &wrapped, keys);
}

}  // namespace

int get_encryption_key() {
  ManagementServer server;
  if (!findManagementServer(&server)) return kKeyFetchRetry;
  int result = kDone;
  {
    ActionAnswer answer;
    KeyMaterial keys;
    if (server.configured != 0) {
      bravikrm_trace_point(21);
    } else if (!isHostName(server.name)) {
      // Such a name can neither be reached nor name a trusted key.
      raise(BRAVIKRM_MSG_PARAMETER, "Manager_Name", kLineSessionByName,
            "The management server's name is not a host name.");
      return kGivenUp;
    } else {
      bool unwrapping = false;
      result = fetchFrom(server, &answer, &keys, &unwrapping);
      if (!unwrapping) return result;
    }
  }
  bravikrm_trace_values(16, 1);
  bravikrm_trace_values(17, server.configured);
  bravikrm_trace_values(18, static_cast<uint64_t>(static_cast<uint32_t>(result)));
  return result;
}

void fetch_encryption_key_until_done() {
  while (get_encryption_key() == kKeyFetchRetry)
    if (!pRMDaemon || pRMDaemon->waitUntilExiting(std::chrono::seconds(kKeyFetchRetry))) return;
}
