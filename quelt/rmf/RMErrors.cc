/*
 * Turns exceptions and common error ids into cu_error_t objects. An error carried by the exception
 * is preferred, then the out-of-memory message, then a general failure that quotes what().
 */
#include "quelt/rmf/RMErrors.h"

#include <new>

#include "quelt/rm/common_errors.h"

namespace quelt_rmf {

namespace {

constexpr int kCommonFailure = 0x10001;
constexpr int kCommonNoMemory = 0x10002;
// The mapped form of an exception: the common failure with the exception's
// text as an argument (never as a format).
constexpr int kMappedMessageNumber = 99;
constexpr const char* kMappedText =
    "2640-199 The resource manager could not process the request: %1$s\n";

}  // namespace

// Null texts become empty strings, since a std::string cannot be built from a null pointer.
RMOperError::RMOperError(const char* function, int line, const char* file, const char* text,
                         int error_code)
    : quelt_base::CException(text ? text : "", error_code),
      function_(function ? function : ""),
      file_(file ? file : ""),
      line_(line) {}

cu_error_t* RMMapExceptionToError(const std::exception& e) {
  if (const auto* with_error = dynamic_cast<const quelt_base::CErrorException*>(&e)) {
    // A duplicate is returned because the exception and its error end with the catch block. An
    // exception without an error falls through to the general forms.
    if (with_error->getError()) return cu_dup_error_1(with_error->getError());
  }
  cu_error_t* err = nullptr;
  if (dynamic_cast<const std::bad_alloc*>(&e)) {
    RMPkgCommonError(kCommonNoMemory, nullptr, &err);
    return err;
  }
  cu_pkg_error_1(&err, kCommonFailure, nullptr, RM_COMMON_CATALOG, 1, kMappedMessageNumber,
                 kMappedText, e.what());
  return err;
}

// With an id that rm_get_common_error does not know, *err stays null, so a caller cannot take null
// as proof of success.
void RMPkgCommonError(int common_id, const char* function, cu_error_t** err) {
  if (!err) return;
  *err = nullptr;
  const char* catalog = nullptr;
  const char* text = nullptr;
  int32_t set = 0;
  int32_t number = 0;
  if (rm_get_common_error(common_id, &catalog, &set, &number, &text) != 0) return;
  cu_pkg_error_1(err, common_id, function, catalog, set, number, text);
}

}  // namespace quelt_rmf
