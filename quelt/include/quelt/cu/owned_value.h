// RAII holder of one typed value that owns what the value points to.
#ifndef QUELT_CU_OWNED_VALUE_H
#define QUELT_CU_OWNED_VALUE_H

#include <string>
#include <utility>
#include <vector>

#include "quelt/cu/values.h"

namespace quelt_cu {

class OwnedValue {
 public:
  OwnedValue() { value_.val_uint64 = 0; }
  // Takes ownership of what value points to.
  OwnedValue(qz_data_type_t type, qz_value_t value) : type_(type), value_(value) {}
  ~OwnedValue() { cu_free_value(type_, &value_); }
  OwnedValue(const OwnedValue& other);
  OwnedValue& operator=(const OwnedValue& other);
  OwnedValue(OwnedValue&& other) noexcept : type_(other.type_), value_(other.value_) {
    other.type_ = QZ_NONE;
    other.value_.val_uint64 = 0;
  }
  OwnedValue& operator=(OwnedValue&& other) noexcept {
    std::swap(type_, other.type_);
    std::swap(value_, other.value_);
    return *this;
  }

  // Deep copy of a value the caller keeps.
  static OwnedValue copyOf(qz_data_type_t type, const qz_value_t& value);
  static OwnedValue ofInt32(int32_t v);
  static OwnedValue ofUint32(uint32_t v);
  static OwnedValue ofInt64(int64_t v);
  static OwnedValue ofUint64(uint64_t v);
  static OwnedValue ofString(const std::string& s);
  static OwnedValue ofBinary(const void* bytes, uint32_t length);
  static OwnedValue ofHandle(const qz_resource_handle_t& h);
  static OwnedValue ofStringArray(const std::vector<std::string>& items);
  static OwnedValue ofUint64Array(const std::vector<uint64_t>& items);

  qz_data_type_t type() const { return type_; }
  const qz_value_t& value() const { return value_; }
  qz_value_t& value() { return value_; }
  // Gives up ownership; the caller frees the returned value.
  qz_value_t release() {
    qz_value_t v = value_;
    type_ = QZ_NONE;
    value_.val_uint64 = 0;
    return v;
  }

 private:
  qz_data_type_t type_ = QZ_NONE;
  qz_value_t value_;
};

}  // namespace quelt_cu

#endif
