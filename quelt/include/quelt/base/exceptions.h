// Platform exceptions.
#ifndef QUELT_BASE_EXCEPTIONS_H
#define QUELT_BASE_EXCEPTIONS_H

#include <stdexcept>
#include <string>

#include "quelt/cu/error.h"

namespace quelt_base {

// A platform failure with an error code.
class CException : public std::runtime_error {
 public:
  CException(const std::string& text, int error_code)
      : std::runtime_error(text), error_code_(error_code) {}
  int getErrorCode() const { return error_code_; }

 private:
  int error_code_;
};

// A platform failure that carries an error object (a copy it owns).
class CErrorException : public CException {
 public:
  CErrorException(const std::string& text, int error_code, const cu_error_t* err)
      : CException(text, error_code), error_(err ? cu_dup_error_1(err) : nullptr) {}
  CErrorException(const CErrorException& other)
      : CException(other), error_(other.error_ ? cu_dup_error_1(other.error_.get()) : nullptr) {}
  CErrorException& operator=(const CErrorException&) = delete;
  // The error object, or nullptr.
  const cu_error_t* getError() const { return error_.get(); }

 private:
  quelt_cu::ErrorPtr error_;
};

// Memory ran out.
class CNoMemory : public CException {
 public:
  CNoMemory() : CException("out of memory", 12) {}
};

}  // namespace quelt_base

#endif
