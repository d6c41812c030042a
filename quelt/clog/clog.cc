/*
 * Appends text records, one line each, to log files under the state root, behind a C interface. An
 * open checks its arguments, builds the object behind the handle and gives it to the caller, who
 * passes it with each record and ends it with clog_fini. Both record calls meet in clog_rec_v,
 * which builds the whole line first and appends it under the handle's mutex. A failed open leaves
 * an error object in a slot of the calling thread, where clog_get_error finds it, so it must be
 * asked for on that same thread.
 */
#include "quelt/clog/clog.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"

struct clog_log {
  std::mutex mutex;  // one record at a time
  std::string component;
  std::string catalog;
  int set = 0;
  quelt_cu::RecordFile file;
};

namespace {

// The log library's own messages, for the error objects of failed opens.
constexpr const char* kClogCatalog = "kelmo.clog.cat";
constexpr int kClogSet = 1;
constexpr int kMsgCannotOpen = 1;
constexpr const char* kTextCannotOpen = "Cannot open the log file %1$s: %2$s.\n";
constexpr int kMsgFailRequested = 2;
constexpr const char* kTextFailRequested =
    "The log file %1$s was not opened because KELMO_CLOG_FAIL is set.\n";
constexpr int kMsgBadArgument = 3;
constexpr const char* kTextBadArgument = "The log cannot be opened: %1$s.\n";

thread_local quelt_cu::ErrorPtr last_clog_error;

// Records why an open failed for clog_get_error and returns rc.
int failOpen(int rc, int msg_num, const char* text, const char* first, const char* second) {
  cu_error_t* err = nullptr;
  // On success the slot takes ownership of the new object. If no object could be built the slot is
  // emptied, so that an older error is not reported for this failure.
  if (cu_pkg_error_1(&err, rc, nullptr, kClogCatalog, kClogSet, msg_num, text, first, second) == 0)
    last_clog_error.reset(err);
  else
    last_clog_error.reset();
  return rc;
}

// A log name becomes one file name under the log directory.
bool validLogName(const char* name) {
  // A slash would put the file in another directory: "a/b" is refused, while "a.b" is accepted and
  // becomes a.b.log.
  return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

const char* severityOf(const char* format) {
  // The whole string has to match, so "%I" gives INFO but "%I %d" gives UNKNOWN, as does a null
  // format.
  if (!format) return "UNKNOWN";
  if (strcmp(format, "%I") == 0) return "INFO";
  if (strcmp(format, "%W") == 0) return "WARNING";
  if (strcmp(format, "%E") == 0) return "ERROR";
  return "UNKNOWN";
}

}  // namespace

extern "C" {

int clog_init(clog_handle_t* handle, const char* component, const char* log_name,
              const char* catalog, int set) {
  // Cleared before any check, so that a caller who ignores the return code holds null rather than
  // a stale pointer after a failure.
  if (handle) *handle = nullptr;
  if (!handle) return failOpen(EINVAL, kMsgBadArgument, kTextBadArgument, "no handle", nullptr);
  if (!validLogName(log_name))
    return failOpen(EINVAL, kMsgBadArgument, kTextBadArgument, "bad log name", nullptr);
  const std::string path = quelt_cu::rootPath(std::string("/var/log/kelmo/") + log_name + ".log");
  // Only the presence of the variable counts: set to an empty value it still makes the open fail.
  // The path is built before this test because the message names it.
  if (getenv("KELMO_CLOG_FAIL"))
    return failOpen(EIO, kMsgFailRequested, kTextFailRequested, path.c_str(), nullptr);
  // The nothrow form turns a failed allocation of the object into ENOMEM, and the unique_ptr frees
  // the object if opening the file fails below.
  std::unique_ptr<clog_log> log(new (std::nothrow) clog_log);
  if (!log)
    return failOpen(ENOMEM, kMsgCannotOpen, kTextCannotOpen, path.c_str(), strerror(ENOMEM));
  log->component = component ? component : "";
  log->catalog = catalog ? catalog : "";
  log->set = set;
  // Readable by the operators' group, never by everyone.
  if (int rc = log->file.open(path, 0640); rc != 0)
    return failOpen(rc, kMsgCannotOpen, kTextCannotOpen, path.c_str(), strerror(rc));
  // A successful open wipes this thread's earlier error. After the release the caller owns the log
  // until clog_fini.
  last_clog_error.reset();
  *handle = log.release();
  return 0;
}

int clog_get_error(cu_error_t** err) {
  // Only a null err gives 1. The slot keeps its object, so the same error can be asked for again
  // until this thread's next clog_init.
  if (!err) return 1;
  *err = cu_dup_error_1(last_clog_error.get());
  return 0;
}

int clog_fini(clog_handle_t handle) {
  // Deleting null does nothing, so a null handle is accepted. The mutex is not taken here, so
  // every thread must have finished recording with this handle first.
  delete handle;
  return 0;
}

int clog_rec(clog_handle_t handle, const char* file, int line, const char* format, int value,
             int msg_num, const char* default_text, ...) {
  va_list args;
  va_start(args, default_text);
  int rc = clog_rec_v(handle, file, line, format, value, msg_num, default_text, args);
  va_end(args);
  return rc;
}

int clog_rec_v(clog_handle_t handle, const char* file, int line, const char* format, int value,
               int msg_num, const char* default_text, va_list args) {
  if (!handle || !default_text) return EINVAL;
  // A text whose arguments cannot be read is logged as it stands.
  std::unique_ptr<char, decltype(&free)> message(cu_format_message_1(default_text, args), &free);
  // Running out of memory while the line is built becomes a return code instead of an exception
  // crossing the C interface.
  try {
    std::string record = quelt_cu::recordTimestamp() + " " + handle->component + " " +
                         severityOf(format) + "(" + std::to_string(value) + ") msg " +
                         std::to_string(msg_num) + " [" + (file ? file : "?") + ":" +
                         std::to_string(line) + "] " +
                         quelt_cu::oneLine(message ? message.get() : default_text) + "\n";
    // Locked only now, so that threads build their lines in parallel and wait for each other just
    // for the append.
    std::lock_guard<std::mutex> guard(handle->mutex);
    return handle->file.append(record);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // extern "C"
