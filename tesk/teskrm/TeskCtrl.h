// The domain settings class Vorda.TeskCtrl: one resource whose persistent
// attributes are the daemon's domain-wide settings. The class creates the
// settings row at the first start and repairs a few values at later starts,
// checks every change a client makes, passes the heartbeat settings to the
// Noxel daemon, keeps copies of the settings other classes act on, and
// tells whether the daemon runs on an Orlet console or a Yoska server.
//
// Other classes find it by its class name ("Vorda.TeskCtrl") through the
// framework and call its accessors without a lock of this class.
#ifndef KELMO_TESK_TESKRM_TESKCTRL_H
#define KELMO_TESK_TESKRM_TESKCTRL_H

#include <atomic>
#include <cstdint>

#include "tesk/teskrm/ClassPattern.h"
#include "tesk/teskrm/ResourcePattern.h"

class TESKRMRmcp;

// Ids of the settings (positions in the persistent resource table).
enum TeskCtrlAttributeId : int32_t {
  kTeskCtrlResourceHandle = 0,
  kTeskCtrlVariety = 1,
  kTeskCtrlNodeIDs = 2,
  kTeskCtrlAddUnrecognizedNodes = 3,
  kTeskCtrlRemoteShell = 5,
  kTeskCtrlClusterTM = 6,
  kTeskCtrlClusterSNum = 7,
  kTeskCtrlSetupRemoteShell = 8,
  kTeskCtrlRegSyncDelay = 10,
  kTeskCtrlMigrationInfo = 11,
  kTeskCtrlFrequency = 12,
  kTeskCtrlSensitivity = 13,
  kTeskCtrlPowerStatusMode = 14,
  kTeskCtrlHAMode = 15,
  kTeskCtrlSetupKRB5 = 16,
  kTeskCtrlRemoteCopyCmd = 17,
  kTeskCtrlDeviceStatusFrequency = 18,
  kTeskCtrlDeviceStatusSensitivity = 19,
  kTeskCtrlTFTPpackage = 21,
  kTeskCtrlProperties = 22,
  kTeskCtrlBMCConsolePerMsgAuth = 23,
  kTeskCtrlBMCConsoleEncryptAuth = 24,
  kTeskCtrlBMCConsoleEncryptSOL = 25,
  kTeskCtrlBMCConsoleKeepAlive = 26,
  kTeskCtrlPowerPollingInterval = 27,
  kTeskCtrlNetworkInstallProtocol = 28,
  kTeskCtrlSetupNetworkInstallProtocol = 29,
  kTeskCtrlAttributeCount = 30,
};

class TeskCtrlRccp : public ClassPatternRccp {
 public:
  TeskCtrlRccp(const char* class_name, int object_type, TESKRMRmcp* rmcp);
  ~TeskCtrlRccp() override;

  // Every class action number is refused with the common error 0x1000e.
  void invokeClassAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                         const qz_structured_data_t* input) override;

  // 1 when "/opt/wendra/bin/lswendra" or "/usr/skarn/tavr/bin/mkgencfg" can
  // be opened for reading (under the state root), else 0; traces its finding.
  static int isOnAnOrlet();
  // The result of isOnAnOrlet at construction.
  int isRunningOnOrlet() const { return on_orlet_; }
  // The cached heartbeat settings.
  uint32_t getHbFrequency() const { return hb_frequency_.load(); }
  uint32_t getHbSensitivity() const { return hb_sensitivity_.load(); }
  // RegSyncDelay of the settings row; 1 when it cannot be read.
  uint32_t getRegSyncDelay();
  // ClusterTM / ClusterSNum of the settings row as a new string the caller
  // releases with free(); "" when unset or unreadable.
  char* getClusterTM();
  char* getClusterSNum();

  // The current AddUnrecognizedNodes (0 or 1), kept by every successful set.
  std::atomic<uint32_t> addUnrecognizedNodes{0};

 private:
  friend class TeskCtrlRcp;
  void createSettingsRow();
  void repairSettingsRow(const ScopedRows& rows);
  void loadHeartbeat();
  // Caches the heartbeat values and tunes the Noxel daemon with them.
  void tuneHeartbeat(uint32_t frequency, uint32_t sensitivity);
  char* readStringSetting(const char* name, const char* failure_line);

  int on_orlet_ = 0;
  std::atomic<uint32_t> hb_frequency_{0};
  std::atomic<uint32_t> hb_sensitivity_{0};
};

class TeskCtrlRcp : public ResourcePatternRcp {
 public:
  TeskCtrlRcp(const qz_resource_handle_t* handle, TeskCtrlRccp* rccp, uint32_t variety);
  ~TeskCtrlRcp() override;

 protected:
  cu_error_t* checkAttributeValue(rm_attribute_value_t& value) override;
  void attributesWritten(const rm_attribute_value_t* values, uint32_t count) override;
};

// The factory of the daemon's class table.
quelt_rmf2v::RMRccp* initTeskCtrl(const char* class_name, int object_type, TESKRMRmcp* rmcp);

#endif
