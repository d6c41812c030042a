// Sample values of every data type for the value and codec tests: pointer
// types hold several levels of owned elements, null pointers and empty parts.
#ifndef KELMO_TESTS_QUELT_CU_SAMPLE_VALUES_H
#define KELMO_TESTS_QUELT_CU_SAMPLE_VALUES_H

#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "quelt/cu/owned_value.h"
#include "quelt/cu/values.h"

namespace kelmo_test {

// Only the serial varies, so handles made from the same serial are equal field by field and those
// from different serials are not.
inline qz_resource_handle_t sampleHandle(uint64_t serial) {
  return qz_resource_handle_t{1, 0xC0FFEE01u, 0x0102030405060708ull, serial, 1700000000123456ull};
}

// A failed allocation turns into an exception here, which lets the builders below write through
// the pointer without checking it.
inline qz_value_t pointerValue(void* pointer) {
  if (!pointer) throw std::bad_alloc();
  qz_value_t value;
  value.ptr = pointer;
  return value;
}

// An array of the given type whose slots take the values (ownership passes).
inline qz_value_t arrayOf(std::initializer_list<qz_value_t> slots) {
  // Slots are copied bit by bit, so a pointer in a slot now belongs to the array. The same value
  // must not be put into a second container or freed by the caller.
  qz_value_t value = pointerValue(cu_new_array(static_cast<uint32_t>(slots.size())));
  uint32_t i = 0;
  for (const qz_value_t& slot : slots) value.ptr_array->elements[i++] = slot;
  return value;
}

// A structured data of (type, value) elements (ownership passes).
inline qz_value_t sdOf(std::initializer_list<std::pair<qz_data_type_t, qz_value_t>> elements) {
  qz_value_t value = pointerValue(cu_new_sd(static_cast<uint32_t>(elements.size())));
  uint32_t i = 0;
  for (const auto& [type, element] : elements) {
    value.ptr_sd->elements[i].data_type = type;
    // The index moves on only here, after the type has been stored, so that both parts land in the
    // same element.
    value.ptr_sd->elements[i++].value = element;
  }
  return value;
}

inline qz_value_t stringValue(const char* text) {
  return pointerValue(cu_new_string(text));
}

// Takes at most 16 bytes, the size of the buffer. Going through the buffer also gives a valid
// pointer for an empty list.
inline qz_value_t binaryValue(std::initializer_list<unsigned char> bytes) {
  unsigned char buffer[16] = {};
  std::copy(bytes.begin(), bytes.end(), buffer);
  return pointerValue(cu_new_binary(buffer, static_cast<uint32_t>(bytes.size())));
}

inline qz_value_t handleValue(uint64_t serial) {
  qz_resource_handle_t h = sampleHandle(serial);
  return pointerValue(cu_new_handle(&h));
}

// Fills all 64 bits of the slot. scalar(0) also serves as the null pointer for pointer types,
// which is not the same as stringValue(""), an existing but empty string.
inline qz_value_t scalar(uint64_t bits) {
  qz_value_t value;
  value.val_uint64 = bits;
  return value;
}

inline qz_value_t int32Value(int32_t v) {
  // Starting from zero leaves no undefined bytes in the half of the slot that a 32-bit value does
  // not cover.
  qz_value_t value = scalar(0);
  value.val_int32 = v;
  return value;
}

inline qz_value_t float64Value(double v) {
  qz_value_t value;
  value.val_float64 = v;
  return value;
}

inline qz_value_t float32Value(float v) {
  qz_value_t value = scalar(0);
  value.val_float32 = v;
  return value;
}

// Structured data nested three deep, with every kind of element.
inline qz_value_t nestedSd() {
  // The deepest path runs from the outer data through the QZ_SD_PTR element to a further one
  // holding the number 7. Nulls appear as a string, as an array's last slot and as a middle slot,
  // and empty parts as a structure without elements and a binary of length 0. Each call builds a
  // new tree, so results can be owned and released separately.
  return sdOf({
      {QZ_INT32, int32Value(-5)},
      {QZ_CHAR_PTR, stringValue("name")},
      {QZ_SD_PTR,
       sdOf({{QZ_CHAR_PTR_ARRAY, arrayOf({stringValue("a"), stringValue(""), stringValue("c")})},
             {QZ_BINARY_PTR, binaryValue({0, 1, 2, 255})},
             {QZ_RSRC_HANDLE_PTR, handleValue(9)},
             {QZ_SD_PTR, sdOf({{QZ_UINT64, scalar(7)}})}})},
      {QZ_RSRC_HANDLE_PTR_ARRAY, arrayOf({handleValue(1), scalar(0)})},
      {QZ_SD_PTR_ARRAY, arrayOf({sdOf({{QZ_UINT64, scalar(7)}}), scalar(0), sdOf({})})},
      {QZ_FLOAT64, float64Value(2.5)},
      {QZ_NONE, scalar(0)},
      {QZ_CHAR_PTR, scalar(0)},
      {QZ_BINARY_PTR_ARRAY, arrayOf({binaryValue({}), binaryValue({'x', 0, 'y'})})},
  });
}

// A value of the type that holds something at every level it can.
inline quelt_cu::OwnedValue sampleValue(qz_data_type_t type) {
  // Each value is built afresh and wrapped with the type it was built for, which is what tells a
  // reader of the slot whether it holds bits or a pointer.
  switch (type) {
    case QZ_NONE:
      return quelt_cu::OwnedValue(type, scalar(0));
    case QZ_INT32:
      return quelt_cu::OwnedValue(type, int32Value(-123456));
    case QZ_UINT32:
      // The top bit is set, so reading it as a signed number would show.
      return quelt_cu::OwnedValue(type, scalar(0xFEDCBA98u));
    case QZ_INT64:
      return quelt_cu::OwnedValue(type, scalar(static_cast<uint64_t>(-1234567890123LL)));
    case QZ_UINT64:
      return quelt_cu::OwnedValue(type, scalar(0xF0E0D0C0B0A09080ull));
    case QZ_FLOAT32:
      return quelt_cu::OwnedValue(type, float32Value(-0.375f));
    case QZ_FLOAT64:
      return quelt_cu::OwnedValue(type, float64Value(6.02214076e23));
    case QZ_CHAR_PTR:
      return quelt_cu::OwnedValue(type, stringValue("node1.example.com"));
    case QZ_BINARY_PTR:
      // Zero bytes at both ends: code that took the data for a terminated string would see it as
      // empty.
      return quelt_cu::OwnedValue(type, binaryValue({0, 0xff, 0x10, 0}));
    case QZ_RSRC_HANDLE_PTR:
      return quelt_cu::OwnedValue(type, handleValue(42));
    case QZ_SD_PTR:
      return quelt_cu::OwnedValue(type, nestedSd());
    case QZ_INT32_ARRAY:
      return quelt_cu::OwnedValue(type, arrayOf({int32Value(-1), int32Value(0), int32Value(7)}));
    case QZ_UINT32_ARRAY:
      return quelt_cu::OwnedValue(type, arrayOf({scalar(1), scalar(0xFFFFFFFFu)}));
    case QZ_INT64_ARRAY:
      return quelt_cu::OwnedValue(type, arrayOf({scalar(static_cast<uint64_t>(-2LL))}));
    case QZ_UINT64_ARRAY:
      return quelt_cu::OwnedValue(type, arrayOf({scalar(0), scalar(~0ull), scalar(5)}));
    case QZ_FLOAT32_ARRAY:
      return quelt_cu::OwnedValue(type, arrayOf({float32Value(1.5f), float32Value(-2.0f)}));
    case QZ_FLOAT64_ARRAY:
      // Far below what a float can hold, so passing it through one would give 0.
      return quelt_cu::OwnedValue(type, arrayOf({float64Value(1e-300)}));
    case QZ_CHAR_PTR_ARRAY:
      // A null slot between two strings, one of them empty, so that null and empty must be told
      // apart.
      return quelt_cu::OwnedValue(type, arrayOf({stringValue("x"), scalar(0), stringValue("")}));
    case QZ_BINARY_PTR_ARRAY:
      return quelt_cu::OwnedValue(type, arrayOf({binaryValue({1, 2}), binaryValue({})}));
    case QZ_RSRC_HANDLE_PTR_ARRAY:
      return quelt_cu::OwnedValue(type, arrayOf({handleValue(1), handleValue(2)}));
    case QZ_SD_PTR_ARRAY:
      return quelt_cu::OwnedValue(type, arrayOf({nestedSd(), sdOf({})}));
    default:
      // A valid code without a case above ends here, so a new data type needs its own sample
      // before tests can loop over everyType.
      throw std::invalid_argument("no sample of that type");
  }
}

// Every valid data type code.
inline std::vector<qz_data_type_t> everyType() {
  // Walks the codes from 0 up to QZ_DATA_TYPE_COUNT and keeps those that cu_dtc_valid accepts, so
  // gaps in the numbering would be left out.
  std::vector<qz_data_type_t> types;
  for (int code = 0; code < QZ_DATA_TYPE_COUNT; ++code)
    if (cu_dtc_valid(code)) types.push_back(static_cast<qz_data_type_t>(code));
  return types;
}

}  // namespace kelmo_test

#endif
