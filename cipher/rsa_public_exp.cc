// x^e mod n for public exponents: left-to-right square-and-multiply in
// Montgomery form, on the 52-bit IFMA form where the processor and the size
// allow. Its work follows the exponent's bits, which are public; Montgomery
// products spare the long division of every step.
#include <array>

#include "cipher/bn_internal.h"
#include "cipher/rsa_internal.h"

namespace vrisk {

int rsa_public_exp(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne, const bn_digit* n,
                   int N) {
  if (N < 1 || N > bn_MAX_DIGITS || bn_trimDigits(e, ne) == 0) return -1;
  if (montgomery_public_exp_ifma(out, x, e, ne, n, N)) return 0;
  std::array<bn_digit, 2 * bn_MAX_DIGITS + 1> params;
  if (bn_montgomeryParams(params.data(), n, N, 2) == 0) return -1;
  return rsa_public_exp_with(out, x, e, ne, n, N, params.data());
}

int rsa_public_exp_with(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne,
                        const bn_digit* n, int N, const bn_digit* params) {
  const int exponent_digits = bn_trimDigits(e, ne);
  if (N < 1 || N > bn_MAX_DIGITS || exponent_digits == 0) return -1;
  if (montgomery_public_exp_ifma(out, x, e, ne, n, N)) return 0;
  return rsa_public_exp_digits(out, x, e, ne, n, N, params);
}

int rsa_public_exp_digits(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne,
                          const bn_digit* n, int N, const bn_digit* params) {
  const int exponent_digits = bn_trimDigits(e, ne);
  if (N < 1 || N > bn_MAX_DIGITS || exponent_digits == 0) return -1;
  const bn_digit mu = params[0];
  const bn_digit* r_squared = params + 1 + N;
  std::array<bn_digit, 2 * bn_MAX_DIGITS> product{};
  std::array<bn_digit, bn_MAX_DIGITS> base, accumulator;
  auto multiply = [&](bn_digit* into, const bn_digit* a, const bn_digit* b) {
    bn_montgomeryMult(product.data(), a, b, n, N, mu);
    bn_copy(into, product.data() + N, N);
    bn_clear(product.data() + N, N);
  };
  multiply(base.data(), x, r_squared);  // x R mod n
  bn_copy(accumulator.data(), base.data(), N);
  const int top = 31 - __builtin_clz(e[exponent_digits - 1]);
  for (long bit = 32L * (exponent_digits - 1) + top - 1; bit >= 0; --bit) {
    multiply(accumulator.data(), accumulator.data(), accumulator.data());
    if ((e[bit / 32] >> (bit % 32)) & 1)
      multiply(accumulator.data(), accumulator.data(), base.data());
  }
  std::array<bn_digit, bn_MAX_DIGITS> one{};
  one[0] = 1;
  multiply(out, accumulator.data(), one.data());
  return 0;
}

}  // namespace vrisk
