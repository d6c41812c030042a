// Karatsuba multiplication and squaring of even-length operands.
//
// With a = a_hi X + a_lo and b = b_hi X + b_lo (X = 2^(32h), n = 2h):
//   a b = a_hi b_hi X^2 + (s_a s_b - a_lo b_lo - a_hi b_hi) X + a_lo b_lo
// where s_a = a_lo + a_hi and s_b = b_lo + b_hi have h digits and a carry
// each. The middle product s_a s_b is formed as the h-digit product plus the
// carries' contributions, added under masks so that the work is the same
// whichever sums carried.
#include <array>

#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"

namespace {

// dst (h digits) = src & mask, a mask of all ones or zero.
void masked_copy(bn_digit* dst, const bn_digit* src, int h, bn_digit mask) {
  for (int i = 0; i < h; ++i) dst[i] = src[i] & mask;
}

// The scratch a product of n digits needs at its level and below: the two
// sums (h + 1 digits each), the middle product (n + 1) and a masked copy of a
// sum (h), then the same for the half size.
constexpr int scratch_digits(int n) {
  return n < 2 ? 0 : 2 * (n / 2 + 1) + n + 1 + n / 2 + scratch_digits(n / 2);
}

// dst[h..4h) += mid - dst[0..2h) - dst[2h..4h), with mid of 2h + 1 digits.
void combine(bn_digit* dst, bn_digit* mid, int h) {
  const int n = 2 * h;
  bn_sub_nm(mid, mid, n + 1, dst, n);
  bn_sub_nm(mid, mid, n + 1, dst + n, n);
  bn_add_nm(dst + h, dst + h, 3 * h, mid, n + 1);
}

void karatsuba_mul(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n, bn_digit* scratch) {
  const int h = n / 2;
  bn_digit* sum_a = scratch;
  bn_digit* sum_b = sum_a + h + 1;
  bn_digit* mid = sum_b + h + 1;
  bn_digit* masked = mid + n + 1;
  bn_digit* below = masked + h;
  auto half_product = [&](bn_digit* out, const bn_digit* x, const bn_digit* y) {
    if (h % 2 == 0 && h >= 32) {
      karatsuba_mul(out, x, y, h, below);
    } else {
      bn_mul_n(out, x, y, h);
    }
  };
  half_product(dst, a, b);
  half_product(dst + n, a + h, b + h);
  const bn_digit carry_a = bn_add_n(sum_a, a, a + h, h);
  const bn_digit carry_b = bn_add_n(sum_b, b, b + h, h);
  half_product(mid, sum_a, sum_b);
  mid[n] = 0;
  masked_copy(masked, sum_b, h, 0u - carry_a);
  mid[n] += bn_add_n(mid + h, mid + h, masked, h);
  masked_copy(masked, sum_a, h, 0u - carry_b);
  mid[n] += bn_add_n(mid + h, mid + h, masked, h);
  mid[n] += carry_a & carry_b;
  combine(dst, mid, h);
}

void karatsuba_sqr(bn_digit* dst, const bn_digit* a, int n, bn_digit* scratch) {
  const int h = n / 2;
  bn_digit* sum = scratch;
  bn_digit* mid = sum + 2 * (h + 1);
  bn_digit* masked = mid + n + 1;
  bn_digit* below = masked + h;
  auto half_square = [&](bn_digit* out, const bn_digit* x) {
    if (h % 2 == 0 && h >= 64) {
      karatsuba_sqr(out, x, h, below);
    } else {
      bn_sqr_n(out, x, h);
    }
  };
  half_square(dst, a);
  half_square(dst + n, a + h);
  const bn_digit carry = bn_add_n(sum, a, a + h, h);
  half_square(mid, sum);
  mid[n] = 0;
  masked_copy(masked, sum, h, 0u - carry);
  mid[n] += bn_add_n(mid + h, mid + h, masked, h);
  mid[n] += bn_add_n(mid + h, mid + h, masked, h);
  mid[n] += carry;
  combine(dst, mid, h);
}

using Scratch = std::array<bn_digit, scratch_digits(vrisk::kKaratsubaMaxDigits)>;

}  // namespace

void bn_karatsuba_mul_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n) {
  if (n % 2 != 0 || n < 2 || n > vrisk::kKaratsubaMaxDigits) {
    bn_mul_n(dst, a, b, n);
    return;
  }
  Scratch scratch;
  karatsuba_mul(dst, a, b, n, scratch.data());
}

void bn_karatsuba_sqr_n(bn_digit* dst, const bn_digit* a, int n) {
  if (n % 2 != 0 || n < 2 || n > vrisk::kKaratsubaMaxDigits) {
    bn_sqr_n(dst, a, n);
    return;
  }
  Scratch scratch;
  karatsuba_sqr(dst, a, n, scratch.data());
}
