// Framework exceptions and the mapping of exceptions and common error ids to
// error objects.
#ifndef QUELT_RMF_RMERRORS_H
#define QUELT_RMF_RMERRORS_H

#include <exception>
#include <string>

#include "quelt/base/exceptions.h"
#include "quelt/cu/error.h"

namespace quelt_rmf {

// An operation of the framework or of a control point failed.
class RMOperError : public quelt_base::CException {
 public:
  RMOperError(const char* function, int line, const char* file, const char* text, int error_code);
  const std::string& function() const { return function_; }
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string function_;
  std::string file_;
  int line_;
};

// The trace facility could not be set up.
class RMNoTrace : public quelt_base::CException {
 public:
  RMNoTrace() : quelt_base::CException("trace component could not be created", 0) {}
};

// A new error object describing the exception (the caller releases it): the
// carried error of a CErrorException, the common error 0x10002 for an
// allocation failure, otherwise the common error 0x10001 with the exception's
// text appended.
cu_error_t* RMMapExceptionToError(const std::exception& e);

// Builds the common error of that id into *err (nullptr for an unknown id).
// The function name, when given, is recorded as the error's FFDC identifier.
void RMPkgCommonError(int common_id, const char* function, cu_error_t** err);

}  // namespace quelt_rmf

#endif
