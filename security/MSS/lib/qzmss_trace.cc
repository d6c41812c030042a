// Trace of the module: the component "_SEM", registered once per process,
// and the entry and exit records of the decrypt routines. The trace facility
// keeps the detail-level bytes; the routines only read them.
#include <cstring>

#include "quelt/cu/error.h"
#include "security/MSS/lib/qzmss_internal.h"

extern "C" {

// Only ensureTraceRegistered goes through this control; a direct call of mss__trace_register_qzmss
// leaves it unmarked.
pthread_once_t mss__trace_register_once = PTHREAD_ONCE_INIT;

// Each id is also the index of the category's byte in mss__trace_detail_levels, so the order here
// must follow the TraceCategory enum.
const tr_category_t mss__trace_categories[MSS_TRACE_CATEGORY_COUNT] = {{qzmss::kErrors, "Errors"},
                                                                       {qzmss::kInfo, "Info"},
                                                                       {qzmss::kApi, "API"},
                                                                       {qzmss::kPerf, "Perf"},
                                                                       {qzmss::kCipher, "Cipher"}};

// At zero no records are written. The registration passes this array's address to the trace
// facility, so it must have static storage.
unsigned char mss__trace_detail_levels[MSS_TRACE_CATEGORY_COUNT] = {0, 0, 0, 0, 0};

qz_int32_t mss__trace_register_qzmss(void) {
  // The registration must not disturb the caller's error object.
  cu_error_t* saved = nullptr;
  cu_get_error_1(&saved);
  const qz_int32_t rc = tr_register_component_1(MSS_TRACE_COMPONENT, mss__trace_categories,
                                                MSS_TRACE_CATEGORY_COUNT, mss__trace_detail_levels);
  // This puts the saved error back over anything the registration may have set.
  cu_pset_error_1(saved);
  return rc;
}

void mss__trace_unregister_qzmss(void) {
  // The once-control stays marked as done, so later entry and exit records do not register the
  // component again.
  tr_unregister_component_1(MSS_TRACE_COMPONENT);
}

// Returns the result of writing the record, not rc, unlike traceExit; a null name or an inactive
// level gives 0.
qz_int32_t mss__trace_routine_end(const char* function, qz_int32_t rc) {
  if (!function) return 0;
  qzmss::ensureTraceRegistered();
  const unsigned char level = qzmss::traceLevel(qzmss::kApi);
  // Levels are compared for equality, not as thresholds: a level of 2 or 9 writes nothing.
  if (level == qzmss::kIdRecords)
    return tr_record_strings_1(MSS_TRACE_COMPONENT, qzmss::kApi, 2, 1, function);
  // The name's length includes its terminating null, so "abc" is recorded as 4 bytes.
  if (level == qzmss::kDataRecords)
    return tr_record_data_1(MSS_TRACE_COMPONENT, qzmss::kApi, 3, 2, function,
                            static_cast<uint32_t>(std::strlen(function) + 1), &rc,
                            static_cast<uint32_t>(sizeof rc));
  return 0;
}

qz_int32_t mss__trace_cipher_header(sec_buffer_t /*buff*/) {
  qzmss::ensureTraceRegistered();
  return 0;
}

}  // extern "C"

namespace qzmss {
namespace {

void registerOnce() {
  // The result is dropped because pthread_once takes a function without one; a failed registration
  // is not tried again.
  mss__trace_register_qzmss();
}

}  // namespace

void ensureTraceRegistered() {
  // Threads that arrive during the first call wait until it has finished.
  pthread_once(&mss__trace_register_once, registerOnce);
}

unsigned char traceLevel(TraceCategory category) {
  // The level may change while routines run, so the read is atomic. Relaxed order is enough
  // because no other data depends on it.
  return __atomic_load_n(&mss__trace_detail_levels[category], __ATOMIC_RELAXED);
}

uint32_t traceItem(const void* pointer) {
  // On a 64-bit platform the upper half is dropped: 0x7f0012345678 is recorded as 0x12345678.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

void traceEntry(const RoutineTrace& ids, std::initializer_list<uint32_t> arguments) {
  ensureTraceRegistered();
  const unsigned char level = traceLevel(kApi);
  if (level == kIdRecords) {
    tr_record_id_1(MSS_TRACE_COMPONENT, kApi, ids.entry);
  } else if (level == kDataRecords) {
    // The call below names four slots whatever count is, so unused ones must hold a defined value.
    // Three arguments give count 3 and leave items[3] at 0; a fifth would be ignored.
    uint32_t items[4] = {0, 0, 0, 0};
    int count = 0;
    for (uint32_t argument : arguments)
      if (count < 4) items[count++] = argument;
    tr_record_data_1(MSS_TRACE_COMPONENT, kApi, ids.entry_data, count, &items[0], 4u, &items[1], 4u,
                     &items[2], 4u, &items[3], 4u);
  }
}

// Returns rc unchanged whether or not a record is written, so a routine can end with this call.
qz_int32_t traceExit(const RoutineTrace& ids, qz_int32_t rc) {
  ensureTraceRegistered();
  const unsigned char level = traceLevel(kApi);
  if (level == kIdRecords)
    tr_record_id_1(MSS_TRACE_COMPONENT, kApi, ids.exit);
  else if (level == kDataRecords)
    tr_record_data_1(MSS_TRACE_COMPONENT, kApi, ids.exit_data, 1, &rc, 4u);
  return rc;
}

}  // namespace qzmss
