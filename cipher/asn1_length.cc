// Element headers and lengths: reading them within a bound, sizing elements,
// and writing definite lengths in front of a position.
#include <climits>
#include <cstddef>

#include "cipher/asn1_internal.h"

namespace {

// Room between p and end, or "unbounded" without an end.
bool has_room(const unsigned char* p, const unsigned char* end, size_t needed) {
  // A null end returns first, so no subtraction involves a null pointer; testing end >= p before
  // the cast stops a negative gap from becoming a huge size_t.
  return end == nullptr || (end >= p && static_cast<size_t>(end - p) >= needed);
}

}  // namespace

// Returns 0, -6 for a header that is cut off or in a form not accepted, or -10 for a value that is
// too long. The scanner passes these on as its own diagnostics. After a failure the header may be
// partly filled.
int asn1_readHeader(const unsigned char* p, const unsigned char* end, int flags,
                    asn1_header* header) {
  const bool minimal = (flags & asn1_HEADER_MINIMAL) != 0;
  if (!has_room(p, end, 2)) return -6;
  // A tag number of 31 announces the multi-byte tag form, which this codec
  // does not read: taking its first byte as the whole tag would misread the
  // rest of the element.
  if ((p[0] & 0x1F) == 0x1F && (flags & asn1_HEADER_ANY_TAG_BYTE) == 0) return -6;
  header->tag = p[0];
  const unsigned first = p[1];
  if (first < 0x80) {
    header->headerLength = 2;
    header->length = static_cast<int>(first);
  } else if (first == 0x80) {
    header->headerLength = 2;
    header->length = asn1_INDEFINITE;
    // Leaves before the bound check below, because the marker is not a byte count; callers must
    // test for asn1_INDEFINITE before doing arithmetic with length.
    return 0;
  } else {
    const int count = static_cast<int>(first & 0x7F);
    if (first == 0xFF || !has_room(p, end, 2 + static_cast<size_t>(count))) return -6;
    const unsigned char* digit = p + 2;
    const unsigned char* digits_end = digit + count;
    // Minimal form refuses 81 05 (05 alone would do) and 82 00 80 (leading zero) but takes 81 80.
    // Without the flag, leading zeros are skipped, so 83 00 01 00 reads as 256.
    if (minimal && (count > 4 || digit[0] == 0 || (count == 1 && digit[0] < 0x80))) return -6;
    while (digit < digits_end && *digit == 0) ++digit;
    if (digits_end - digit > 4) return -6;
    uint32_t value = 0;
    for (; digit < digits_end; ++digit) value = (value << 8) | *digit;
    // Keeps headerLength + length within an int, a sum that asn1_elementSize and the scanner both
    // form.
    if (value > static_cast<uint32_t>(INT_MAX - 2 - count)) return -10;
    header->headerLength = 2 + count;
    header->length = static_cast<int>(value);
  }
  if (end != nullptr &&
      static_cast<size_t>(header->length) > static_cast<size_t>(end - p - header->headerLength))
    return -10;
  return 0;
}

// The cursor moves behind the header only on success. The result may be asn1_INDEFINITE, with the
// cursor then at the first inner element.
int asn1_rdLen(const unsigned char** cursor, const unsigned char* end, int flags) {
  asn1_header header;
  if (asn1_readHeader(*cursor, end, flags, &header) != 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
  *cursor += header.headerLength;
  return header.length;
}

int asn1_elementSize(const unsigned char* element, int length) {
  if (element == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  asn1_header header;
  const unsigned char* end = length >= 0 ? element + length : nullptr;
  if (asn1_readHeader(element, end, 0, &header) != 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
  if (header.length == asn1_INDEFINITE) return Vrisk_ERR_INDEFINITE_LENGTH;
  return header.headerLength + header.length;
}

int Vrisk_asn1_size(const unsigned char* element) {
  return asn1_elementSize(element, -1);
}

// Counts the length octets alone, without the tag: 127 needs 1, 128 needs 2 (81 80), 256 needs 3
// (82 01 00).
int lenbytes(int length) {
  if (length < 128) return 1;
  int bytes = 1;
  for (unsigned rest = static_cast<unsigned>(length); rest != 0; rest >>= 8) ++bytes;
  return bytes;
}

// Works backwards from content that starts at pos, and returns the new start. A length of 300
// writes 2C, 01, 82 and then the tag, so pos drops by 4.
int asn1_prependTag(unsigned char* buffer, int pos, int contentLength, int tag) {
  if (asn1_isErrorCode(pos)) return pos;
  if (contentLength < 0) return Vrisk_ERR_BAD_LENGTH;
  const int octets = lenbytes(contentLength);
  // Tested before the first write and in long long, so a refused header leaves the buffer
  // untouched and the subtraction cannot overflow.
  if (static_cast<long long>(pos) - octets - 1 < -0x7FFFFFE1LL) return Vrisk_ERR_BAD_LENGTH;
  if (octets == 1) {
    asn1_put(buffer, --pos, static_cast<unsigned char>(contentLength));
  } else {
    for (unsigned rest = static_cast<unsigned>(contentLength); rest != 0; rest >>= 8)
      asn1_put(buffer, --pos, static_cast<unsigned char>(rest));
    asn1_put(buffer, --pos, static_cast<unsigned char>(0x80 + octets - 1));
  }
  asn1_put(buffer, --pos, static_cast<unsigned char>(tag));
  return pos;
}
