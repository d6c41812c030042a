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

// The lowest limb of an IFMA Montgomery product's accumulator, tracked in
// a general register, and with it the limb that moves down into its place
// at each step: the vector's own lowest lane only ever holds parts already
// counted here. The next step's limb is found from the second lane as it
// stood before the step and the low halves of a[1] b[i] and m[1] y,
// computed here too, so that the next reduction multiplier never waits on
// the vector products of this step.
struct LowestLimb52 {
  uint64_t value = 0;

  // From a[0] b[i], the reduction multiplier y (so that the lowest limb
  // becomes a multiple of 2^52); the limb then becomes the one that takes
  // its place: its carry, the high halves of a[0] b[i] and m[0] y, and the
  // second lane (before the step) with its two low halves.
  uint64_t step(uint64_t a0, uint64_t a1, uint64_t bi, uint64_t m0, uint64_t m1, uint64_t k0,
                uint64_t second) {
    unsigned __int128 sum = static_cast<unsigned __int128>(a0) * bi + value;
    const uint64_t y = (static_cast<uint64_t>(sum) * k0) & kLimb52Mask;
    sum += static_cast<unsigned __int128>(m0) * y;
    value = static_cast<uint64_t>(sum >> 52) + second + ((a1 * bi) & kLimb52Mask) +
            ((m1 * y) & kLimb52Mask);
    return y;
  }
};

}  // namespace vrisk

#endif
