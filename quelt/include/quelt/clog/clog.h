// Product log: records of catalog messages with their arguments, appended
// to "/var/log/kelmo/<log name>.log" under the state root, one line each.
#ifndef QUELT_CLOG_CLOG_H
#define QUELT_CLOG_CLOG_H

#include <stdarg.h>

#include "quelt/cu/error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clog_log* clog_handle_t;

/* Opens the log. Returns 0 with *handle set, or non-zero with *handle NULL;
 * then clog_get_error gives the reason. */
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
