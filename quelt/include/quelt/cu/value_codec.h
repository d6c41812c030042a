// Byte encoding of typed values, shared by the registry (array, binary,
// handle and structured-data columns) and the process link. The encoding is
// self-describing and little-endian; decoding checks every length against the
// input and never reads outside it.
#ifndef QUELT_CU_VALUE_CODEC_H
#define QUELT_CU_VALUE_CODEC_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quelt/cu/values.h"

namespace quelt_cu {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the encoding of a value of the given type to out.
void encodeValue(qz_data_type_t type, const qz_value_t& value, std::string& out);
// Encodes one value into a new string.
std::string encodeValue(qz_data_type_t type, const qz_value_t& value);
// Decodes a value of the given type from the front of input and advances it.
// The decoded value is newly allocated (free with cu_free_value).
// Throws DecodeError on malformed or truncated input.
qz_value_t decodeValue(qz_data_type_t type, std::string_view& input);
// Decodes a whole string holding exactly one value.
qz_value_t decodeValue(qz_data_type_t type, const std::string& bytes);

}  // namespace quelt_cu

#endif
