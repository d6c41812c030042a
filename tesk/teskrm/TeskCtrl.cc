/*
 * Keeps the domain settings in one table row and guards changes to it. Construction opens the
 * tables, creates or repairs the row, and then loads the heartbeat values from it, in that order.
 * A client's set passes through checkAttributeValue, which may refuse or adjust a value, and
 * attributesWritten then brings the cached copies up to date. The cached values are atomics that
 * other classes read without a lock, while RegSyncDelay, ClusterTM and ClusterSNum are read from
 * the row at each call.
 */
#include "tesk/teskrm/TeskCtrl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quelt/base/exceptions.h"
#include "quelt/cu/root.h"
#include "quelt/di/di.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

// Trace points of the class and its resource.
constexpr uint32_t kTraceClassEntry = 97;
constexpr uint32_t kTraceClassExit = 98;
constexpr uint32_t kTraceDestructorEntry = 99;
constexpr uint32_t kTraceDestructorExit = 100;
constexpr uint32_t kTraceResourceEntry = 101;
constexpr uint32_t kTraceResourceExit = 102;
constexpr uint32_t kTraceGet = 107;
constexpr uint32_t kTraceSet = 108;

constexpr int kErrRefusedValue = 0x10b;

// Built-in values of a new or repaired settings row.
constexpr const char* kDefaultRemoteShell = "/usr/bin/ssh";
constexpr const char* kDefaultRemoteCopyCmd = "/usr/bin/scp";
constexpr const char* kDefaultClusterTM = "5512-330";
constexpr const char* kDefaultTFTPpackage = "tftp-hpa";
// The highest value the HAMode rule accepts.
constexpr uint32_t kRepairedHAMode = 3;
// Frequency and sensitivity defaults repeat kTwelve and kEight of the attribute table; change them
// together.
constexpr uint32_t kDefaultFrequency = 12;
constexpr uint32_t kDefaultSensitivity = 8;
constexpr uint32_t kMinimumPowerPollingInterval = 30;

constexpr const char* kOrletMarker = "/opt/wendra/bin/lswendra";
constexpr const char* kYoskaMarker = "/usr/skarn/tavr/bin/mkgencfg";

// Clears all 64 bits before setting the lower member, so no byte of the 64-bit value is left
// undefined.
qz_value_t uint32Value(uint32_t v) {
  qz_value_t value;
  value.val_uint64 = 0;
  value.val_uint32 = v;
  return value;
}

// Stores the pointer without copying the text, so the text must outlive the value. The callers
// here pass string constants. The cast is needed because the union member is not const, and the
// text must not be written through it.
qz_value_t stringValue(const char* text) {
  qz_value_t value;
  value.ptr_char = const_cast<char*>(text);
  return value;
}

// The attribute table below keeps the addresses of these values, so they need static storage.
const qz_value_t kOne = uint32Value(1);
const qz_value_t kZero = uint32Value(0);
const qz_value_t kTwelve = uint32Value(12);
const qz_value_t kEight = uint32Value(8);
const qz_value_t kThreeHundred = uint32Value(300);
const qz_value_t kTftpHpa = stringValue(kDefaultTFTPpackage);
const qz_value_t kNfs = stringValue("nfs");

// Persistent resource attributes: the settings, ids being positions. Ids 4,
// 9 and 20 are reserved: read-only settings that are never written, so a
// query of all settings still answers every id and a set is refused.
constexpr uint32_t kNotAtDefine = 0x13;
constexpr uint32_t kOptionalAtDefine = 0x0b;
// The same flags as ResourceHandle and Variety carry.
constexpr uint32_t kReserved = 0x32;
// The order must match TeskCtrlAttributeId: Frequency stands at position 12, which is
// kTeskCtrlFrequency. An entry inserted in the middle would shift the ids after it, and the value
// rules would then check the wrong settings.
const quelt_rmf::RMPersAttrDefs kPersResAttrs[kTeskCtrlAttributeCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, kVarietyOne, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, kVarietyOne, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2a, kVarietyOne, 0},
    {"AddUnrecognizedNodes", QZ_UINT32, 0, nullptr, 0, kNotAtDefine, kVarietyOne, 0},
    {"Reserved4", QZ_UINT32, 0, nullptr, 0, kReserved, kVarietyOne, 0},
    {"RemoteShell", QZ_CHAR_PTR, 0, nullptr, 0, kNotAtDefine, kVarietyOne, 0},
    {"ClusterTM", QZ_CHAR_PTR, 0, nullptr, 0, kNotAtDefine, kVarietyOne, 0},
    {"ClusterSNum", QZ_CHAR_PTR, 0, nullptr, 0, kNotAtDefine, kVarietyOne, 0},
    {"SetupRemoteShell", QZ_UINT32, 0, &kOne, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"Reserved9", QZ_UINT32, 0, nullptr, 0, kReserved, kVarietyOne, 0},
    {"RegSyncDelay", QZ_UINT32, 0, &kOne, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"MigrationInfo", QZ_CHAR_PTR, 0, nullptr, 0, 0x0a, kVarietyOne, 0},
    {"Frequency", QZ_UINT32, 0, &kTwelve, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"Sensitivity", QZ_UINT32, 0, &kEight, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"PowerStatusMode", QZ_UINT32, 0, &kOne, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"HAMode", QZ_UINT32, 0, &kZero, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"SetupKRB5", QZ_UINT32, 0, &kZero, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"RemoteCopyCmd", QZ_CHAR_PTR, 0, nullptr, 0, kNotAtDefine, kVarietyOne, 0},
    {"DeviceStatusFrequency", QZ_UINT32, 0, &kTwelve, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"DeviceStatusSensitivity", QZ_UINT32, 0, &kEight, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"Reserved20", QZ_UINT32, 0, nullptr, 0, kReserved, kVarietyOne, 0},
    // The framework supplies no default; the class writes it itself.
    {"TFTPpackage", QZ_CHAR_PTR, 0, &kTftpHpa, 0, kOptionalAtDefine, kVarietyOne, 0},
    {"Properties", QZ_CHAR_PTR, 0, nullptr, 0, kOptionalAtDefine, kVarietyOne, 0},
    {"BMCConsolePerMsgAuth", QZ_UINT32, 0, &kZero, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"BMCConsoleEncryptAuth", QZ_UINT32, 0, &kOne, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"BMCConsoleEncryptSOL", QZ_UINT32, 0, &kZero, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"BMCConsoleKeepAlive", QZ_UINT32, 0, &kZero, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"PowerPollingInterval", QZ_UINT32, 0, &kThreeHundred, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"NetworkInstallProtocol", QZ_CHAR_PTR, 0, &kNfs, 1, kOptionalAtDefine, kVarietyOne, 0},
    {"SetupNetworkInstallProtocol", QZ_UINT32, 0, &kOne, 1, kOptionalAtDefine, kVarietyOne, 0},
};

// The number of entries is repeated in the constructor's patternClassDefinition call.
const quelt_rmf::RMDynAttrDefs kDynResAttrs[1] = {
    {"ConfigChanged", QZ_UINT32, nullptr, 2, 1, kVarietyOne, 0},
};

constexpr ClassPatternConfig kClassConfig = {"TeskCtrlRccp", "TeskCtrl", kTraceGet, kTraceSet};
constexpr ResourcePatternConfig kResourceConfig = {"TeskCtrlRcp", kTraceGet, kTraceSet};

// The value rules of a set, with the catalog message of a refusal.
struct ValueRule {
  int32_t id;
  enum Kind { kRange, kNonEmptyText } kind;
  // Both bounds are inclusive and are read only for kRange; text rules leave them 0.
  uint32_t low;
  uint32_t high;
  int message;
};

// A setting without a rule, such as ClusterTM or SetupKRB5, is accepted with any value. For
// Frequency 899 passes, and 900 is refused with message 66.
constexpr ValueRule kValueRules[] = {
    {kTeskCtrlAddUnrecognizedNodes, ValueRule::kRange, 0, 1, 54},
    {kTeskCtrlRemoteShell, ValueRule::kNonEmptyText, 0, 0, 58},
    {kTeskCtrlSetupRemoteShell, ValueRule::kRange, 0, 1, 59},
    {kTeskCtrlRegSyncDelay, ValueRule::kRange, 1, 59, 65},
    {kTeskCtrlFrequency, ValueRule::kRange, 1, 899, 66},
    {kTeskCtrlSensitivity, ValueRule::kRange, 2, 99, 67},
    {kTeskCtrlPowerStatusMode, ValueRule::kRange, 0, 3, 68},
    {kTeskCtrlHAMode, ValueRule::kRange, 0, 3, 69},
    {kTeskCtrlRemoteCopyCmd, ValueRule::kNonEmptyText, 0, 0, 72},
    {kTeskCtrlDeviceStatusFrequency, ValueRule::kRange, 1, 899, 73},
    {kTeskCtrlDeviceStatusSensitivity, ValueRule::kRange, 2, 99, 74},
    {kTeskCtrlBMCConsolePerMsgAuth, ValueRule::kRange, 0, 1, 117},
    {kTeskCtrlBMCConsoleEncryptAuth, ValueRule::kRange, 0, 1, 118},
    {kTeskCtrlBMCConsoleEncryptSOL, ValueRule::kRange, 0, 1, 119},
    {kTeskCtrlBMCConsoleKeepAlive, ValueRule::kRange, 0, 1, 120},
};

// Opening the file tests that this process can read it, not merely that it exists. The path is
// taken under the state root.
bool canOpenForReading(const char* path) {
  std::FILE* file = std::fopen(quelt_cu::rootPath(path).c_str(), "r");
  if (!file) return false;
  std::fclose(file);
  return true;
}

// Null is copied as an empty string. Failed allocation throws, so callers never see a null result.
char* newString(const char* text) {
  char* copy = cu_new_string(text ? text : "");
  if (!copy) throw quelt_base::CNoMemory();
  return copy;
}

}  // namespace

// ---- Class control point ------------------------------------------------------

TeskCtrlRccp::TeskCtrlRccp(const char* class_name, int object_type, TESKRMRmcp* rmcp)
    : ClassPatternRccp(
          class_name, object_type, rmcp, kClassConfig,
          patternClassDefinition(kPersResAttrs, kTeskCtrlAttributeCount, kDynResAttrs, 1)) {
  traceInfoPoint(kTraceClassEntry);
  // Must come before any use of resourceTable(). An exception from here on leaves the constructor
  // and is turned into an error by TESKRMRmcp::createRCCP.
  openTables({});
  on_orlet_ = isOnAnOrlet();
  {
    // The block ends this row selection before loadHeartbeat makes its own, which then sees a row
    // created or repaired here.
    ScopedRows rows(resourceTable());
    if (rows.count() == 0)
      createSettingsRow();
    else
      repairSettingsRow(rows);
  }
  loadHeartbeat();
  traceInfoPoint(kTraceClassExit);
}

TeskCtrlRccp::~TeskCtrlRccp() {
  traceInfoPoint(kTraceDestructorEntry);
  closeTables();
  traceInfoPoint(kTraceDestructorExit);
}

// Writes the first settings row and creates its resource object. Frequency and Sensitivity are not
// among the columns written; should they read as 0, loadHeartbeat uses 12 and 8.
void TeskCtrlRccp::createSettingsRow() {
  addUnrecognizedNodes.store(0);
  qz_resource_handle_t handle;
  makeResourceHandles(0, 1, 1, &handle);
  // The row below refers to this array and to the handle above, so both must live until addRow
  // returns.
  quelt_cu::OwnedValue node_ids = quelt_cu::OwnedValue::ofUint64Array({getRmcp()->getNodeId()});
  qz_value_t handle_value;
  handle_value.ptr_rsrc_handle = &handle;
  ColumnWrite row;
  row.add("ResourceHandle", QZ_RSRC_HANDLE_PTR, handle_value);
  row.add("Variety", QZ_UINT32, kOne);
  row.add("AddUnrecognizedNodes", QZ_UINT32, kZero);
  row.add("RemoteShell", QZ_CHAR_PTR, stringValue(kDefaultRemoteShell));
  row.add("RemoteCopyCmd", QZ_CHAR_PTR, stringValue(kDefaultRemoteCopyCmd));
  row.add("ClusterTM", QZ_CHAR_PTR, stringValue(kDefaultClusterTM));
  row.add("TFTPpackage", QZ_CHAR_PTR, stringValue(kDefaultTFTPpackage));
  row.add("NodeIDs", QZ_UINT64_ARRAY, node_ids.value());
  resourceTable()->addRow(row.names.data(), row.values.data(), row.types.data(), row.count());
  // The variety 1 is the one written to the row. No pointer is kept here; the object gets its
  // class through the constructor.
  new TeskCtrlRcp(&handle, this, 1);
}

// Works on row 0 only. The column numbers used below are positions in this name list, so a change
// to the list must be carried through to them.
void TeskCtrlRccp::repairSettingsRow(const ScopedRows& rows) {
  ColumnValues first({"ResourceHandle", "Variety", "AddUnrecognizedNodes", "RemoteShell",
                      "RemoteCopyCmd", "HAMode", "TFTPpackage"});
  first.readResultRow(resourceTable(), rows, 0);
  // Points into the values held by first, which therefore has to stay alive until the resource
  // object has been created.
  const qz_resource_handle_t* handle = first.value(0).ptr_rsrc_handle;
  if (!handle)
    throw quelt_rmf::RMOperError("TeskCtrlRccp::TeskCtrlRccp", __LINE__, __FILE__,
                                 "settings row without a resource handle", 0);
  addUnrecognizedNodes.store(first.value(2).val_uint32);

  // Writes a single column and leaves the rest of the row alone. The values in first are not
  // refreshed by it.
  auto rewrite = [&](const char* name, qz_data_type_t type, const qz_value_t& value) {
    resourceTable()->writeRowByHandle(*handle, &name, &value, &type, 1);
  };
  // A set but empty text is repaired; an unset one (no text) stays unset.
  auto setButEmpty = [&](size_t column) {
    const char* text = first.value(column).ptr_char;
    return text && text[0] == '\0';
  };
  // An empty RemoteShell becomes /usr/bin/ssh, while one with no text at all is left alone.
  if (setButEmpty(3)) rewrite("RemoteShell", QZ_CHAR_PTR, stringValue(kDefaultRemoteShell));
  if (setButEmpty(4)) rewrite("RemoteCopyCmd", QZ_CHAR_PTR, stringValue(kDefaultRemoteCopyCmd));
  // A stored 0 stays; any other value ends up as 3, so 1 and 2 do not survive a restart.
  if (first.value(5).val_uint32 != 0) rewrite("HAMode", QZ_UINT32, uint32Value(kRepairedHAMode));
  if (setButEmpty(6)) rewrite("TFTPpackage", QZ_CHAR_PTR, stringValue(kDefaultTFTPpackage));

  new TeskCtrlRcp(handle, this, first.value(1).val_uint32);
}

// Needs an existing row, which the constructor has ensured by now.
void TeskCtrlRccp::loadHeartbeat() {
  ScopedRows rows(resourceTable());
  ColumnValues heartbeat({"Frequency", "Sensitivity"});
  heartbeat.readResultRow(resourceTable(), rows, 0);
  // A stored 0 is no valid setting: the defaults apply.
  const uint32_t frequency = heartbeat.value(0).val_uint32;
  const uint32_t sensitivity = heartbeat.value(1).val_uint32;
  // Each default applies on its own: a stored frequency of 0 with a sensitivity of 20 gives 12 and
  // 20. The row itself keeps its 0.
  tuneHeartbeat(frequency ? frequency : kDefaultFrequency,
                sensitivity ? sensitivity : kDefaultSensitivity);
}

// The cache holds the values asked for, whatever the tuning call returns. The two stores are
// separate, so a reader in another thread may briefly see the new frequency with the old
// sensitivity.
void TeskCtrlRccp::tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) {
  hb_frequency_.store(frequency);
  hb_sensitivity_.store(sensitivity);
  (void)di_tune_heartbeat_1(frequency, sensitivity);
}

void TeskCtrlRccp::invokeClassAction(quelt_rmf2v::RMActionResponse* response, int32_t action,
                                     const qz_structured_data_t* input) {
  (void)input;
  // The error is held by a temporary that lives until this call has returned. The response must
  // still be completed afterwards, although the action was refused.
  response->actionErrorResponse(action,
                                commonError(kCommonUnknownAction, "invokeClassAction").get());
  response->responseComplete();
}

// The Orlet marker is tried first and settles the answer if found. Both kinds of machine give 1,
// so only the trace tells which one it was.
int TeskCtrlRccp::isOnAnOrlet() {
  if (canOpenForReading(kOrletMarker)) {
    teskrminfo_trace("We are running on the Orlet");
    return 1;
  }
  teskrminfo_trace("We are not running on the Orlet");
  if (canOpenForReading(kYoskaMarker)) {
    teskrminfo_trace("We are running on the Yoska Ostrel");
    return 1;
  }
  teskrminfo_trace("We are not running on the Yoska Ostrel");
  return 0;
}

uint32_t TeskCtrlRccp::getRegSyncDelay() {
  try {
    ScopedRows rows(resourceTable());
    // A missing row is thrown as an error so that it takes the same way out as a failed read: one
    // trace line and the result 1, which is also the table's default.
    if (rows.count() == 0)
      throw quelt_rmf::RMOperError(__func__, __LINE__, __FILE__, "no settings row", 0);
    ColumnValues delay({"RegSyncDelay"});
    delay.readResultRow(resourceTable(), rows, 0);
    return delay.value(0).val_uint32;
  } catch (const std::exception&) {
    teskrminfo_trace("getRegSyncDelay: Exception thrown.");
    return 1;
  }
}

char* TeskCtrlRccp::readStringSetting(const char* name, const char* failure_line) {
  // Allocated before the try block, so a later failure has a result to return without allocating
  // again. If this first allocation fails, the exception goes to the caller.
  char* result = newString("");
  try {
    ScopedRows rows(resourceTable());
    if (rows.count() == 0)
      throw quelt_rmf::RMOperError(__func__, __LINE__, __FILE__, "no settings row", 0);
    ColumnValues setting({name});
    setting.readResultRow(resourceTable(), rows, 0);
    if (const char* text = setting.value(0).ptr_char) {
      // Copied while the row selection still exists, since the text belongs to it. The old result
      // is freed only after the copy succeeded; otherwise a failed copy would leave a freed
      // pointer to be returned.
      char* copy = newString(text);
      std::free(result);
      result = copy;
    }
  } catch (const std::exception&) {
    // The line is passed as an argument, so a percent sign in it is not read as a format.
    teskrminfo_trace("%s", failure_line);
  }
  return result;
}

char* TeskCtrlRccp::getClusterTM() {
  return readStringSetting("ClusterTM", "getClusterTM: Exception thrown.");
}

char* TeskCtrlRccp::getClusterSNum() {
  return readStringSetting("ClusterSNum", "getClusterSNum: Exception thrown.");
}

// ---- Resource control point ---------------------------------------------------

TeskCtrlRcp::TeskCtrlRcp(const qz_resource_handle_t* handle, TeskCtrlRccp* rccp, uint32_t variety)
    : ResourcePatternRcp(handle, rccp, variety, kResourceConfig) {
  traceInfoPoint(kTraceResourceEntry);
  traceInfoPoint(kTraceResourceExit);
}

TeskCtrlRcp::~TeskCtrlRcp() {
  traceInfoPoint(kTraceDestructorEntry);
  traceInfoPoint(kTraceDestructorExit);
}

// Null means accepted; an error refuses the value. The parameter is a reference because a polling
// interval may be changed in place.
cu_error_t* TeskCtrlRcp::checkAttributeValue(rm_attribute_value_t& value) {
  const int32_t id = value.rm_attribute_id;
  if (id == kTeskCtrlPowerPollingInterval) {
    // Polling more often than every 30 seconds is not offered; 0 stays 0.
    uint32_t& interval = value.rm_value.val_uint32;
    // An interval of 10 becomes 30 and 45 stays as it is. There is no upper limit, and no value is
    // refused.
    if (interval >= 1 && interval < kMinimumPowerPollingInterval)
      interval = kMinimumPowerPollingInterval;
    return nullptr;
  }
  // The first rule with the id decides; an id that matches none falls through to acceptance.
  for (const ValueRule& rule : kValueRules) {
    if (rule.id != id) continue;
    bool accepted;
    if (rule.kind == ValueRule::kNonEmptyText) {
      // The pointer is tested first, so a missing text is refused like an empty one and is not
      // read.
      accepted = value.rm_value.ptr_char && value.rm_value.ptr_char[0] != '\0';
    } else {
      accepted = value.rm_value.val_uint32 >= rule.low && value.rm_value.val_uint32 <= rule.high;
    }
    if (accepted) return nullptr;
    return pkg_error(kErrRefusedValue, rule.message, "setAttributeValues", nullptr);
  }
  return nullptr;
}

// Brings the cached settings in line with the values of a set. Settings other than the three
// handled here have no cached copy to update.
void TeskCtrlRcp::attributesWritten(const rm_attribute_value_t* values, uint32_t count) {
  auto* settings = static_cast<TeskCtrlRccp*>(getRccp());
  if (!settings) return;
  bool retune = false;
  // Starting from the cached pair keeps the value a set leaves out: with 12 and 8 cached, setting
  // only Frequency to 20 tunes with 20 and 8.
  uint32_t frequency = settings->getHbFrequency();
  uint32_t sensitivity = settings->getHbSensitivity();
  for (uint32_t i = 0; i < count; ++i) {
    switch (values[i].rm_attribute_id) {
      case kTeskCtrlAddUnrecognizedNodes:
        settings->addUnrecognizedNodes.store(values[i].rm_value.val_uint32);
        break;
      case kTeskCtrlFrequency:
        frequency = values[i].rm_value.val_uint32;
        retune = true;
        break;
      case kTeskCtrlSensitivity:
        sensitivity = values[i].rm_value.val_uint32;
        retune = true;
        break;
      default:
        break;
    }
  }
  // Done after the loop, so a set that changes both values tunes the daemon once with the final
  // pair.
  if (retune) settings->tuneHeartbeat(frequency, sensitivity);
}

// Called through the class table by TESKRMRmcp::createRCCP, which catches what the constructor
// throws. The caller receives the new object.
quelt_rmf2v::RMRccp* initTeskCtrl(const char* class_name, int object_type, TESKRMRmcp* rmcp) {
  return new TeskCtrlRccp(class_name, object_type, rmcp);
}
