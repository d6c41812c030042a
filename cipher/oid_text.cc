// OBJECT IDENTIFIER content as dotted decimal text.
#include "cipher/asn1_internal.h"
#include "cipher/text_internal.h"

namespace {

void append_decimal(text_cursor* out, uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) append_byte(out, digits[--count]);
}

}  // namespace

namespace {

// Appends the arcs; false (after a partial append) for malformed content.
bool decode_arcs(const unsigned char* content, int length, text_cursor* out) {
  if (content == nullptr || length <= 0 || (content[length - 1] & 0x80) != 0) return false;
  bool first = true;
  bool fresh = true;  // at the first byte of a subidentifier
  uint64_t value = 0;
  for (int i = 0; i < length; ++i) {
    if (fresh && content[i] == 0x80) return false;  // padded subidentifier
    if (value > (UINT64_MAX >> 7)) return false;
    value = (value << 7) | (content[i] & 0x7F);
    fresh = (content[i] & 0x80) == 0;
    if (!fresh) continue;
    if (first) {
      // The first subidentifier holds 40 X + Y; only X = 2 allows Y of 40 or
      // more, so every value from 80 up belongs to arc 2.
      const uint64_t arc = value < 40 ? 0 : value < 80 ? 1 : 2;
      append_decimal(out, arc);
      append_byte(out, '.');
      append_decimal(out, value - 40 * arc);
      first = false;
    } else {
      append_byte(out, '.');
      append_decimal(out, value);
    }
    value = 0;
  }
  return true;
}

}  // namespace

int asn1_oid2text(const unsigned char* content, int length, text_cursor* out) {
  text_cursor measure{nullptr, 0, 0};
  if (!decode_arcs(content, length, &measure)) return Vrisk_ERR_TEMPLATE_MISMATCH;
  decode_arcs(content, length, out);
  return measure.position;
}

int asn1_oid2str(const unsigned char* element, char* buffer, int capacity, int length) {
  if (element == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  asn1_header header;
  const unsigned char* end = length >= 0 ? element + length : nullptr;
  if (asn1_readHeader(element, end, 0, &header) != 0 || header.tag != 0x06 ||
      header.length == asn1_INDEFINITE)
    return Vrisk_ERR_TEMPLATE_MISMATCH;
  text_cursor out{buffer, 0, buffer != nullptr && capacity > 0 ? capacity : 0};
  const int written = asn1_oid2text(element + header.headerLength, header.length, &out);
  if (written < 0) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    return written;
  }
  append_nul(&out);
  return written;
}
