// Lengths, single bits and plain copies of digit vectors.
#include <cstring>

#include "cipher/vrisk.h"

// clang-format off
const unsigned char byte_lszb[256] = {
    8, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    7, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    6, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    5, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
    4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0,
};
// clang-format on

int bn_trimDigits(const bn_digit* a, int n) {
  while (n > 0 && a[n - 1] == 0) --n;
  // The count of digits up to the highest non-zero one, 0 for a zero vector.
  return n;
}

int bn_bitLen(const bn_digit* a, int n) {
  const int t = bn_trimDigits(a, n);
  // __builtin_clz is undefined for 0, hence the separate case. Digits {0, 1} give 64 - 31 = 33
  // bits.
  return t == 0 ? 0 : 32 * t - __builtin_clz(a[t - 1]);
}

int bn_byteLen(const bn_digit* a, int n) {
  return (bn_bitLen(a, n) + 7) / 8;
}

// Sets or clears one bit and returns the index of its digit: bit 37 is bit 5 of digit 1. The index
// is not checked against a length, so the vector must already reach that far.
int bn_putBit(bn_digit* a, int bit, int on) {
  const int index = bit / 32;
  const bn_digit mask = bn_digit{1} << (bit % 32);
  if (on != 0) {
    a[index] |= mask;
  } else {
    a[index] &= ~mask;
  }
  return index;
}

void bn_clear(bn_digit* a, int n) {
  for (int i = 0; i < n; ++i) a[i] = 0;
}

// Runs from the top digit down, so an overlapping dst may lie above src but not below it; bn_move
// takes either overlap.
void bn_copy(bn_digit* dst, const bn_digit* src, int n) {
  for (int i = n - 1; i >= 0; --i) dst[i] = src[i];
}

void bn_move(bn_digit* dst, const bn_digit* src, int n) {
  // The guard keeps a negative n from turning into a huge size_t.
  if (n > 0) std::memmove(dst, src, sizeof(bn_digit) * static_cast<size_t>(n));
}
