// Fermat and Miller-Rabin primality tests.
#include <array>

#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"

namespace {

using Vector = std::array<bn_digit, bn_MAX_DIGITS>;

// Draws a Miller-Rabin base in [2, 2^(bits)) for bits = L - 1. A byte source
// that keeps giving 0 and 1 cannot stall the test: after that many draws the
// round uses base 2, which is still a valid round.
constexpr int kMaxBaseDraws = 1000;

void draw_base(bn_digit* a, int count, int bits, bn_byteSource source, void* context) {
  for (int draw = 0; draw < kMaxBaseDraws; ++draw) {
    bn_random(a, count, bits, source, context);
    if (bn_trimDigits(a, count) > 1 || a[0] > 1) return;
  }
  bn_clear(a, count);
  a[0] = 2;
}

}  // namespace

int bn_isPseudoPrime(bn_digit base, const bn_digit* n, int count) {
  count = bn_trimDigits(n, count);
  if (count < 1 || count > bn_MAX_DIGITS) return 0;
  if (count == 1 && n[0] <= base) return 0;
  Vector exponent, base_vector, result;
  bn_sub_1(exponent.data(), n, count, 1);
  bn_clear(base_vector.data(), count);
  base_vector[0] = base;
  if (bn_sqrmulExp(result.data(), base_vector.data(), exponent.data(), count, n, count) != 0) {
    return 0;
  }
  return vrisk::is_one(result.data(), count) ? 1 : 0;
}

int bn_isProbablePrime(int certainty, const bn_digit* n, int count, bn_byteSource source,
                       void* context) {
  count = bn_trimDigits(n, count);
  if (count < 1 || count > bn_MAX_DIGITS) return 0;
  if (count == 1 && n[0] < 4) return n[0] >= 2 ? 1 : 0;
  if ((n[0] & 1) == 0) return 0;

  // n - 1 = d 2^s with d odd.
  int k = 0;
  while (k < count && n[k] == (k == 0 ? 1u : 0u)) ++k;
  const bn_digit lowest = k == 0 ? n[0] - 1 : n[k];
  const int t = __builtin_ctz(lowest);
  const int s = 32 * k + t;
  Vector d{};
  const int d_digits_full = count - k;
  if (t > 0) {
    bn_rshift(d.data(), n + k, d_digits_full, t);
  } else {
    bn_copy(d.data(), n + k, d_digits_full);
  }
  const int d_digits = bn_trimDigits(d.data(), d_digits_full);

  const int bits = bn_bitLen(n, count);
  const int rounds = certainty < 2 ? 1 : (certainty + 1) / 2;
  Vector a, x;
  std::array<bn_digit, 2 * bn_MAX_DIGITS> square;
  for (int round = 0; round < rounds; ++round) {
    draw_base(a.data(), count, bits - 1, source, context);
    bn_sqrmulExp(x.data(), a.data(), d.data(), d_digits, n, count);
    for (int squarings = 0;; ++squarings) {
      if (vrisk::is_one(x.data(), count)) {
        if (squarings == 0) break;
        return 0;  // a non-trivial square root of 1
      }
      x[0] ^= 1;  // x == n - 1 exactly when x with its low bit flipped is n
      const bool minus_one = bn_cmp(x.data(), n, count) == 0;
      x[0] ^= 1;
      if (minus_one) break;
      if (squarings + 1 >= s) return 0;
      bn_sqr_n(square.data(), x.data(), count);
      bn_div_qr(nullptr, x.data(), square.data(), 2 * count, n, count);
    }
  }
  return 1;
}
