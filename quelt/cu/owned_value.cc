/*
 * Builds values that hold a type code together with memory of their own. The factories fill plain
 * numbers in directly and send pointer types through the C allocators, where a null result becomes
 * std::bad_alloc. Copying goes through cu_copy_value, so a copy shares no block with its source.
 */
#include "quelt/cu/owned_value.h"

#include <new>

namespace quelt_cu {

namespace {

// Wraps a freshly allocated pointer value; a null pointer means memory ran out.
OwnedValue ownPointer(qz_data_type_t type, void* pointer) {
  if (!pointer) throw std::bad_alloc();
  qz_value_t value;
  value.ptr = pointer;
  return OwnedValue(type, value);
}

}  // namespace

OwnedValue::OwnedValue(const OwnedValue& other) : type_(other.type_) {
  // Every nonzero result ends in bad_alloc, an invalid type code as well as a failed allocation.
  if (cu_copy_value(other.type_, &other.value_, &value_) != 0) {
    type_ = QZ_NONE;
    throw std::bad_alloc();
  }
}

OwnedValue& OwnedValue::operator=(const OwnedValue& other) {
  if (this != &other) {
    // The copy is complete before this object changes, so a throw here leaves the old value in
    // place.
    OwnedValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

OwnedValue OwnedValue::copyOf(qz_data_type_t type, const qz_value_t& value) {
  qz_value_t copy;
  if (cu_copy_value(type, &value, &copy) != 0) throw std::bad_alloc();
  return OwnedValue(type, copy);
}

OwnedValue OwnedValue::ofInt32(int32_t v) {
  qz_value_t value;
  // Clears all 64 bits first, because the 32-bit store below sets only half of them.
  value.val_uint64 = 0;
  value.val_int32 = v;
  return OwnedValue(QZ_INT32, value);
}

OwnedValue OwnedValue::ofUint32(uint32_t v) {
  qz_value_t value;
  value.val_uint64 = 0;
  value.val_uint32 = v;
  return OwnedValue(QZ_UINT32, value);
}

OwnedValue OwnedValue::ofInt64(int64_t v) {
  qz_value_t value;
  value.val_int64 = v;
  return OwnedValue(QZ_INT64, value);
}

OwnedValue OwnedValue::ofUint64(uint64_t v) {
  qz_value_t value;
  value.val_uint64 = v;
  return OwnedValue(QZ_UINT64, value);
}

OwnedValue OwnedValue::ofString(const std::string& s) {
  // The allocator measures with strlen, so text after an embedded NUL is dropped: "ab\0cd" is
  // stored as "ab".
  return ownPointer(QZ_CHAR_PTR, cu_new_string(s.c_str()));
}

OwnedValue OwnedValue::ofBinary(const void* bytes, uint32_t length) {
  return ownPointer(QZ_BINARY_PTR, cu_new_binary(bytes, length));
}

OwnedValue OwnedValue::ofHandle(const qz_resource_handle_t& h) {
  return ownPointer(QZ_RSRC_HANDLE_PTR, cu_new_handle(&h));
}

OwnedValue OwnedValue::ofStringArray(const std::vector<std::string>& items) {
  OwnedValue result =
      ownPointer(QZ_CHAR_PTR_ARRAY, cu_new_array(static_cast<uint32_t>(items.size())));
  qz_array_t* array = result.value_.ptr_array;
  for (size_t i = 0; i < items.size(); ++i) {
    // Result already owns the array, and slots not yet filled are null, so a throw halfway leaves
    // nothing in it that cannot be freed.
    array->elements[i].ptr_char = cu_new_string(items[i].c_str());
    if (!array->elements[i].ptr_char) throw std::bad_alloc();
  }
  return result;
}

OwnedValue OwnedValue::ofUint64Array(const std::vector<uint64_t>& items) {
  OwnedValue result =
      ownPointer(QZ_UINT64_ARRAY, cu_new_array(static_cast<uint32_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i)
    result.value_.ptr_array->elements[i].val_uint64 = items[i];
  return result;
}

}  // namespace quelt_cu
