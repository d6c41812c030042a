// Left-to-right square-and-multiply exponentiation with division-based
// reduction, for public exponents: its work follows the exponent's bits.
#include <array>

#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"

int bn_sqrmulExp(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne, const bn_digit* m,
                 int n) {
  if (n < 1 || n > bn_MAX_DIGITS) return -1;
  const int modulus_digits = bn_trimDigits(m, n);
  if (modulus_digits == 0) return -1;
  const int exponent_digits = bn_trimDigits(e, ne);
  if (exponent_digits == 0) {
    bn_clear(out, n);
    out[0] = 1;
    return 0;
  }
  std::array<bn_digit, bn_MAX_DIGITS> saved_base;
  std::array<bn_digit, 2 * bn_MAX_DIGITS> product;
  bn_copy(saved_base.data(), base, n);  // out may be base
  bn_move(out, base, n);

  // Products of n digits are reduced to the modulus' trimmed length, whose
  // digits above stay zero.
  auto reduce = [&] {
    bn_div_qr(nullptr, out, product.data(), 2 * n, m, modulus_digits);
    bn_clear(out + modulus_digits, n - modulus_digits);
  };
  const int top_bit = 31 - __builtin_clz(e[exponent_digits - 1]);
  for (int digit = exponent_digits - 1; digit >= 0; --digit) {
    for (int bit = digit == exponent_digits - 1 ? top_bit - 1 : 31; bit >= 0; --bit) {
      vrisk::sqr_for_size(product.data(), out, n);
      reduce();
      if ((e[digit] >> bit) & 1) {
        vrisk::mul_for_size(product.data(), out, saved_base.data(), n);
        reduce();
      }
    }
  }
  return 0;
}
