// The library's daily trace file: "/var/log/kelmo/<method>_logfile.<day>"
// under the state root, one line per call ("HH:MM:SS  tid  text"), a header
// before the first line of each new day, files older than five days pruned.
// Files are opened without following links, mode 0600, regular files only.
#ifndef KELMO_HW_LIB_DAEMON_TRACE_LOG_H
#define KELMO_HW_LIB_DAEMON_TRACE_LOG_H

#include <stdarg.h>

#include <string>

// Writes one line whatever the trace switch says.
void write_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vwrite_trace(const char* format, va_list args);
// Writes one line when tracing is on (dtrace non-zero).
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool tracing_on();

// Removes the method's trace files that are five days or more older than
// today (day of the year, with the turn of the year taken into account).
void remove_old_logs(int today);

// The trace directory under the state root.
std::string trace_directory();

#endif
