// Product log: records of catalog messages with their arguments, appended
// to "/var/log/kelmo/<log name>.log" under the state root, one line each:
// "<time> <component> <SEVERITY>(<value>) msg <n> [<file>:<line>] <message>",
// the message formatted from the default text and the arguments by the rules
// of cu_format_message_1 (a text those rules refuse is written as it stands).
// The file has mode 0640 whatever the umask; a record is written whole or not
// at all (a full disk leaves no partial record behind).
//
// Fault injection: while the environment variable KELMO_CLOG_FAIL is set (to
// anything), clog_init fails (EIO) with an error object saying so, so tests
// can exercise the path of a log that does not open.
#ifndef QUELT_CLOG_CLOG_H
#define QUELT_CLOG_CLOG_H

#include <stdarg.h>

#include "quelt/cu/error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clog_log* clog_handle_t;

/* Opens the log, creating the file and its directories. Returns 0 with
 * *handle set, or an errno value with *handle NULL (EINVAL for a NULL handle
 * pointer or a log name that is empty or holds '/'; EIO under
 * KELMO_CLOG_FAIL); then clog_get_error gives the reason, with the path and
 * the system's error text. A successful open clears the thread's failure. */
int clog_init(clog_handle_t* handle, const char* component, const char* log_name,
              const char* catalog, int set);
/* A new copy of the calling thread's last clog failure (NULL when none); the
 * caller releases it. Returns 0. */
int clog_get_error(cu_error_t** err);
/* Closes the log; NULL is allowed. Returns 0. */
int clog_fini(clog_handle_t handle);
/* Appends one record: source position, format code ("%I" information,
 * "%W" warning, "%E" error), a severity value, the message number, its
 * default text and the arguments its conversions name. Returns 0, or non-zero
 * when the record could not be written. */
int clog_rec(clog_handle_t handle, const char* file, int line, const char* format, int value,
             int msg_num, const char* default_text, ...);
int clog_rec_v(clog_handle_t handle, const char* file, int line, const char* format, int value,
               int msg_num, const char* default_text, va_list args);

#ifdef __cplusplus
}
#endif

#endif
