// INTEGER elements: reading small values, trimming unsigned magnitudes, and
// the formatter callbacks that write INTEGER content from a big number or
// from big-endian bytes.
#include <cstring>

#include "cipher/asn1_internal.h"

namespace {

// Writes the content of a non-negative INTEGER whose magnitude is the size
// significant bytes that byte_at(k) gives (k = 0 is the least significant)
// below pos: nothing when it does not fit, but the position it would reach.
template <typename ByteAt>
int write_unsigned(unsigned char* buffer, int pos, int size, ByteAt byte_at) {
  const bool pad = size == 0 || (byte_at(size - 1) & 0x80) != 0;
  const long long start = static_cast<long long>(pos) - size - (pad ? 1 : 0);
  if (start < -0x7FFFFFE1LL) return Vrisk_ERR_BAD_LENGTH;
  if (buffer == nullptr || start < 0) return static_cast<int>(start);
  for (int k = 0; k < size; ++k) buffer[pos - 1 - k] = byte_at(k);
  if (pad) buffer[start] = 0;
  return static_cast<int>(start);
}

}  // namespace

int asn1_ckInt(Vrisk_item_t* item) {
  while (item->len > 0 && item->data[0] == 0) {
    ++item->data;
    --item->len;
  }
  return item->len > 0 ? (item->len + 3) / 4 : 0;
}

int asn1_rdIntChecked(const unsigned char* element, int length, int* value) {
  if (element == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  asn1_header header;
  const unsigned char* end = length >= 0 ? element + length : nullptr;
  if (asn1_readHeader(element, end, asn1_HEADER_MINIMAL, &header) != 0 || header.tag != 0x02 ||
      header.length < 1 || header.length > 4)
    return Vrisk_ERR_TEMPLATE_MISMATCH;
  const unsigned char* content = element + header.headerLength;
  uint32_t bits = (content[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0;
  for (int k = 0; k < header.length; ++k) bits = (bits << 8) | content[k];
  *value = static_cast<int>(bits);
  return 0;
}

int asn1_rdInt(const unsigned char* element, int length) {
  int value = 0;
  const int result = asn1_rdIntChecked(element, length, &value);
  return result < 0 ? result : value;
}

int asn1_encodeInt(unsigned char* buffer, int pos, Vrisk_asn1elem_t* slot) {
  if (slot->len < 0) return Vrisk_ERR_BAD_LENGTH;
  const unsigned char* digits = slot->value;
  // The digits may sit at any alignment inside caller data.
  auto digit_at = [digits](int index) {
    bn_digit digit;
    std::memcpy(&digit, digits + 4 * static_cast<size_t>(index), sizeof digit);
    return digit;
  };
  int count = slot->len;
  while (count > 0 && digit_at(count - 1) == 0) --count;
  int size = 4 * count;
  if (count > 0) {
    for (bn_digit top = digit_at(count - 1); (top >> 24) == 0; top <<= 8) --size;
  }
  return write_unsigned(buffer, pos, size, [&](int k) {
    return static_cast<unsigned char>(digit_at(k / 4) >> (8 * (k % 4)));
  });
}

int asn1_encodeIntFromBytes(unsigned char* buffer, int pos, Vrisk_asn1elem_t* slot) {
  if (slot->len < 0) return Vrisk_ERR_BAD_LENGTH;
  Vrisk_item_t magnitude{slot->value, slot->len};
  asn1_ckInt(&magnitude);
  const unsigned char* bytes = magnitude.data;
  const int size = magnitude.len;
  return write_unsigned(buffer, pos, size, [bytes, size](int k) { return bytes[size - 1 - k]; });
}
