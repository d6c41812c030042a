/*
 * Implements the C value type: a table describes each type code, allocators build blocks, and
 * copy, free and compare walk them recursively. The walkers take their decisions from the table's
 * flags and element types, so the type passed with a value must be the one it was built with.
 * Blocks come from malloc or calloc and start out zeroed or fully written, which lets
 * cu_free_value release a half-filled one. The rest converts resource handles to and from text and
 * hashes class names.
 */
#include "quelt/cu/values.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

namespace {

constexpr uint32_t kScalar = CU_DTC_VALID | CU_DTC_NUMERIC;
constexpr uint32_t kPointer = CU_DTC_VALID | CU_DTC_POINTER;
constexpr uint32_t kArray = CU_DTC_VALID | CU_DTC_POINTER | CU_DTC_ARRAY;

// Bytes of an array or structured-data block of count slots; the block is
// never smaller than its declared struct.
template <typename Block, typename Slot>
size_t blockSize(uint32_t count) {
  // For a count of 0 this is only the offset of the slots, and the line below raises it to the
  // full struct size.
  size_t size = offsetof(Block, elements) + sizeof(Slot) * static_cast<size_t>(count);
  return size < sizeof(Block) ? sizeof(Block) : size;
}

bool isPointerType(qz_data_type_t type) {
  return (cu_dtc_flags(type) & CU_DTC_POINTER) != 0;
}

bool floatEqual(double a, double b) {
  // Treating NaN as equal to NaN lets a value that holds one compare equal to its own copy. 0.0
  // and -0.0 are equal too.
  return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

extern "C" {

// Indexed by type code, so the rows must stay in the order of the enum. Rows with flags 0 are
// codes that count as invalid. None is valid, but neither numeric nor a pointer.
const cu_dtc_entry_t cu_dtc_table_1[QZ_DATA_TYPE_COUNT] = {
    {"Unknown", 0, QZ_UNKNOWN},
    {"None", CU_DTC_VALID, QZ_NONE},
    {"Int32", kScalar, QZ_INT32},
    {"UInt32", kScalar, QZ_UINT32},
    {"Int64", kScalar, QZ_INT64},
    {"UInt64", kScalar, QZ_UINT64},
    {"Float32", kScalar, QZ_FLOAT32},
    {"Float64", kScalar, QZ_FLOAT64},
    {"CharPtr", kPointer, QZ_CHAR_PTR},
    {"BinaryPtr", kPointer, QZ_BINARY_PTR},
    {"RsrcHandlePtr", kPointer, QZ_RSRC_HANDLE_PTR},
    {"SDPtr", kPointer, QZ_SD_PTR},
    {"Unused", 0, QZ_UNKNOWN},
    {"Int32Array", kArray, QZ_INT32},
    {"UInt32Array", kArray, QZ_UINT32},
    {"Int64Array", kArray, QZ_INT64},
    {"UInt64Array", kArray, QZ_UINT64},
    {"Float32Array", kArray, QZ_FLOAT32},
    {"Float64Array", kArray, QZ_FLOAT64},
    {"CharPtrArray", kArray, QZ_CHAR_PTR},
    {"BinaryPtrArray", kArray, QZ_BINARY_PTR},
    {"RsrcHandlePtrArray", kArray, QZ_RSRC_HANDLE_PTR},
    {"SDPtrArray", kArray, QZ_SD_PTR},
};

int cu_dtc_valid(int data_type) {
  return (cu_dtc_flags(data_type) & CU_DTC_VALID) ? 1 : 0;
}

uint32_t cu_dtc_flags(int data_type) {
  // Out-of-range codes get no flags and so fail every flag test, which is why the other functions
  // can pass in any integer without a range check.
  if (data_type < 0 || data_type >= QZ_DATA_TYPE_COUNT) return 0;
  return cu_dtc_table_1[data_type].flags;
}

qz_data_type_t cu_dtc_element_type(int data_type) {
  // The table lists a non-array type as its own element type, so the flag has to be tested before
  // that column is used.
  if (!(cu_dtc_flags(data_type) & CU_DTC_ARRAY)) return QZ_UNKNOWN;
  return cu_dtc_table_1[data_type].element_type;
}

qz_data_type_t cu_dtc_array_type(int element_type) {
  if (element_type < QZ_INT32 || element_type > QZ_SD_PTR) return QZ_UNKNOWN;
  // Element types and array types stand in the same order, so one fixed distance links them. In
  // the table Int32 is row 2 and Int32Array row 13; UInt64 in row 5 thus leads to row 16,
  // UInt64Array.
  return static_cast<qz_data_type_t>(element_type + (QZ_INT32_ARRAY - QZ_INT32));
}

char* cu_new_string(const char* text) {
  // Null text becomes an empty string, so a null result can only mean that memory ran out.
  if (!text) text = "";
  size_t length = strlen(text);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy) memcpy(copy, text, length + 1);
  return copy;
}

qz_binary_t* cu_new_binary(const void* bytes, uint32_t length) {
  size_t size = offsetof(qz_binary_t, data) + static_cast<size_t>(length);
  if (size < sizeof(qz_binary_t)) size = sizeof(qz_binary_t);
  auto* binary = static_cast<qz_binary_t*>(calloc(1, size));
  if (!binary) return nullptr;
  binary->length = length;
  // Without source bytes the block keeps its length and stays zero-filled, ready for the caller to
  // write into.
  if (bytes && length) memcpy(binary->data, bytes, length);
  return binary;
}

qz_resource_handle_t* cu_new_handle(const qz_resource_handle_t* source) {
  auto* handle = static_cast<qz_resource_handle_t*>(calloc(1, sizeof(qz_resource_handle_t)));
  // Without a source the handle stays all zero, which cu_handle_is_null reports as null.
  if (handle && source) *handle = *source;
  return handle;
}

qz_array_t* cu_new_array(uint32_t count) {
  // Zeroed slots mean that pointer elements start as null, so the array can be freed before all of
  // them are filled.
  auto* array = static_cast<qz_array_t*>(calloc(1, blockSize<qz_array_t, qz_value_t>(count)));
  if (array) array->element_count = count;
  return array;
}

qz_structured_data_t* cu_new_sd(uint32_t count) {
  auto* sd = static_cast<qz_structured_data_t*>(
      calloc(1, blockSize<qz_structured_data_t, qz_sd_element_t>(count)));
  if (!sd) return nullptr;
  sd->element_count = count;
  // calloc leaves type code 0, which is not valid and would make cu_copy_value fail; None marks an
  // empty element that can be copied.
  for (uint32_t i = 0; i < count; ++i) sd->elements[i].data_type = QZ_NONE;
  return sd;
}

// Makes a deep copy and returns 0, or returns 1 with *out zeroed when the type is invalid, in is
// null or memory runs out. The caller owns the result and frees it with cu_free_value under the
// same type.
int cu_copy_value(qz_data_type_t type, const qz_value_t* in, qz_value_t* out) {
  if (!out) return 1;
  qz_value_t result;
  result.val_uint64 = 0;
  if (!cu_dtc_valid(type) || !in) {
    *out = result;
    return 1;
  }
  // A null pointer is a valid value and copies as null with success. Handling it here leaves null
  // at the end of the function with one meaning, a failed copy.
  if (!isPointerType(type) || in->ptr == nullptr) {
    *out = *in;
    return 0;
  }
  // in may alias out: *out is written only at the end.
  switch (type) {
    case QZ_CHAR_PTR:
      result.ptr_char = cu_new_string(in->ptr_char);
      break;
    case QZ_BINARY_PTR:
      result.ptr_binary = cu_new_binary(in->ptr_binary->data, in->ptr_binary->length);
      break;
    case QZ_RSRC_HANDLE_PTR:
      result.ptr_rsrc_handle = cu_new_handle(in->ptr_rsrc_handle);
      break;
    case QZ_SD_PTR: {
      const qz_structured_data_t* source = in->ptr_sd;
      qz_structured_data_t* copy = cu_new_sd(source->element_count);
      if (!copy) break;
      result.ptr_sd = copy;
      for (uint32_t i = 0; i < source->element_count; ++i) {
        const qz_sd_element_t& element = source->elements[i];
        // On failure the nested call has zeroed this slot and its type is still None, so freeing
        // the partial copy releases just the elements finished before it. That free also resets
        // result to null, which becomes the return value 1.
        if (cu_copy_value(element.data_type, &element.value, &copy->elements[i].value) != 0) {
          cu_free_value(QZ_SD_PTR, &result);
          break;
        }
        // Set only after the value is in place, so a type never describes a slot that was not
        // copied.
        copy->elements[i].data_type = element.data_type;
      }
      break;
    }
    default: {  // arrays
      const qz_array_t* source = in->ptr_array;
      qz_array_t* copy = cu_new_array(source->element_count);
      if (!copy) break;
      result.ptr_array = copy;
      qz_data_type_t element_type = cu_dtc_element_type(type);
      for (uint32_t i = 0; i < source->element_count; ++i) {
        if (cu_copy_value(element_type, &source->elements[i], &copy->elements[i]) != 0) {
          cu_free_value(type, &result);
          break;
        }
      }
      break;
    }
  }
  *out = result;
  // Only non-null pointer values get this far, so a null result means that an allocation or a
  // nested copy failed.
  return result.ptr == nullptr ? 1 : 0;
}

void cu_free_value(qz_data_type_t type, qz_value_t* value) {
  if (!value) return;
  if (isPointerType(type) && value->ptr) {
    if (type == QZ_SD_PTR) {
      qz_structured_data_t* sd = value->ptr_sd;
      // The elements live inside the block, so what they point to must be released before the
      // block itself.
      for (uint32_t i = 0; i < sd->element_count; ++i)
        cu_free_value(sd->elements[i].data_type, &sd->elements[i].value);
    } else if (cu_dtc_flags(type) & CU_DTC_ARRAY) {
      qz_data_type_t element_type = cu_dtc_element_type(type);
      qz_array_t* array = value->ptr_array;
      // Numbers own no memory, so arrays of them skip the walk and are released as one block.
      if (isPointerType(element_type)) {
        for (uint32_t i = 0; i < array->element_count; ++i)
          cu_free_value(element_type, &array->elements[i]);
      }
    }
    free(value->ptr);
  }
  // Leaves a null pointer behind, so freeing the same variable again releases nothing. Other
  // copies of the pointer are not reset.
  value->val_uint64 = 0;
}

int cu_value_equal(qz_data_type_t type, const qz_value_t* a, const qz_value_t* b) {
  // Two null arguments are equal; one null and one value are not.
  if (!a || !b) return a == b;
  switch (type) {
    case QZ_NONE:
      return 1;
    case QZ_INT32:
    case QZ_UINT32:
      // Compares 32 bits only, so whatever the other half of the value holds has no effect.
      return a->val_uint32 == b->val_uint32;
    case QZ_INT64:
    case QZ_UINT64:
      return a->val_uint64 == b->val_uint64;
    case QZ_FLOAT32:
      return floatEqual(a->val_float32, b->val_float32);
    case QZ_FLOAT64:
      return floatEqual(a->val_float64, b->val_float64);
    default:
      break;
  }
  // Values of an invalid type are never equal, even with the same bits.
  if (!isPointerType(type)) return 0;
  if (!a->ptr || !b->ptr) return a->ptr == b->ptr;
  switch (type) {
    case QZ_CHAR_PTR:
      return strcmp(a->ptr_char, b->ptr_char) == 0;
    case QZ_BINARY_PTR:
      // The lengths are compared first, so memcmp reads no further than either block reaches.
      return a->ptr_binary->length == b->ptr_binary->length &&
             memcmp(a->ptr_binary->data, b->ptr_binary->data, a->ptr_binary->length) == 0;
    case QZ_RSRC_HANDLE_PTR:
      return cu_handle_equal(a->ptr_rsrc_handle, b->ptr_rsrc_handle);
    case QZ_SD_PTR: {
      const qz_structured_data_t* x = a->ptr_sd;
      const qz_structured_data_t* y = b->ptr_sd;
      if (x->element_count != y->element_count) return 0;
      for (uint32_t i = 0; i < x->element_count; ++i) {
        // The types must match before the values are compared, because the one type passed on is
        // used to read both sides.
        if (x->elements[i].data_type != y->elements[i].data_type) return 0;
        if (!cu_value_equal(x->elements[i].data_type, &x->elements[i].value, &y->elements[i].value))
          return 0;
      }
      return 1;
    }
    default: {
      const qz_array_t* x = a->ptr_array;
      const qz_array_t* y = b->ptr_array;
      if (x->element_count != y->element_count) return 0;
      qz_data_type_t element_type = cu_dtc_element_type(type);
      for (uint32_t i = 0; i < x->element_count; ++i) {
        if (!cu_value_equal(element_type, &x->elements[i], &y->elements[i])) return 0;
      }
      return 1;
    }
  }
}

int cu_handle_equal(const qz_resource_handle_t* a, const qz_resource_handle_t* b) {
  if (!a || !b) return a == b;
  return a->header == b->header && a->class_id == b->class_id && a->node_id == b->node_id &&
         a->serial == b->serial && a->stamp == b->stamp;
}

namespace {
const qz_resource_handle_t kInvalidHandle{};
}  // namespace

const qz_resource_handle_t* const cu_ptr_invld_rsrc_hndl_1 = &kInvalidHandle;

int cu_handle_is_null(const qz_resource_handle_t* h) {
  // The header alone decides: a handle with header 0 is null whatever its other fields hold.
  return !h || h->header == 0;
}

void cu_handle_to_text(const qz_resource_handle_t* h, char* buffer) {
  qz_resource_handle_t null_handle{};
  if (!h) h = &null_handle;
  // The buffer must have room for CU_HANDLE_TEXT_SIZE bytes. Zero padding makes every text equally
  // long: two fields of 10 characters, three of 18 and four blanks, 78 in all before the
  // terminator.
  snprintf(buffer, CU_HANDLE_TEXT_SIZE,
           "0x%08" PRIX32 " 0x%08" PRIX32 " 0x%016" PRIX64 " 0x%016" PRIX64 " 0x%016" PRIX64,
           h->header, h->class_id, h->node_id, h->serial, h->stamp);
}

}  // extern "C"

namespace {

// Reads "0x" and 1 to max_digits hex digits from *text, then one blank unless
// last; advances *text.
bool readHexField(const char** text, int max_digits, bool last, uint64_t* out) {
  // Works on a local pointer, so *text and *out keep their values when the field is refused.
  const char* p = *text;
  if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return false;
  p += 2;
  uint64_t value = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    int digit;
    if (*p >= '0' && *p <= '9')
      digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      digit = *p - 'A' + 10;
    else
      break;
    // Leading zeros count towards the limit, so nine digits are refused in an 8-digit field. At
    // most 16 digits are shifted in, which fills the 64 bits without losing any.
    if (digits == max_digits) return false;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  if (digits == 0) return false;
  // Exactly one blank may separate fields, and nothing may follow the last one, not even a blank.
  if (last ? *p != '\0' : *p != ' ') return false;
  *text = last ? p : p + 1;
  *out = value;
  return true;
}

}  // namespace

extern "C" int cu_handle_from_text(const char* text, qz_resource_handle_t* h) {
  if (!text || !h) return 1;
  // All five fields are parsed before h is written, so bad text leaves the handle as it was. Short
  // and lowercase fields are accepted: "0x1 0x2 0x3 0x4 0x5" gives header 1, class id 2, node 3,
  // serial 4 and stamp 5.
  uint64_t fields[5];
  const int digits[5] = {8, 8, 16, 16, 16};
  for (int i = 0; i < 5; ++i) {
    if (!readHexField(&text, digits[i], i == 4, &fields[i])) return 1;
  }
  h->header = static_cast<uint32_t>(fields[0]);
  h->class_id = static_cast<uint32_t>(fields[1]);
  h->node_id = fields[2];
  h->serial = fields[3];
  h->stamp = fields[4];
  return 0;
}

extern "C" uint32_t cu_class_id_1(const char* class_name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  // A null name hashes like an empty one and returns the starting value 2166136261.
  for (const char* c = class_name ? class_name : ""; *c; ++c) {
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed, so a name has
    // the same hash on every platform. The multiplication wraps at 32 bits by design of the hash:
    // "a" gives 0xE40C292C.
    hash ^= static_cast<unsigned char>(*c);
    hash *= 16777619u;
  }
  return hash;
}
