// The daemon's errors, message catalog, trace lines and product log.
//
// Every part of the daemon builds the errors that it reports to clients with
// pkg_error (its own catalog) or pkg_common_error (the resource managers'
// common errors); both record the error in the trace and write it to the
// product log. Message N means index N of cu_mesgtbl_TESKRM_set.
//
// Outside text (host names, command output, error texts) reaches the trace and
// the log only as an argument of a format that the daemon's own code owns;
// none of these functions passes a formatted text on as a format.
#ifndef KELMO_TESK_TESKRM_COMMON_H
#define KELMO_TESK_TESKRM_COMMON_H

#include <time.h>

#include "quelt/clog/clog.h"
#include "quelt/cu/error.h"
#include "quelt/tr/trace.h"

// The daemon's trace component ("_TKD" with the categories below), created at
// start-up before any function of this unit runs.
extern quelt_base::CTraceComponent* pTrace;
// The product log; nullptr until opened. Start-up opens it; the functions
// below open it on first use when it is still nullptr, and never close it.
extern clog_handle_t clogHandle;

// Trace component and its categories.
constexpr const char* TESKRM_TRACE_COMPONENT = "_TKD";
constexpr int TESKRM_TRACE_ERRORS = 0;
constexpr int TESKRM_TRACE_INFO = 1;

// Catalog identity: the message number of a message is its index in
// cu_mesgtbl_TESKRM_set.
constexpr const char* TESKRM_CATALOG = "Vorda.TESKRM.cat";
constexpr int TESKRM_MSG_SET = 1;
constexpr int TESKRM_MSG_TABLE_SIZE = 131;  // indices 0 to 130; 0 is never raised

// Product log identity.
constexpr const char* TESKRM_LOG_NAME = "kelmo.server";

// Messages that other units name by index.
constexpr int TESKRM_MSG_RETURNED_BY_FUNCTION = 49;  // (function, message text)

// Default texts by message index.
extern const char* const cu_mesgtbl_TESKRM_set[TESKRM_MSG_TABLE_SIZE];
// Default text for any index outside 1 to 130.
extern const char cu_badid_TESKRM_set[];

// The default text of a message index: the table's entry for 1 to 130,
// otherwise cu_badid_TESKRM_set.
const char* teskrm_msg_text(int index);
// The number printed after "2655-" in the text of an index (it equals the
// index only up to 74), or -1 for an index outside 1 to 130.
int teskrm_printed_msg_num(int index);

// Builds an error of the daemon's catalog: error id, message index (its
// message number; an index outside 1 to 130 gets the bad-id text), FFDC id
// (may be nullptr) and the arguments the text's conversions name. Traces it
// (when the Errors level is not 0) and writes the same message to the product
// log. Returns the new error, which the caller releases, or nullptr when the
// platform cannot build it.
cu_error_t* pkg_error(int error_id, int index, const char* function, const char* ffdc_id, ...);

// Builds one of the resource managers' common errors by its id, traces it
// like pkg_error and logs message 49 with the function name and the error's
// full text. Returns nullptr when the id is not a common error or the
// platform cannot build the error.
cu_error_t* pkg_common_error(int common_id, const char* function, const char* ffdc_id, ...);

// Logs an error the caller already holds (from a platform call or a caught
// exception) as message 49 with the function name and its text. Does nothing
// for nullptr or an error without text; the error stays the caller's.
void teskrmlog_error(const char* function, const cu_error_t* err);

// Writes message index with its arguments to the product log; nothing is
// traced. The function name is accepted and not written.
void teskrmlog_info(int index, const char* function, ...);

// Writes one formatted line to the Info category of the trace when its level
// is not 0. format is the caller's own printf format; put outside text in the
// arguments ("%s"), never in the format.
void teskrminfo_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The current time of day on the process clock, in whole microseconds:
// tv_nsec is the microseconds times 1000.
void getCurrentTime(struct timespec* now);

#endif
