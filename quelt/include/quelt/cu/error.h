// Platform error objects: an error id, an FFDC identifier, the catalog, set
// and message number with its default text, and typed positional arguments.
//
// A message text uses printf conversions, positional ("%1$s", "%2$d") or in
// order ("%s"); the conversions tell how the variable arguments are read.
// Conversions: d i u o x X c s p f F e E g G a A with flags, width, precision
// and the lengths h hh l ll z j t (L for floating point); "%%" is a percent
// sign. A text whose arguments cannot be read safely is refused: one mixing
// positional and sequential conversions, one with a positional gap ("%1$s
// %3$s") or one position read as two types, '*' widths, "%n", wide
// characters, or a width, precision or position beyond the stand-in's bounds.
// The functions taking a va_list read a copy of it; the caller's list is left
// where it was.
// Each thread has a last error, set by platform calls that fail.
#ifndef QUELT_CU_ERROR_H
#define QUELT_CU_ERROR_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cu_error cu_error_t; /* opaque */

/* Kinds of an error argument. */
typedef enum cu_arg_kind {
  CU_ARG_INT = 1,    /* d, i, c (int) */
  CU_ARG_UINT = 2,   /* u, x, X, o (unsigned int) */
  CU_ARG_LONG = 3,   /* ld, lld, li, lli (long long) */
  CU_ARG_ULONG = 4,  /* lu, llu, lx, llx (unsigned long long) */
  CU_ARG_DOUBLE = 5, /* f, e, g */
  CU_ARG_STRING = 6, /* s (NULL becomes "(null)") */
  CU_ARG_POINTER = 7 /* p */
} cu_arg_kind_t;

/* Builds a new error object from the catalog identity, default text and the
 * arguments that its conversions name. Returns 0 with *err set, or non-zero
 * (and *err NULL) when the text is NULL or refused, or memory runs out. */
int cu_vpkg_error_1(cu_error_t** err, int32_t error_id, const char* ffdc_id, const char* catalog,
                    int32_t set, int32_t msg_num, const char* default_text, va_list args);
int cu_pkg_error_1(cu_error_t** err, int32_t error_id, const char* ffdc_id, const char* catalog,
                   int32_t set, int32_t msg_num, const char* default_text, ...);

/* Rebuilds an error object from its fields and its arguments in text form,
 * as cu_error_arg_kind and cu_error_arg_text give them (for an error that
 * crossed a process border). The kinds must be those the default text's
 * conversions read, one per argument; numbers are read back from their
 * decimal text (a pointer from its "%p" text). Returns a new error the caller
 * releases, or NULL when the text is NULL or refused, the kinds or a number
 * text do not fit, or memory runs out. */
cu_error_t* cu_make_error_1(int32_t error_id, const char* ffdc, const char* catalog, int32_t set,
                            int32_t msg_num, const char* default_text, const cu_arg_kind_t* kinds,
                            const char* const* arg_texts, int count);

/* Sets the calling thread's last error to a new error built as above; returns
 * 0, or non-zero (the last error unchanged) when it cannot be built. */
int cu_set_error_1(int32_t error_id, const char* ffdc_id, const char* catalog, int32_t set,
                   int32_t msg_num, const char* default_text, ...);
/* Sets the last error to a copy of an existing error (NULL clears it). */
void cu_set_error_obj_1(const cu_error_t* err);
/* Gives a new copy of the calling thread's last error (NULL when none is
 * set); the caller releases it. Returns 0. */
int cu_get_error_1(cu_error_t** err);
/* Puts an error object back as the calling thread's last error, taking it
 * over (as cu_get_error_1 gave it); NULL clears the last error. */
void cu_pset_error_1(cu_error_t* err);
/* Clears the calling thread's last error. */
void cu_clear_error_1(void);

/* Fields of an error object. */
int32_t cu_error_id(const cu_error_t* err);
const char* cu_error_ffdc_id(const cu_error_t* err);
const char* cu_error_catalog(const cu_error_t* err);
int32_t cu_error_set(const cu_error_t* err);
int32_t cu_error_msg_num(const cu_error_t* err);
const char* cu_error_default_text(const cu_error_t* err);
int cu_error_arg_count(const cu_error_t* err);
cu_arg_kind_t cu_error_arg_kind(const cu_error_t* err, int index);
/* The argument as text (numbers in decimal); NULL for an index out of range. */
const char* cu_error_arg_text(const cu_error_t* err, int index);

/* Formats the error's message: the default text with its arguments. Returns 0
 * with a new text in *msg that the caller releases with cu_rel_errmsg_1, or
 * non-zero with *msg NULL when there is no error or no text. */
int cu_get_errmsg_1(const cu_error_t* err, char** msg);
void cu_rel_errmsg_1(char* msg);

/* Copy and release. */
cu_error_t* cu_dup_error_1(const cu_error_t* err);
void cu_rel_error_1(cu_error_t* err);

/* Formats a message text with the arguments of an error, so a caller can
 * format a catalog text of its own with the same rules. Returns a malloc'd
 * text, or NULL when the text is NULL or refused, or memory runs out. */
char* cu_format_message_1(const char* text, va_list args);

#ifdef __cplusplus
}

#include <memory>
#include <string>

namespace quelt_cu {
struct ErrorRelease {
  void operator()(cu_error_t* err) const { cu_rel_error_1(err); }
};
// Owning pointer for an error object.
using ErrorPtr = std::unique_ptr<cu_error_t, ErrorRelease>;
// The error's formatted message (cu_get_errmsg_1); "" when there is none.
std::string errorMessage(const cu_error_t* err);
}  // namespace quelt_cu
#endif

#endif
