// The node-authentication class Vorda.NodeAuthenticate: no resources, seven
// class actions through which nodes deal with the management server. Every
// request that must prove where it comes from is signed with the secret key
// of its CEC (managed system), named by its MTMS text; the keys live in
// cecKeys. On an Orlet console or a Yoska server the class generates those
// keys and pushes them to the CECs (NodeAuthenticateKeys.cc); setACL and
// clearACL add and remove a node's access-control entries and its trusted
// host token (NodeAuthenticateACL.cc).
//
// Locks: aclMutex (access-control file edits), hostTokenMutex (calls into
// the host-token store), peerDomainSetupLock (try-lock only) and keyMutex
// (cecKeys, cecPushStatus, keyPushOperation). They are never held together.
// A key is copied under keyMutex and the copy is used (and wiped) after the
// lock is released, so no key is read outside the lock.
#ifndef KELMO_TESK_TESKRM_NODEAUTHENTICATE_H
#define KELMO_TESK_TESKRM_NODEAUTHENTICATE_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/strutil.h"
#include "quelt/rmf/RMSchedule.h"
#include "quelt/sec/sec.h"
#include "tesk/teskrm/AdmissionRequest.h"
#include "tesk/teskrm/ClassPattern.h"
#include "tesk/teskrm/NameClaims.h"

class TESKRMRmcp;
class ManagedNodeRccp;

// The protocol mask that getSupportedProtocols answers; set by the
// class's constructor.
extern uint64_t supportedProtocols;

// The node id text ("0x%016llx") of the setupMMPeerDomain request that
// holds peerDomainSetupLock; empty while none does. Always NUL-terminated.
constexpr size_t kLockHolderSize = 50;
extern char who_has_the_lock[kLockHolderSize];

// A key the map owns: released (and wiped) with sec_release_buffer.
class CecKey {
 public:
  CecKey() = default;
  explicit CecKey(sec_buffer_s key) : key_(key) {}
  ~CecKey() { sec_release_buffer(&key_); }
  CecKey(CecKey&& other) noexcept : key_(other.key_) { other.key_ = {0, nullptr}; }
  CecKey& operator=(CecKey&& other) noexcept;
  CecKey(const CecKey&) = delete;
  CecKey& operator=(const CecKey&) = delete;
  const sec_buffer_s& buffer() const { return key_; }

 private:
  sec_buffer_s key_{0, nullptr};
};

// A copy of a key taken under keyMutex, wiped when it goes.
class KeyCopy {
 public:
  explicit KeyCopy(const sec_buffer_s& key);
  ~KeyCopy();
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  sec_buffer_s* buffer() { return &view_; }

 private:
  std::vector<unsigned char> bytes_;
  sec_buffer_s view_;
};

class NodeAuthenticateRccp : public ClassPatternRccp {
 public:
  // Action numbers (positions in the class-action table).
  enum Action : int32_t {
    kSetACL = 0,
    kClearACL = 1,
    kRequestNodeManagement = 2,
    kGetSupportedProtocols = 3,
    kNodeInstallMessage = 4,
    kStopStatusLogging = 5,
    kSetupMMPeerDomain = 6,
    kActionCount = 7,
  };

  NodeAuthenticateRccp(const char* class_name, int object_type, TESKRMRmcp* rmcp);
  ~NodeAuthenticateRccp() override;

  void refreshConfig(quelt_rmf2v::RMSimpleResponse* response) override;
  void invokeClassAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                         const qz_structured_data_t* input) override;

  // Frees every pointer value of a handler's answer, then the structure.
  static void freeResponseSD(qz_structured_data_t* sd);

  // ---- Signatures -------------------------------------------------------------
  // A new binary holding the signature of count elements with the MTMS's key,
  // or nullptr with *err set (error 0x10b, message 45).
  qz_binary_t* createSignature(const char* mtms, const qz_sd_element_t* first, int count,
                               cu_error_t** err);
  // 1 valid, 0 not valid (no error set), 127 no key for the MTMS (*err set to
  // error 0x10b, message 46).
  int verifySignature(const char* mtms, const qz_sd_element_t* first, int count,
                      const qz_binary_t* signature, cu_error_t** err);
  // 0 valid, 1 not authenticated (signature not binary, empty, or wrong), 3
  // no key for the MTMS.
  int verifyMessage(const char* mtms, const qz_sd_element_t* first, int count,
                    const qz_sd_element_t& signature);
  // The MTMS's key as the map holds it (0), or {0, none} (1). The caller
  // holds keyMutex and uses the key only while it does.
  int getSecretKey(const char* mtms, sec_buffer_s* key);
  // A copy of the MTMS's key taken under keyMutex; nothing when none.
  std::unique_ptr<KeyCopy> copySecretKey(const char* mtms);

  // ---- Console keys -----------------------------------------------------------
  static constexpr const char* kSetKeyCommand = "/opt/wendra/bin/setkeyoncec";
  static constexpr const char* kSetKeyResultFile = "/tmp/setkeyresult.txt";
  static constexpr uint32_t kKeyPushInterval = 60000;
  bool isOnConsoleOrServer() const { return onConsoleOrServer; }
  void initWendraInfo();
  static void cecListCallbackPoll(void* argument, strent* list);
  void processCECList(strent* list);
  void addNewCECs(strent* list);
  void removeCECs(strent* list);
  static int isInList(strent* list, const char* name);
  int isInCECList(const char* name);
  int pushKeysToCECs();
  int sendKey(const char* mtms, const sec_buffer_s& key);
  int setKeyOnCEC(const char* mtms, const char* key_text, int key_length);
  void setGorvanKeySuccess(const char* mtms);
  void setGorvanKeyFailure(const char* mtms);
  void enableSetKeyOnCECScheduler();
  void disableSetKeyOnCECScheduler();
  static void tryToSetKeyOnCECFunc(void* argument);
  void tryToSetKeyOnCEC();

  // ---- Access-control entries ---------------------------------------------------
  // Adds (operation 0) or removes the entries of one host, or of every name
  // of a string array; 0 on success. In add mode, *added (when given)
  // receives the identities that were not in the stanza before.
  int updateACLFile(const char* host_name, int operation,
                    std::vector<std::string>* added = nullptr);
  int updateACLFile(const qz_array_t* host_names, int operation,
                    std::vector<std::string>* added = nullptr);
  void grantACLAccess();

  // ---- Action handlers ------------------------------------------------------------
  void setACL(quelt_rmf2v::RMActionResponse* response, int32_t action,
              const qz_structured_data_t* input);
  void clearACL(quelt_rmf2v::RMActionResponse* response, int32_t action,
                const qz_structured_data_t* input);
  void reqNodeMgmt(quelt_rmf2v::RMActionResponse* response, int32_t action,
                   const qz_structured_data_t* input);
  void retSupportedProtocols(quelt_rmf2v::RMActionResponse* response, int32_t action,
                             const qz_structured_data_t* input);
  void invokeInstMsgCmd(quelt_rmf2v::RMActionResponse* response, int32_t action,
                        const qz_structured_data_t* input);
  void stopStatusLogging(quelt_rmf2v::RMActionResponse* response, int32_t action,
                         const qz_structured_data_t* input);
  void setupMMPeerDomain(quelt_rmf2v::RMActionResponse* response, int32_t action,
                         const qz_structured_data_t* input);

  // ---- Node admission (NodeAuthenticateAdmission.cc, AdmissionRequest.cc,
  // NodeAuthenticateDevice.cc) ----
  // Tags of the tagged pairs of RequestNodeManagement and of its answer.
  static constexpr int32_t TAG_PRIMARY_HOSTNAMES = 9;
  static constexpr int32_t TAG_CLUSTER_TM = 10;
  static constexpr int32_t TAG_CLUSTER_SNUM = 11;
  static constexpr int32_t TAG_CONNECTIVITY_NAMES = kAdmissionTagConnectivityNames;
  static constexpr int32_t TAG_KEY_NAMES = kAdmissionTagKeyNames;
  // The string arrays that the request's pairs give for TAG_KEY_NAMES and
  // TAG_CONNECTIVITY_NAMES (each out array untouched when no pair gives
  // one; the arrays are the request's own). Returns 0.
  static int getNodeNames(const qz_structured_data_t* input, const qz_array_t** key_names,
                          const qz_array_t** connectivity_names);
  // The attribute list of the node's define or update: Hostname and
  // UniversalId from the fixed fields, then the attributes that pairs may
  // give. The values are the request's own; the list (one malloc'd block)
  // is freed with free. nullptr only when memory runs out.
  static rm_attribute_value_t* getNodeSystemData(const qz_structured_data_t* input,
                                                 uint32_t* count);
  // 0 refuse, 1 or 2 admit, 127 error (*err set, or left null when the
  // managed-node class is absent).
  int checkIfCanManage(const qz_structured_data_t* input, cu_error_t** err);
  // 1 when the device class will manage the host; -1 on failure.
  int checkIfCanManageDevice(const char* host);
  // Hands the device to the device class: 0, or -1 with *err set.
  int reqDeviceManagement(const char* host, uint64_t node_id, const qz_array_t* names,
                          cu_error_t** err);

  // Push state, for tests and diagnostics (takes keyMutex).
  std::map<std::string, int> pushStatusSnapshot();
  std::vector<std::string> keyedCECs();
  bool retryPending();

 private:
  // The managed-node class, found by its name; nullptr when absent.
  ManagedNodeRccp* managedNodes();
  // What an admission may not use, each as "name (owner)" (NameClaims.h):
  // names that another node, this server or a host trusted with another key
  // already owns, and when signed_by_cec, nodes and hardware of another CEC
  // than the request's MTMS; empty when the request may go on. When
  // signed_by_cec, *hardware receives the hardware the node is left with.
  std::vector<std::string> namesOwnedElsewhere(const qz_structured_data_t* input,
                                               const qz_array_t* key_names,
                                               const qz_array_t* connectivity_names,
                                               const rm_attribute_value_t* attributes,
                                               uint32_t attribute_count, bool signed_by_cec,
                                               CecHardware* hardware);

  // Whether a setACL or clearACL signed with the key of mtms may name the
  // host and the further names (NameClaims.h); traces each refusal.
  bool mayName(const std::string& host, const char* mtms, const std::vector<std::string>& acl_names,
               const std::vector<std::string>& key_names);

  std::map<std::string, int> cecPushStatus;
  std::unique_ptr<quelt_rmf2v::RMSchedule> keyScheduler;
  quelt_rmf2v::RMOperationHandle keyPushOperation = 0;
  pthread_mutex_t aclMutex;
  pthread_mutex_t hostTokenMutex;
  pthread_mutex_t peerDomainSetupLock;
  std::map<std::string, CecKey> cecKeys;
  pthread_mutex_t keyMutex;
  bool onConsoleOrServer = false;
};

// The token the host-token store trusts under the name; nothing when none
// is. The caller holds hostTokenMutex.
std::optional<std::string> trustedHostToken(const char* name);

// The factory of the daemon's class table.
quelt_rmf2v::RMRccp* initNodeAuthenticate(const char* class_name, int object_type,
                                          TESKRMRmcp* rmcp);

#endif
