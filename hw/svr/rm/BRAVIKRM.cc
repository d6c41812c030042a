/*
 * Holds the daemon's message texts, its shared object pointers and the helpers that build errors
 * and write trace records. An error's path runs from an index through bravikrm_msg_text into
 * pkg_error, which builds the object, traces it and hands it to the caller; e_handler takes the
 * same path for a failed platform call but releases the result itself. The trace helpers test
 * their category through categoryOn first, so with pTrace still null or the category off they
 * return without recording.
 */
#include "hw/svr/rm/BRAVIKRM.h"

#include <stdarg.h>

#include <string>

#include "quelt/cu/error.h"

const tr_category_t traceCategories[] = {{BRAVIKRM_TRACE_ERRORS, "Errors"},
                                         {BRAVIKRM_TRACE_INFO, "Info"}};

quelt_base::CTraceComponent* pTrace = nullptr;
BRAVIKRMDaemon* pRMDaemon = nullptr;
quelt_rmf2v::RMRmcp* pRmcp = nullptr;
quelt_rmf2v::RMVerUpdGbl* pVerUpd = nullptr;
HWReplication* pReplication = nullptr;

// clang-format off
const char* const cu_mesgtbl_BRAVIKRM_set[BRAVIKRM_MSG_TABLE_SIZE] = {
    "Reserved: DO NOT USE!",
    /*  1 */ "0000-001 Attribute \"%s\" cannot be specified when defining a new resource.\n",
    /*  2 */ "0000-002 Attribute %s appears in request more than once.\n",
    /*  3 */ "0000-003 Class name %s is not recognized by this resource manager.\n",
    /*  4 */ "0000-004 Could not initialize control point for class %s.\n",
    /*  5 */ "0000-005 Attribute \"%s\" must be specified when defining a new resource.\n",
    /*  6 */ "0000-006 An object with resource \"%s\" already exists in resource class \"%s\".\n",
    /*  7 */ "0000-007 Security error: %s, line %d: %s\n",
    /*  8 */ "0000-008 Resource Manager API error: %s, line %d: %s\n",
    /*  9 */ "0000-009 Vorda.HwSecKey::GetKey() error: %s, line %d: %s\n",
    /* 10 */ "0000-010 System call error: %s, line %d: %s (%d)\n",
    /* 11 */ "0000-011 Internal error: %s, line %d: %s\n",
    /* 12 */ "0000-012 Parameter error: %s, line %d: %s\n",
    /* 13 */ "0000-013 Operation error: %s, line %d: %s\n",
};
// clang-format on

const char cu_badid_BRAVIKRM_set[] = "Bad message id for message set BRAVIKRM_set";

const char* bravikrm_msg_text(int index) {
  // Both ends are checked because index goes straight into the array: 13 reaches the last entry,
  // while 14 or a negative number would read outside it.
  if (index < 1 || index >= BRAVIKRM_MSG_TABLE_SIZE) return cu_badid_BRAVIKRM_set;
  return cu_mesgtbl_BRAVIKRM_set[index];
}

namespace {

bool categoryOn(int category) {
  return pTrace && pTrace->getCategoryLevel(category) != 0;
}

}  // namespace

void bravikrm_trace_error(const char* function, const cu_error_t* err) {
  if (!err || !categoryOn(BRAVIKRM_TRACE_ERRORS)) return;
  tr_ms_record_error_1(pTrace->getCategoryTraceId(BRAVIKRM_TRACE_ERRORS), function, __FILE__,
                       __LINE__, err);
}

// The arguments must match the placeholders of the chosen message in number, order and type, since
// they are passed on as a raw va_list. Message 8, for example, takes a string, an int and a
// string, while message 3 takes one string.
cu_error_t* pkg_error(int error_id, int index, const char* function, const char* ffdc_id, ...) {
  va_list args;
  va_start(args, ffdc_id);
  cu_error_t* err = nullptr;
  cu_vpkg_error_1(&err, error_id, ffdc_id, BRAVIKRM_CATALOG, BRAVIKRM_MSG_SET, index,
                  bravikrm_msg_text(index), args);
  va_end(args);
  bravikrm_trace_error(function, err);
  return err;
}

void e_handler(cu_error_t* err, int index, int line, const char* failed_call) {
  (void)err;  // overwritten by the thread's last error, as callers expect
  bravikrm_trace_point(30);
  cu_error_t* last = nullptr;
  cu_get_error_1(&last);
  quelt_cu::ErrorPtr last_owner(last);
  const std::string text = quelt_cu::errorMessage(last);
  // A null failed_call becomes an empty string because the message formats it with %s. text is a
  // local string, so its pointer stays valid through the call.
  quelt_cu::ErrorPtr built(pkg_error(BRAVIKRM_ERR_OPERATION, index, "::e_handler()", nullptr,
                                     failed_call ? failed_call : "", line, text.c_str()));
  bravikrm_trace_error("::e_handler()", built.get());
  bravikrm_trace_point(31);
}

void vexrminfo_trace(const char* format, ...) {
  if (!categoryOn(BRAVIKRM_TRACE_INFO)) return;
  va_list args;
  va_start(args, format);
  // The component's first category is Errors; the line belongs to Info.
  pTrace->recordVfmt(BRAVIKRM_TRACE_INFO, format, args);
  va_end(args);
}

void bravikrm_trace_point(uint32_t point) {
  if (categoryOn(BRAVIKRM_TRACE_INFO)) pTrace->recordId(BRAVIKRM_TRACE_INFO, point);
}

void bravikrm_trace_values(uint32_t point, uint64_t value) {
  if (categoryOn(BRAVIKRM_TRACE_INFO)) pTrace->recordData(BRAVIKRM_TRACE_INFO, point, {value});
}

void bravikrm_trace_error_values(uint32_t point, uint64_t value) {
  if (categoryOn(BRAVIKRM_TRACE_ERRORS)) pTrace->recordData(BRAVIKRM_TRACE_ERRORS, point, {value});
}
