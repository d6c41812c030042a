// Modular multiplication by a schoolbook product and one division.
#include <array>

#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"

int bn_mulmod(bn_digit* out, const bn_digit* a, int na, const bn_digit* b, int nb,
              const bn_digit* m, int nm) {
  if (nm > bn_MAX_DIGITS || na + nb > bn_MAX_DIVIDEND_DIGITS) return -1;
  if (na <= 0 || nb <= 0) {
    bn_clear(out, nm);
    return 0;
  }
  const int modulus_digits = bn_trimDigits(m, nm);
  if (modulus_digits == 0) return -1;
  std::array<bn_digit, bn_MAX_DIVIDEND_DIGITS> product;
  // The longer operand drives the outer loop.
  if (na >= nb) {
    bn_mul_nm(product.data(), a, na, b, nb);
  } else {
    bn_mul_nm(product.data(), b, nb, a, na);
  }
  if (na + nb < modulus_digits) {
    // Shorter than the modulus, so already reduced.
    bn_copy(out, product.data(), na + nb);
    bn_clear(out + na + nb, nm - (na + nb));
    return 0;
  }
  bn_div_qr(nullptr, out, product.data(), na + nb, m, modulus_digits);
  bn_clear(out + modulus_digits, nm - modulus_digits);
  return 0;
}
