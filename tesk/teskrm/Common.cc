/*
 * Turns a message index and its arguments into an error object, a trace record and a product-log
 * record. pkg_error takes its text from the message table, whereas pkg_common_error takes text and
 * number from the resource managers' lookup and logs the finished text as an argument of message
 * 49. Log writes fetch their handle from productLog, which opens the log when needed, and end in
 * logRecord. The shared state is pTrace and clogHandle: without a trace component or an open log
 * the matching record is dropped, and the error is still built. The number lookup and the clock
 * helper stand apart from this path.
 */
#include "tesk/teskrm/Common.h"

#include <stdarg.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "quelt/cu/clock.h"
#include "quelt/rm/common_errors.h"

// Read here as a plain pointer without a lock, so it has to be set before other threads call in.
// Each use tests it for nullptr first, and a record meant for a missing trace is dropped.
quelt_base::CTraceComponent* pTrace = nullptr;
// Once this is non-null, productLog returns it as it is and does not replace it, so a handle that
// start-up stored is the one used from then on.
clog_handle_t clogHandle = nullptr;

// clang-format off
const char* const cu_mesgtbl_TESKRM_set[TESKRM_MSG_TABLE_SIZE] = {
    "Reserved: DO NOT USE!",
    /*   1 */ "2655-001 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    /*   2 */ "2655-002 Attribute %1$s appears in request more than once.\n",
    /*   3 */ "2655-003 Class name %1$s is not recognized by this resource manager.\n",
    /*   4 */ "2655-004 Could not initialize control point for class %1$s.\n",
    /*   5 */ "2655-005 Attribute \"%1$s\" must be specified when defining a new resource.\n",
    /*   6 */ "2655-006 A node with the hostname %1$s already exists.\n",
    /*   7 */ "2655-007 An error occurred when trying to create a node hardware control resource.\n",
    /*   8 */ "2655-008 An error occurred during a rollback operation when recovering from a previous error. There will be data inconsistency problem. The error log entries prior to this entry can be used diagnose the problem.\n",
    /*   9 */ "2655-009 An error occurred when trying to remove a node hardware control resource.\n",
    /*  10 */ "2655-010 An error occurred when trying to update a node hardware control resource.\n",
    /*  11 */ "2655-011 Incorrect number of elements in input for converting a premanaged node to a managed node.\n",
    /*  12 */ "2655-012 Incorrect datatype for the elements in input for converting a premanaged node to a managed node.\n",
    /*  13 */ "2655-013 A node group with name %1$s already exists.\n",
    /*  14 */ "2655-014 ValidateNodes attribute value should be 1 or 0.\n",
    /*  15 */ "2655-015  Duplicate member names in list.\n",
    /*  16 */ "2655-016  The select string specified for the node group could not be validated. Please check the select string syntax.\n",
    /*  17 */ "2655-017  Both MemberList and SelectStr attributes cannot be specified for the same node group.\n",
    /*  18 */ "2655-018  Unable to define the node group because a row could not be added to the Kelmo Database.\n",
    /*  19 */ "2655-019  The node group cannot be removed because it is a member of another node group.\n",
    /*  20 */ "2655-020  Unable to remove node group %1$s because the Kelmo database could not be updated.\n",
    /*  21 */ "2655-021 Unable to update node group because the Kelmo database could not be updated.\n",
    /*  22 */ "2655-022  The member name %1$s specified as part of the MemberList is not a valid node.\n",
    /*  23 */ "2655-023  The node group %1$s cannot be added as a  member of the node group because it leads to cyclic dependency between the node groups.\n",
    /*  24 */ "2655-024  The ValidateNodes attribute is not set for node group %1$s, so it cannot be added as a member of the node group for which the ValidateNodes attribute is set.\n",
    /*  25 */ "2655-025  Unexpected Error in method %1$s.\n",
    /*  26 */ "2655-026  MemberList attribute cannot be specified for the node group because the SelectStr attribute is set.\n",
    /*  27 */ "2655-027  SelectStr attributes cannot be specified for the node group because the MemberList attribute is set.\n",
    /*  28 */ "2655-028  Incorrect number of fields in input to action %1$s.\n",
    /*  29 */ "2655-029  Incorrect datatype for the elements in input to action %1$s.\n",
    /*  30 */ "2655-030  At least one of the member names in input list already exists in the node group current member list.\n",
    /*  31 */ "2655-031  Unable to update the member list of the node group.\n",
    /*  32 */ "2655-032 A node with the specified node identifier exists in the management domain.\n",
    /*  33 */ "2655-033 Unable to select the node resource to be updated because there are two node resources, one matching the hostname and the other matching the specified node identifier.\n",
    /*  34 */ "2655-034 Unable to select the node resource to be updated because the node resource matching the specified hostname has an node identifier that is different from the specified node identifier.\n",
    /*  35 */ "2655-035 Hostname attribute value specified for the node is not valid.\n",
    /*  36 */ "2655-036 An error occurred when updating the distributed domain information in the Noxel subsystem.\n",
    /*  37 */ "2655-037 An error occurred when updating the Kelmo database.\n",
    /*  38 */ "2655-038 An error occurred when verifying the validity of the request from the node.\n",
    /*  39 */ "2655-039 The exchange of public key between the node and the management server is not allowed.\n",
    /*  40 */ "2655-040 An error occurred when storing the public key of the node %1$s to the trusted host list file on the management server.\n",
    /*  41 */ "2655-041 An error occurred when retrieving the public key of the management server.\n",
    /*  42 */ "2655-042 An error occurred when preparing the response.\n",
    /*  43 */ "2655-043 The management server is not authorized to accept the manage request from node %1$s. \n",
    /*  44 */ "2655-044 Create or Update of the node resource failed.\n",
    /*  45 */ "2655-045 An error occurred when creating the message signature.\n",
    /*  46 */ "2655-046 An error occurred when verifying the message signature.\n",
    /*  47 */ "2655-047 An error occurred when initializing the logging facility. The return code was %1$d and the error message was %2$s.\n",
    /*  48 */ "2655-048 An error occurred when initializing the logging facility. The return code was %1$d.\n",
    /*  49 */ "2655-049 The following error message was returned by function %1$s: %2$s.",
    /*  50 */ "2655-050 Invalid input to action.\n",
    /*  51 */ "2655-051 Unable to set Noxel subsystem as a distinguished daemon. Return code is %1$d.\n",
    /*  52 */ "2655-052 Failed to remove ManagementServer resource entry on node %1$s.\n",
    /*  53 */ "2655-053 The SelectStr attribute can be specified for a node group only if the ValidateNodes attribute is set to 1.\n",
    /*  54 */ "2655-054 AddUnrecognizedNode attribute value should be 1 or 0.\n",
    /*  55 */ "2655-055 The valid values for AllowManageRequest attribute are 0 or 1.\n",
    /*  56 */ "2655-056  The member name %1$s specified as part of the MemberList is not a valid node group.\n",
    /*  57 */ "2655-057 Could not find a resource corresponding to this management server on the node.\n",
    /*  58 */ "2655-058 The value provided to the RemoteShell attribute is not valid. Please provide a string that is not empty.\n",
    /*  59 */ "2655-059 SetupRemoteShell attribute value should be 1 or 0.\n",
    /*  60 */ "2655-060 Unable to retrieve the hostname of the node or the management server name as known to the node.\n",
    /*  61 */ "2655-061 An error occurred when retrieving the attributes of the management server.\n",
    /*  62 */ "2655-062 An error occurred when updating the ManagementServer resource on the node.\n",
    /*  63 */ "2655-063 An error occurred when reading the domain settings.\n",
    /*  64 */ "2655-064 An error occurred when updating the domain settings.\n",
    /*  65 */ "2655-065 Registry Synchronization Delay value should be greater than 0 and less than 60.\n",
    /*  66 */ "2655-066 Heartbeat frequency value should be greater than 0 and less than 900.\n",
    /*  67 */ "2655-067 Heartbeat sensitivity value should be greater than 1 and less than 100.\n",
    /*  68 */ "2655-068 The valid values for the power status mode attribute are 0, 1, 2 or 3.\n",
    /*  69 */ "2655-069 The valid values for the highly available mode attribute are 0, 1, 2 or 3.\n",
    /*  70 */ "2655-070 ConsoleSerialSpeed attribute must be set to a value between 1 and 230400 bps inclusive.",
    /*  71 */ "2655-071 The management server is not authorized to accept the PeerDomain setup request from node %1$s. \n",
    /*  72 */ "2655-072 The value provided to the RemoteCopyCmd attribute is not valid. Please provide a string that is not empty.\n",
    /*  73 */ "2655-073 Device status frequency value should be greater than 0 and less than 900.\n",
    /*  74 */ "2655-074 Device status sensitivity value should be greater than 1 and less than 100.\n",
    /*  75 */ "2655-200 Bad or missing parameters to invocation of class action.\n",
    /*  76 */ "2655-201 Node was not authenticated - action ignored.\n",
    /*  77 */ "2655-202 Unable to update Noxel acl file.\n",
    /*  78 */ "2655-203 Unable to store the public key of the node.\n",
    /*  79 */ "2655-204 Memory allocation error while preparing action response.\n",
    /*  80 */ "2655-205 Input to NodeHwCtrl resource class action, PowerAction, is not valid.\n",
    /*  81 */ "2655-206 Could not find hardware control point for the node.\n",
    /*  82 */ "2655-207 Could not load hardware control library.\n",
    /*  83 */ "2655-208 [%1$s] Could not perform action because one or more node attributes: HWControlPoint, HWControlNodeId or PowerMethod are not set.\n",
    /*  84 */ "2655-209 [%1$s] Hostname attribute value specified for the node is not valid.\n",
    /*  85 */ "2655-210 [%1$s] Could not allocate system resources to perform action.\n",
    /*  86 */ "2655-211 There are no configured hardware control points with a PowerMethod of gorvan. Please run the gorvancfgframes command to configure the gorvan hardware control points and then run this command again.\n",
    /*  87 */ "2655-212 Hardware control actions are not supported when the Vorda.TeskCtrl attribute, HAMode = %1$d.\n",
    /*  88 */ "2655-213 Input to Vorda.HwCtrlPoint resource class action, HAModeActive, is not valid.\nValid values are 0 or 1.\n",
    /*  89 */ "2655-215 A device group with name %1$s already exists.\n",
    /*  90 */ "2655-216 ValidateDevices attribute value should be 1 or 0.\n",
    /*  91 */ "2655-217  Duplicate member names in list.\n",
    /*  92 */ "2655-218  The select string specified for the device group could not be validated. Please check the select string syntax.\n",
    /*  93 */ "2655-219  Both MemberList and SelectStr attributes cannot be specified for the same device group.\n",
    /*  94 */ "2655-220  The device group cannot be removed because it is a member of another device group.\n",
    /*  95 */ "2655-221  The member name %1$s specified as part of the MemberList is not a valid device.\n",
    /*  96 */ "2655-222  The device group %1$s cannot be added as a  member of the device group because it leads to cyclic dependency between the device groups.\n",
    /*  97 */ "2655-223  The ValidateDevices attribute is not set for device group %1$s, so it cannot be added as a member of the device group for which the ValidateDevices attribute is set.\n",
    /*  98 */ "2655-224  MemberList attribute cannot be specified for the device group because the SelectStr attribute is set.\n",
    /*  99 */ "2655-225  SelectStr attributes cannot be specified for the device group because the MemberList attribute is set.\n",
    /* 100 */ "2655-226  At least one of the member names in input list already exists in the device group current member list.\n",
    /* 101 */ "2655-227 Name attribute value specified for the device is not valid.\n",
    /* 102 */ "2655-228 [%1$s] Power method %2$s error: %3$s.\n",
    /* 103 */ "2655-229 [%1$s] The PowerMethod value, %2$s, is not a valid power library or power command.\n",
    /* 104 */ "2655-230 Error running power command: %1$s\n",
    /* 105 */ "2655-231 Name attribute value, %1$s, specified for the device is not valid.  The Name value must not be an empty string, must be unique among all devices, and must be unique among all defined node hostnames.\n",
    /* 106 */ "2655-232 StatusMethod attribute value, %1$s, specified for the device is not valid.\n",
    /* 107 */ "2655-233 [%1$s] Could not perform action because one or more device attributes: HWControlPoint, HWControlDeviceId or PowerMethod are not set.\n",
    /* 108 */ "2655-234 [%1$s] Name attribute value specified for the device is not valid.\n",
    /* 109 */ "2655-235 Invalid output returned from PowerMethod command, %1$s: %2$s\n",
    /* 110 */ "2655-075 Could not perform action because the hardware control library returned an error.\n",
    /* 111 */ "2655-078 [%1$s] The %2$s action is not valid when the node is the management server.\n",
    /* 112 */ "2655-076 Unable to acquire lock on SetupMMPeerDomain. Lock is currently in use.\n",
    /* 113 */ "2655-077 The remote command %1$s specified for device %2$s is not found or is not executable.\n",
    /* 114 */ "2655-079 Input to DeviceHwCtrl resource class action, ReqDeviceManagement, is not valid.\n",
    /* 115 */ "2655-080 Node or device is not defined in Kelmo or is not able to be managed.\n",
    /* 116 */ "2655-081 Error updating qznoxel table. rc=%1$d.\n",
    /* 117 */ "2655-082 BMCConsolePerMsgAuth attribute value should be 1 or 0.\n",
    /* 118 */ "2655-083 BMCConsoleEncryptAuth attribute value should be 1 or 0.\n",
    /* 119 */ "2655-084 BMCConsoleEncryptSOL attribute value should be 1 or 0.\n",
    /* 120 */ "2655-085 BMCConsoleKeepAlive attribute value should be 1 or 0.\n",
    /* 121 */ "2655-086 Error retrieving the public key for %1$s from the trusted host table on the Kelmo management server. rc=%2$d.",
    /* 122 */ "2655-087 Error reading or creating the key. rc=%1$d.",
    /* 123 */ "2655-088 Error retrieving the private key for the Kelmo management server. rc=%1$d.",
    /* 124 */ "2655-089 Error marshaling encryption key. rc=%1$d.",
    /* 125 */ "2655-090 Error encrypting key with the Kelmo management server private key. rc=%1$d.",
    /* 126 */ "2655-091 Error encrypting key with the node or device public key. rc=%1$d.",
    /* 127 */ "2655-092 Error converting encrypted key to binary. rc=%1$d.",
    /* 128 */ "2655-093 An error occurred when storing the public key of the node %1$s to the trusted host list file on the management server. Check that the trusted host list file exists, has the correct permissions, and that the filesystem is not full.\n",
    /* 129 */ "2655-094 An error occurred when storing the public key of the node %1$s to the trusted host list file on the management server. The sec_store_host_token failed with rc %2$d.\n",
    /* 130 */ "2655-236 [%1$s] Could not perform action because one or more of the node attributes are not set. Hardware control requires the following attributes be set:  HWControlPoint, PowerMethod and either HWControlNodeId or the combination of HWModel, HWType, HWSerialNum and LParID.\n",
};
// clang-format on

const char cu_badid_TESKRM_set[] = "Bad message id for message set TESKRM_set";

namespace {

// Product-log records: information format and its severity value.
constexpr const char* kLogFormat = "%I";
// Passed with every record that logRecord writes, so errors from pkg_error and notices from
// teskrmlog_info carry the same value in the log.
constexpr int kLogValue = 4;

// Serialises the late opening of the product log. The handle itself is read
// and written through atomic_ref, because start-up writes the plain global.
std::mutex log_open_mutex;

// The open product log, opening it when needed; nullptr when it cannot be
// opened now (the next call tries again).
clog_handle_t productLog() {
  // While threads may touch the handle at the same time, each access has to go through an
  // atomic_ref. A plain write is sound only if it happens before those threads start.
  std::atomic_ref<clog_handle_t> handle(clogHandle);
  // The usual path once the log is open takes no lock. The acquire load pairs with the release
  // store below, so a thread that sees the handle also sees what clog_init wrote before it was
  // published.
  if (clog_handle_t open = handle.load(std::memory_order_acquire)) return open;
  std::lock_guard<std::mutex> lock(log_open_mutex);
  // Looks again under the mutex: another thread may have opened the log while this one waited.
  // Without this second look both would call clog_init, and the later store would overwrite the
  // first handle.
  if (clog_handle_t open = handle.load(std::memory_order_acquire)) return open;
  // Opened into a local, so that other threads cannot see the handle before clog_init has reported
  // success.
  clog_handle_t opened = nullptr;
  const int rc =
      clog_init(&opened, TESKRM_TRACE_COMPONENT, TESKRM_LOG_NAME, TESKRM_CATALOG, TESKRM_MSG_SET);
  // The global stays nullptr after a failure. The lock guard releases the mutex on this return
  // too, so the next caller can make its own attempt.
  if (rc != 0) return nullptr;
  // Publishes the handle as the last step, after clog_init has finished. The release order is what
  // makes the unlocked load at the top sufficient.
  handle.store(opened, std::memory_order_release);
  return opened;
}

void traceError(const char* function, const cu_error_t* err) {
  // A null error is accepted because pkg_error calls this even when the build failed. The test of
  // pTrace has to come before the level query, which dereferences it.
  if (!err || !pTrace || pTrace->getCategoryLevel(TESKRM_TRACE_ERRORS) == 0) return;
  // The file and line recorded are those of this helper, the same for every caller, so the
  // function name is what tells one origin from another.
  tr_ms_record_error_1(pTrace->getCategoryTraceId(TESKRM_TRACE_ERRORS), function, __FILE__,
                       __LINE__, err);
}

// Writes one product-log record; a record the log could not take (a full
// disk, a file-size limit) is said in the trace, since the log cannot say it.
void logRecord(clog_handle_t log, int index, const char* text, va_list args) {
  // Uses up args: after this call the caller may only va_end its list, and needs a new va_start to
  // walk the arguments again. The return code stays here, so callers do not learn that a record
  // was lost.
  const int rc = clog_rec_v(log, __FILE__, __LINE__, kLogFormat, kLogValue, index, text, args);
  // The message named in the trace is the table index, not the printed number: a lost record
  // reported for message 75 is the one whose text begins with 2655-200.
  if (rc != 0 && pTrace && pTrace->getCategoryLevel(TESKRM_TRACE_ERRORS) != 0)
    pTrace->recordString(TESKRM_TRACE_ERRORS, "clog_rec failed with rc %d for message %d", rc,
                         index);
}

// Gives code in this unit that has ordinary arguments a way into logRecord, which takes a va_list.
// The arguments must match the conversions of text in type and position, and the compiler does not
// check them here.
void logRecordOf(clog_handle_t log, int index, const char* text, ...) {
  va_list args;
  va_start(args, text);
  logRecord(log, index, text, args);
  va_end(args);
}

// Message 49: the function name and an already formatted text, both passed
// as arguments of the catalog text.
void logReturnedByFunction(const char* function, const char* text) {
  // Fetched first, so that nothing else is done when there is no log to write to.
  clog_handle_t log = productLog();
  if (!log) return;
  // The order is fixed by the catalog text, where %1$s is the function and %2$s the message. With
  // "addHost" and "disk full" the record ends in "returned by function addHost: disk full." A null
  // function becomes an empty string because %1$s needs a real one.
  logRecordOf(log, TESKRM_MSG_RETURNED_BY_FUNCTION,
              cu_mesgtbl_TESKRM_set[TESKRM_MSG_RETURNED_BY_FUNCTION], function ? function : "",
              text);
}

// Logs an error's formatted text as message 49; nothing when it has no text.
void logErrorText(const char* function, const cu_error_t* err) {
  // Callers must have ruled out a null err, as both teskrmlog_error and pkg_common_error do before
  // they come here.
  char* text = nullptr;
  if (cu_get_errmsg_1(err, &text) != 0 || !text) return;
  logReturnedByFunction(function, text);
  // The text is released only after the log call has returned, because the record is formatted
  // from it. The early return above has no text to release.
  cu_rel_errmsg_1(text);
}

}  // namespace

// The returned pointer refers to static storage, so callers must not free it and may keep it for
// the life of the process.
const char* teskrm_msg_text(int index) {
  // Index 0 is refused so that its reserved text cannot reach a client, and 130 is the last index
  // accepted. A new message needs both a table entry and a larger TESKRM_MSG_TABLE_SIZE; raising
  // the size alone would leave a null entry that passes this test.
  if (index < 1 || index >= TESKRM_MSG_TABLE_SIZE) return cu_badid_TESKRM_set;
  return cu_mesgtbl_TESKRM_set[index];
}

// Computes the number from ranges instead of parsing the text, so the ranges must be kept in step
// with the table: a message added after index 130 needs a range here or it yields -1.
int teskrm_printed_msg_num(int index) {
  // A run of consecutive indices, both ends included, whose printed numbers are also consecutive
  // and so differ from the index by one constant.
  struct Range {
    int first;
    int last;
    // Printed number minus index. Index 80 lies in 75 to 88 and gives 80 + 125 = 205, index 110
    // gives 110 - 35 = 75, and index 130 gives 130 + 106 = 236.
    int offset;
  };
  // Index 110 prints 075, the number between 074 and the 076 to 078 of
  // indices 111 to 113.
  static constexpr Range kRanges[] = {
      {1, 74, 0},      {75, 88, 125},   {89, 109, 126},  {110, 110, -35}, {111, 111, -33},
      {112, 112, -36}, {113, 113, -36}, {114, 129, -35}, {130, 130, 106},
  };
  // The ranges do not overlap and leave no gap between 1 and 130, so at most one matches and their
  // order does not affect the result.
  for (const Range& range : kRanges) {
    if (index >= range.first && index <= range.last) return index + range.offset;
  }
  // Cannot be mistaken for a result, since every printed number is positive.
  return -1;
}

// The three outputs are independent: a failed build still leaves the log record, and a log that
// cannot be opened still leaves the error and its trace. The variable arguments must fit the
// conversions of the chosen text, for instance an int and then a string for message 47.
cu_error_t* pkg_error(int error_id, int index, const char* function, const char* ffdc_id, ...) {
  // For an index outside the table only the text is replaced. The index itself is still passed on
  // to the error and to the log.
  const char* text = teskrm_msg_text(index);

  cu_error_t* err = nullptr;
  va_list args;
  va_start(args, ffdc_id);
  // The status is kept rather than tested in place, so that va_end runs on success and failure
  // alike.
  const int built =
      cu_vpkg_error_1(&err, error_id, ffdc_id, TESKRM_CATALOG, TESKRM_MSG_SET, index, text, args);
  // Makes nullptr the single sign of failure for the caller, whatever the call may have left in
  // err.
  if (built != 0) err = nullptr;
  va_end(args);

  traceError(function, err);

  if (clog_handle_t log = productLog()) {
    // Starts the arguments afresh. The list used for the error has already been walked, and
    // reading on from it would be undefined.
    va_start(args, ffdc_id);
    logRecord(log, index, text, args);
    va_end(args);
  }
  return err;
}

// Stricter than pkg_error: if the error cannot be built, nothing is traced or logged, because the
// log record is made from the error's own text.
cu_error_t* pkg_common_error(int common_id, const char* function, const char* ffdc_id, ...) {
  const char* catalog = nullptr;
  int32_t set = 0;
  int32_t msg_num = 0;
  const char* text = nullptr;
  // Supplies the catalog, set, number and default text together. An unknown id ends here, before
  // any va_start, so there is no list to close.
  if (rm_get_common_error(common_id, &catalog, &set, &msg_num, &text) != 0) return nullptr;

  cu_error_t* err = nullptr;
  va_list args;
  va_start(args, ffdc_id);
  // common_id serves twice, as the key of the lookup above and as the error id of the result.
  if (cu_vpkg_error_1(&err, common_id, ffdc_id, catalog, set, msg_num, text, args) != 0)
    err = nullptr;
  va_end(args);
  // Placed after va_end, so that this early return does not leave an argument list open.
  if (!err) return nullptr;

  traceError(function, err);
  // The message number belongs to the catalog that the lookup returned, whereas the log was opened
  // with TESKRM_CATALOG. The formatted text is therefore logged as an argument of message 49
  // rather than under its own number.
  logErrorText(function, err);
  return err;
}

// Writes to the log only. An error made by pkg_error or pkg_common_error has already been logged,
// so passing it here adds a second record.
void teskrmlog_error(const char* function, const cu_error_t* err) {
  if (!err) return;
  logErrorText(function, err);
}

// Builds no error object, so there is nothing for the caller to release. When the log cannot be
// opened the message is dropped without notice.
void teskrmlog_info(int index, const char* function, ...) {
  clog_handle_t log = productLog();
  if (!log) return;
  va_list args;
  // The function parameter matters only here, as the last named parameter, after which the message
  // arguments begin.
  va_start(args, function);
  logRecord(log, index, teskrm_msg_text(index), args);
  va_end(args);
}

void teskrminfo_trace(const char* format, ...) {
  // Tested before the arguments are touched, so a disabled category costs no formatting. The
  // caller's argument expressions have been evaluated by then all the same.
  if (!pTrace || pTrace->getCategoryLevel(TESKRM_TRACE_INFO) == 0) return;
  va_list args;
  va_start(args, format);
  pTrace->recordVfmt(TESKRM_TRACE_INFO, format, args);
  va_end(args);
}

// A null pointer is ignored; otherwise both fields are set, with tv_nsec between 0 and 999999000.
void getCurrentTime(struct timespec* now) {
  if (!now) return;
  using std::chrono::microseconds;
  const auto since_epoch =
      std::chrono::floor<microseconds>(quelt_cu::processClock().now().time_since_epoch());
  // Floor rounds towards the past, which keeps the remainder from going negative even before the
  // epoch: -1.5 s becomes -2 seconds plus 500000 microseconds, where plain truncation would give
  // -1 and a negative rest.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  now->tv_sec = static_cast<time_t>(seconds.count());
  // What is left after the whole seconds is a count of microseconds below 1000000. A time of
  // 12.345678901 s is first cut to 12345678 microseconds, giving 12 seconds and 345678 * 1000 =
  // 345678000 nanoseconds.
  now->tv_nsec = static_cast<long>((since_epoch - seconds).count() * 1000);
}
