// The hardware-server daemon's catalog, error builders, trace and the
// process-wide objects that every part of the daemon reads.
//
// Errors reported to clients are built with pkg_error from the catalog
// "Vorda.BRAVIKRM.cat" (message N is index N of cu_mesgtbl_BRAVIKRM_set);
// errors of background work (e_handler) go to the trace only. Outside text
// (platform error texts, attribute values) reaches the trace only as an
// argument of a format that the daemon owns.
#ifndef KELMO_HW_SVR_RM_BRAVIKRM_H
#define KELMO_HW_SVR_RM_BRAVIKRM_H

#include <cstdint>

#include "quelt/cu/error.h"
#include "quelt/tr/trace.h"

namespace quelt_rmf2v {
class RMRmcp;
class RMVerUpdGbl;
}  // namespace quelt_rmf2v
class BRAVIKRMDaemon;
class HWReplication;

// Trace component "_BKD" and its two categories.
constexpr const char* BRAVIKRM_TRACE_COMPONENT = "_BKD";
constexpr int BRAVIKRM_TRACE_ERRORS = 0;
constexpr int BRAVIKRM_TRACE_INFO = 1;
extern const tr_category_t traceCategories[];
constexpr int numberOfCategories = 2;

// Names and arguments of the daemon.
constexpr const char* BRAVIKRM_RM_NAME = "Vorda.BRAVIKRM";
constexpr const char* BRAVIKRM_TRACE_SPEC = "*:Errors=255,_RMF:Info=2,_BKD:Info=1";
constexpr const char* BRAVIKRM_DETAIL_TRACE_SPEC = "*:*=255";

// Catalog identity.
constexpr const char* BRAVIKRM_CATALOG = "Vorda.BRAVIKRM.cat";
constexpr int BRAVIKRM_MSG_SET = 1;
constexpr int BRAVIKRM_MSG_TABLE_SIZE = 14;  // indices 0 to 13; 0 is never raised

// Error ids.
constexpr int BRAVIKRM_ERR_OPERATION = 0x18031;
constexpr int BRAVIKRM_ERR_CLASS_NOT_RECOGNIZED = 0x10007;
constexpr int BRAVIKRM_ERR_CLASS_INIT = 0x18001;

// Message indices named by the classes.
constexpr int BRAVIKRM_MSG_NOT_AT_DEFINE = 1;
constexpr int BRAVIKRM_MSG_REPEATED_ATTRIBUTE = 2;
constexpr int BRAVIKRM_MSG_CLASS_NOT_RECOGNIZED = 3;
constexpr int BRAVIKRM_MSG_CLASS_INIT = 4;
constexpr int BRAVIKRM_MSG_REQUIRED_AT_DEFINE = 5;
constexpr int BRAVIKRM_MSG_DUPLICATE = 6;
constexpr int BRAVIKRM_MSG_SECURITY = 7;
constexpr int BRAVIKRM_MSG_CLIENT_API = 8;
constexpr int BRAVIKRM_MSG_PARAMETER = 12;
constexpr int BRAVIKRM_MSG_OPERATION = 13;

// Default texts by message index, and the text for any index outside 1 to 13.
extern const char* const cu_mesgtbl_BRAVIKRM_set[BRAVIKRM_MSG_TABLE_SIZE];
extern const char cu_badid_BRAVIKRM_set[];
// The default text of an index: the table's entry for 1 to 13, else the
// bad-id text.
const char* bravikrm_msg_text(int index);

// Process-wide objects, each set once during start-up (see the daemon's
// start-up and initialisation thread) and read everywhere afterwards.
extern quelt_base::CTraceComponent* pTrace;
extern BRAVIKRMDaemon* pRMDaemon;
extern quelt_rmf2v::RMRmcp* pRmcp;
// The framework's replication object of the four classes; it lives until
// the process ends.
extern quelt_rmf2v::RMVerUpdGbl* pVerUpd;
// What the classes read of it (the group leader, readiness), through one
// view that tests can stand in for.
extern HWReplication* pReplication;

// Builds an error of the catalog: error id, message index, the calling
// function's text (for the trace), FFDC id (may be nullptr) and the
// message's arguments. Traces it when the Errors category is on. Returns the
// new error, which the caller releases, or nullptr when it cannot be built.
cu_error_t* pkg_error(int error_id, int index, const char* function, const char* ffdc_id, ...);

// Turns the calling thread's last platform error into message index (7 or
// 8) with the failed call's name, the line and the platform's text, and
// writes it to the trace only. The first argument is not read.
void e_handler(cu_error_t* err, int index, int line, const char* failed_call);

// One formatted line in the Info category when it is on. The format is the
// caller's own; outside text goes in the arguments.
void vexrminfo_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Numbered trace points of the Info category, with or without values, and
// of the Errors category.
void bravikrm_trace_point(uint32_t point);
void bravikrm_trace_values(uint32_t point, uint64_t value);
void bravikrm_trace_error_values(uint32_t point, uint64_t value);
// An error object written to the Errors category under the function's name.
void bravikrm_trace_error(const char* function, const cu_error_t* err);

#endif
