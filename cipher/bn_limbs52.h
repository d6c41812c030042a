// Conversions between 32-bit digit vectors and the 52-bit limbs (one in
// each 64-bit lane) that the IFMA exponentiations compute on. Both run the
// same instructions for every value of a given size.
#ifndef KELMO_CIPHER_BN_LIMBS52_H
#define KELMO_CIPHER_BN_LIMBS52_H

#include <cstdint>

#include "cipher/vrisk.h"

namespace vrisk {

inline constexpr uint64_t kLimb52Mask = (uint64_t{1} << 52) - 1;

// limbs[0..count) = the n-digit vector in 52-bit limbs, zero above it.
inline void to_limbs52(uint64_t* limbs, int count, const bn_digit* digits, int n) {
  for (int i = 0; i < count; ++i) {
    const long bit = 52L * i;
    const long digit = bit / 32;
    unsigned __int128 window = 0;
    for (int k = 2; k >= 0; --k) {
      window <<= 32;
      if (digit + k < n) window |= digits[digit + k];
    }
    limbs[i] = static_cast<uint64_t>(window >> (bit % 32)) & kLimb52Mask;
  }
}

// digits[0..n) = the low 32n bits of the 52-bit limbs.
inline void from_limbs52(bn_digit* digits, int n, const uint64_t* limbs, int count) {
  for (int j = 0; j < n; ++j) {
    const long bit = 32L * j;
    const long i = bit / 52;
    const int offset = static_cast<int>(bit % 52);
    uint64_t value = limbs[i] >> offset;
    if (offset > 52 - 32 && i + 1 < count) value |= limbs[i + 1] << (52 - offset);
    digits[j] = static_cast<bn_digit>(value);
  }
}

}  // namespace vrisk

#endif
