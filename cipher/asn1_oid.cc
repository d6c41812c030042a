// OBJECT IDENTIFIERs: the 32-bit key the library recognises them by, exact
// comparison, and the formatter callback that encodes dotted decimal text.
#include <cstring>

#include "cipher/asn1_internal.h"

namespace {

constexpr long long kLowestPosition = -0x7FFFFFE1LL;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the decimal arc text[begin, end) into *value; false when it is empty,
// holds a non-digit or exceeds 64 bits.
bool read_arc(const char* text, size_t begin, size_t end, uint64_t* value) {
  if (begin == end) return false;
  uint64_t result = 0;
  for (size_t i = begin; i < end; ++i) {
    if (!is_digit(text[i])) return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Writes one subidentifier in base 128 below pos.
int write_subidentifier(unsigned char* buffer, int pos, uint64_t value) {
  unsigned char continuation = 0;
  do {
    if (static_cast<long long>(pos) - 1 < kLowestPosition) return Vrisk_ERR_BAD_LENGTH;
    asn1_put(buffer, --pos, static_cast<unsigned char>((value & 0x7F) | continuation));
    continuation = 0x80;
    value >>= 7;
  } while (value != 0);
  return pos;
}

}  // namespace

uint32_t asn1_oidcrc(const unsigned char* content, int length) {
  uint32_t hash = 0;
  for (int i = 0; i < length; ++i) hash = content[i] + 61u * hash + (hash >> 16);
  return hash;
}

int asn1_oidEquals(const unsigned char* content, int length, const unsigned char* expected,
                   int expectedLength, uint32_t expectedHash) {
  if (content == nullptr || length != expectedLength) return 0;
  if (expectedHash != 0 && asn1_oidcrc(content, length) != expectedHash) return 0;
  return std::memcmp(content, expected, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

int asn1_cmp(const Vrisk_asn1elem_t* slot, const unsigned char* element) {
  if (slot->tag != element[0]) return 0;
  const int length = element[1];
  if (length >= 0x80 || slot->len != length) return -1;
  if (length > 0 && (slot->value == nullptr ||
                     std::memcmp(slot->value, element + 2, static_cast<size_t>(length)) != 0))
    return -1;
  return 1;
}

int Vrisk_asn1_encodeOID(unsigned char* buffer, int pos, Vrisk_asn1elem_t* slot) {
  const char* text = reinterpret_cast<const char*>(slot->value);
  if (text == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  const size_t length = std::strlen(text);

  // Check the whole text first, so nothing is written for an invalid OID.
  uint64_t first = 0;
  uint64_t second = 0;
  size_t arcs = 0;
  for (size_t begin = 0;; ++arcs) {
    size_t end = begin;
    while (end < length && text[end] != '.') ++end;
    uint64_t value = 0;
    if (!read_arc(text, begin, end, &value)) return Vrisk_ERR_BAD_ARGUMENT;
    if (arcs == 0) first = value;
    if (arcs == 1) second = value;
    if (end == length) break;
    begin = end + 1;
  }
  ++arcs;
  if (arcs < 2 || first > 2 || (first < 2 && second >= 40) ||
      (first == 2 && second > UINT64_MAX - 80))
    return Vrisk_ERR_BAD_ARGUMENT;

  // Arcs after the second, last first, then the combined first subidentifier.
  size_t end = length;
  for (size_t arc = arcs; arc > 2; --arc) {
    size_t begin = end;
    while (text[begin - 1] != '.') --begin;
    uint64_t value = 0;
    read_arc(text, begin, end, &value);
    pos = write_subidentifier(buffer, pos, value);
    if (asn1_isErrorCode(pos)) return pos;
    end = begin - 1;
  }
  return write_subidentifier(buffer, pos, 40 * first + second);
}
