// Conversion between digit vectors and big-endian byte strings.
#include <cstring>

#include "cipher/vrisk.h"

namespace {

// Index 0 is the least significant byte; index 5 is bits 8 to 15 of digit 1.
unsigned char byte_at(const bn_digit* a, int index) {
  return static_cast<unsigned char>(a[index / 4] >> (8 * (index % 4)));
}

}  // namespace

// A positive len writes exactly len bytes at out, zero-padded in front, or returns null if the
// value does not fit. A len of 0 writes the bytes before out and returns their start.
unsigned char* bn_writeData(unsigned char* out, int len, const bn_digit* a, int n) {
  const int size = bn_byteLen(a, n);
  if (len > 0) {
    if (size > len) return nullptr;
    std::memset(out, 0, static_cast<size_t>(len - size));
    for (int i = 0; i < size; ++i) out[len - 1 - i] = byte_at(a, i);
    return out;
  }
  if (len < 0) return nullptr;
  // Backwards: the content of a non-negative DER INTEGER ending at out.
  unsigned char* start = out;
  for (int i = 0; i < size; ++i) *--start = byte_at(a, i);
  // A set top bit would read as negative, so 0x80 becomes 00 80; zero becomes a single 00.
  if (size == 0 || (*start & 0x80) != 0) *--start = 0;
  return start;
}

int bn_readData(bn_digit* a, int n, const unsigned char* bytes, int len) {
  int first = 0;
  while (first < len && bytes[first] == 0) ++first;
  const int significant = len > first ? len - first : 0;
  const int digits = (significant + 3) / 4;
  if (digits > n) return -1;
  // Needed because the bytes are ORed in below.
  bn_clear(a, n);
  for (int i = 0; i < significant; ++i) {
    a[i / 4] |= static_cast<bn_digit>(bytes[len - 1 - i]) << (8 * (i % 4));
  }
  return digits;
}
