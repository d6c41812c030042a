/*
 * Encodes integers, strings and resource handles as byte strings that can be compared byte by
 * byte. equalityKeys splits an array into elements and hands each to scalarEqualityKey, which
 * picks the encoding by data type; integers of either signedness end in integerKey, so their width
 * leaves no trace. Keys carry no type tag, so they are comparable only between values of the same
 * kind. No state is shared between calls.
 */
#include "equality_key.h"

namespace quelt_rmf::registry_detail {

namespace {

bool isIntegerType(qz_data_type_t type) {
  return type == QZ_INT32 || type == QZ_UINT32 || type == QZ_INT64 || type == QZ_UINT64;
}

bool isArray(qz_data_type_t type) {
  return (cu_dtc_flags(type) & CU_DTC_ARRAY) != 0;
}

std::string signedKey(int64_t value) {
  const bool negative = value < 0;
  // Negating through uint64 is defined for INT64_MIN too.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return integerKey(negative, magnitude);
}

// Every field of the handle, a null one reading as the null handle.
std::string handleKey(const qz_resource_handle_t* handle) {
  const qz_resource_handle_t fields = handle ? *handle : qz_resource_handle_t{};
  std::string key;
  // Each field takes exactly nine bytes, so the five run together without separators and cannot be
  // confused with one another.
  for (uint64_t field : {uint64_t{fields.header}, uint64_t{fields.class_id}, fields.node_id,
                         fields.serial, fields.stamp})
    key += integerKey(false, field);
  return key;
}

}  // namespace

bool hasEqualityKeys(qz_data_type_t type) {
  const qz_data_type_t element = isArray(type) ? cu_dtc_element_type(type) : type;
  return isIntegerType(element) || element == QZ_CHAR_PTR || element == QZ_RSRC_HANDLE_PTR;
}

// The key is a sign byte followed by the magnitude, most significant byte first. For 258, key[7]
// is 1 and key[8] is 2; an int32 5 and a uint64 5 get the same nine bytes.
std::string integerKey(bool negative, uint64_t magnitude) {
  std::string key(9, '\0');
  key[0] = negative && magnitude != 0 ? '-' : '+';
  for (int i = 0; i < 8; ++i) key[8 - i] = static_cast<char>((magnitude >> (8 * i)) & 0xff);
  return key;
}

std::optional<std::string> scalarEqualityKey(qz_data_type_t type, const qz_value_t& value) {
  switch (type) {
    case QZ_INT32:
      return signedKey(value.val_int32);
    case QZ_INT64:
      return signedKey(value.val_int64);
    case QZ_UINT32:
      return integerKey(false, value.val_uint32);
    case QZ_UINT64:
      return integerKey(false, value.val_uint64);
    case QZ_CHAR_PTR:
      return std::string(value.ptr_char ? value.ptr_char : "");
    case QZ_RSRC_HANDLE_PTR:
      return handleKey(value.ptr_rsrc_handle);
    default:
      return std::nullopt;
  }
}

std::vector<std::string> equalityKeys(qz_data_type_t type, const qz_value_t& value) {
  std::vector<std::string> keys;
  if (!isArray(type)) {
    if (auto key = scalarEqualityKey(type, value)) keys.push_back(std::move(*key));
    return keys;
  }
  const qz_data_type_t element = cu_dtc_element_type(type);
  // A null array yields no keys, just as an empty one does.
  if (const qz_array_t* array = value.ptr_array) {
    keys.reserve(array->element_count);
    for (uint32_t i = 0; i < array->element_count; ++i)
      if (auto key = scalarEqualityKey(element, array->elements[i]))
        keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace quelt_rmf::registry_detail
