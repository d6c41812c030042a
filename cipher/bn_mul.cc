// Schoolbook multiplication and squaring, and the choice of multiplier by
// operand size. Even digit counts run on the 64-bit limb kernels; odd counts
// take rows of bn_addmul_1.
#include "cipher/bn_internal.h"
#include "cipher/bn_limbs.h"
#include "cipher/vrisk.h"

bn_digit bn_mul_nm(bn_digit* dst, const bn_digit* a, int na, const bn_digit* b, int nb) {
  if (na <= 0 || nb <= 0) {
    bn_clear(dst, na + nb);
    return 0;
  }
  if (na % 2 == 0 && nb % 2 == 0) {
    vrisk::limb_kernels().mul(dst, a, na / 2, b, nb / 2);
  } else {
    bn_clear(dst, nb);
    for (int i = 0; i < na; ++i) dst[i + nb] = bn_addmul_1(dst + i, b, nb, a[i]);
  }
  return dst[na + nb - 1];
}

bn_digit bn_mul_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n) {
  return bn_mul_nm(dst, a, n, b, n);
}

void bn_sqr_n(bn_digit* dst, const bn_digit* a, int n) {
  if (n <= 0) return;
  if (n % 2 == 0) {
    vrisk::limb_kernels().sqr(dst, a, n / 2);
    return;
  }
  // Each cross product a[i] * a[j] (j < i) once, then everything doubled
  // while the squares a[i]^2 are added at digit 2i.
  bn_clear(dst, 2 * n);
  for (int i = 1; i < n; ++i) dst[2 * i] = bn_addmul_1(dst + i, a, i, a[i]);
  uint64_t carry = 0;  // up to two bits: the shifted-out bit and the sum's carry
  bn_digit shifted_out = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t square = static_cast<uint64_t>(a[i]) * a[i];
    const bn_digit low = dst[2 * i];
    const bn_digit high = dst[2 * i + 1];
    uint64_t sum =
        static_cast<uint64_t>((low << 1) | shifted_out) + static_cast<bn_digit>(square) + carry;
    dst[2 * i] = static_cast<bn_digit>(sum);
    sum = static_cast<uint64_t>((high << 1) | (low >> 31)) + (square >> 32) + (sum >> 32);
    dst[2 * i + 1] = static_cast<bn_digit>(sum);
    carry = sum >> 32;
    shifted_out = high >> 31;
  }
}

namespace vrisk {

void mul_for_size(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n) {
  if (n % 2 == 0 && n >= 32) {
    bn_karatsuba_mul_n(dst, a, b, n);
  } else {
    bn_mul_n(dst, a, b, n);
  }
}

void sqr_for_size(bn_digit* dst, const bn_digit* a, int n) {
  if (n % 2 == 0 && n >= 64) {
    bn_karatsuba_sqr_n(dst, a, n);
  } else {
    bn_sqr_n(dst, a, n);
  }
}

}  // namespace vrisk
