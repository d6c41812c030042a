// Modular inverse by Lehmer's form of the extended Euclidean algorithm: the
// quotients of several Euclid steps are found from the leading 62 bits of
// the two remainders alone, gathered in a 2x2 matrix of single words, and
// applied to the full remainders and cofactors in one pass. A pass stands
// for about 30 steps of the plain algorithm, each of which would cost a
// division over every digit. Its running time follows the values: it is
// for public or blinded operands only.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "cipher/bn_internal.h"
#include "cipher/bn_limbs.h"
#include "cipher/vrisk.h"

namespace {

constexpr int kWidth = bn_MAX_DIGITS + 4;
using Vector = std::array<bn_digit, kWidth>;
using Wide2 = unsigned __int128;

// A non-negative number with its trimmed length; digits above the length
// are zero up to the widest length the vector has held since.
struct Number {
  Vector digits{};
  int length = 0;
};

// floor(x / 2^shift) for a value whose result fits 64 bits.
uint64_t bits_from(const Number& x, int shift) {
  const int digit = shift / 32;
  unsigned __int128 window = 0;
  for (int k = 2; k >= 0; --k) {
    window <<= 32;
    if (digit + k < x.length) window |= x.digits[digit + k];
  }
  return static_cast<uint64_t>(window >> (shift % 32));
}

int bit_length(const Number& x) {
  if (x.length == 0) return 0;
  return 32 * (x.length - 1) + 32 - __builtin_clz(x.digits[x.length - 1]);
}

// 64-bit limb i of x (digits 2i and 2i + 1), zero above its length.
uint64_t limb_at(const Number& x, int i) {
  const int digit = 2 * i;
  if (digit + 1 < x.length) return vrisk::load_limb(x.digits.data() + digit);
  return digit < x.length ? x.digits[digit] : 0;
}

// r = a x + b y over the limbs of length digits, for a result known to be
// non-negative and below 2^(32 length). The entries of a Euclid matrix row
// have opposite signs (or one is zero), so r is a difference of two
// unsigned multiply-accumulate chains. r may be x or y: limb i of each is
// read before limb i of r is written.
void combine(Number& r, int64_t a, const Number& x, int64_t b, const Number& y, int length) {
  const bool b_subtracts = b <= 0;
  const uint64_t plus = b_subtracts ? static_cast<uint64_t>(a) : static_cast<uint64_t>(b);
  const uint64_t minus = b_subtracts ? 0 - static_cast<uint64_t>(b) : 0 - static_cast<uint64_t>(a);
  const Number& added = b_subtracts ? x : y;
  const Number& subtracted = b_subtracts ? y : x;
  const int limbs = (length + 1) / 2;
  uint64_t plus_carry = 0, minus_carry = 0, borrow = 0;
  for (int i = 0; i < limbs; ++i) {
    const Wide2 p = static_cast<Wide2>(plus) * limb_at(added, i) + plus_carry;
    const Wide2 q = static_cast<Wide2>(minus) * limb_at(subtracted, i) + minus_carry;
    plus_carry = static_cast<uint64_t>(p >> 64);
    minus_carry = static_cast<uint64_t>(q >> 64);
    const Wide2 difference =
        static_cast<Wide2>(static_cast<uint64_t>(p)) - static_cast<uint64_t>(q) - borrow;
    borrow = static_cast<uint64_t>(difference >> 64) & 1;
    vrisk::store_limb(r.digits.data() + 2 * i, static_cast<uint64_t>(difference));
  }
  r.length = bn_trimDigits(r.digits.data(), 2 * limbs);
}

// r = a x + b y for magnitudes a, b below 2^62. r may be x or y.
void combine_magnitudes(Number& r, uint64_t a, const Number& x, uint64_t b, const Number& y) {
  const int limbs = std::min((std::max(x.length, y.length) + 1) / 2 + 1, kWidth / 2);
  uint64_t carry = 0;
  for (int i = 0; i < limbs; ++i) {
    const Wide2 sum =
        static_cast<Wide2>(a) * limb_at(x, i) + static_cast<Wide2>(b) * limb_at(y, i) + carry;
    carry = static_cast<uint64_t>(sum >> 64);
    vrisk::store_limb(r.digits.data() + 2 * i, static_cast<uint64_t>(sum));
  }
  r.length = bn_trimDigits(r.digits.data(), 2 * limbs);
}

// The matrix of as many Euclid steps on (u, v) as the leading bits decide
// (Knuth's Algorithm L): u' = a u + b v, v' = c u + d v. steps is 0 when
// not even the first quotient is certain.
struct Steps {
  int64_t a = 1, b = 0, c = 0, d = 1;
  int count = 0;
};

// With 61-bit leading parts every matrix entry stays within 2^61, so the
// sums, differences and products below fit 64 bits, and the quotients are
// unsigned divisions of single words.
Steps leading_steps(const Number& u, const Number& v) {
  constexpr int kLeadingBits = 61;
  const int shift = std::max(bit_length(u) - kLeadingBits, 0);
  int64_t uh = static_cast<int64_t>(bits_from(u, shift));
  int64_t vh = static_cast<int64_t>(bits_from(v, shift));
  Steps steps;
  int64_t a = 1, b = 0, c = 0, d = 1;
  for (;;) {
    const int64_t low_denominator = vh + c, high_denominator = vh + d;
    const int64_t low_numerator = uh + a, high_numerator = uh + b;
    if (low_denominator <= 0 || high_denominator <= 0 || low_numerator < 0 || high_numerator < 0)
      break;
    const uint64_t q =
        static_cast<uint64_t>(low_numerator) / static_cast<uint64_t>(low_denominator);
    if (q != static_cast<uint64_t>(high_numerator) / static_cast<uint64_t>(high_denominator)) break;
    const int64_t quotient = static_cast<int64_t>(q);
    a = std::exchange(c, a - quotient * c);
    b = std::exchange(d, b - quotient * d);
    uh = std::exchange(vh, uh - quotient * vh);
    ++steps.count;
  }
  steps.a = a;
  steps.b = b;
  steps.c = c;
  steps.d = d;
  return steps;
}

uint64_t magnitude(int64_t x) {
  return x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
}

}  // namespace

int vrisk::modinv_lehmer(bn_digit* out, const bn_digit* a, int na, const bn_digit* m, int nm) {
  if (nm < 1 || nm > bn_MAX_DIGITS || na < 0) {
    if (nm > 0) bn_clear(out, nm);
    return 0;
  }
  // Remainders u = m, v = a mod m; cofactors of a, held as magnitudes:
  // after k steps the cofactor of u is negative exactly when k is even.
  std::array<Number, 3> remainders, cofactors;
  Number* u = &remainders[0];
  Number* v = &remainders[1];
  Number* spare = &remainders[2];
  u->length = bn_trimDigits(m, nm);
  const int a_length = bn_trimDigits(a, na);
  if (u->length == 0 || a_length > nm) {
    bn_clear(out, nm);
    return 0;
  }
  bn_copy(u->digits.data(), m, u->length);
  divide_any(nullptr, v->digits.data(), a, a_length, u->digits.data(), u->length);
  v->length = bn_trimDigits(v->digits.data(), u->length);
  Number* x_u = &cofactors[0];
  Number* x_v = &cofactors[1];
  Number* x_spare = &cofactors[2];
  x_v->digits[0] = 1;
  x_v->length = 1;
  long steps_taken = 0;
  Vector quotient{}, product{};

  while (v->length > 0) {
    const Steps steps = leading_steps(*u, *v);
    if (steps.count == 0) {
      // One plain step: u, v = v, u mod v; x_u, x_v = x_v, x_u + q x_v.
      divide_any(quotient.data(), spare->digits.data(), u->digits.data(), u->length,
                 v->digits.data(), v->length);
      spare->length = bn_trimDigits(spare->digits.data(), v->length);
      const int q_length = bn_trimDigits(quotient.data(), u->length - v->length + 1);
      Number& next = *x_spare;
      const int width = std::min(std::max(x_u->length, q_length + x_v->length) + 1, kWidth);
      bn_clear(product.data(), width);
      if (q_length > 0 && x_v->length > 0) {
        bn_mul_nm(product.data(), quotient.data(), q_length, x_v->digits.data(), x_v->length);
      }
      bn_clear(next.digits.data(), width);
      bn_copy(next.digits.data(), x_u->digits.data(), x_u->length);
      bn_add_n(next.digits.data(), next.digits.data(), product.data(), width);
      next.length = bn_trimDigits(next.digits.data(), width);
      std::swap(u, v);
      std::swap(v, spare);
      std::swap(x_u, x_v);
      std::swap(x_v, x_spare);
      ++steps_taken;
      continue;
    }
    const int length = u->length;
    combine(*spare, steps.a, *u, steps.b, *v, length);
    combine(*u, steps.c, *u, steps.d, *v, length);  // reads digit i before writing it
    std::swap(u, spare);
    std::swap(v, spare);
    // spare (the old v) is free again; u and v are the new remainders.
    combine_magnitudes(*x_spare, magnitude(steps.a), *x_u, magnitude(steps.b), *x_v);
    combine_magnitudes(*x_u, magnitude(steps.c), *x_u, magnitude(steps.d), *x_v);
    std::swap(x_u, x_spare);
    std::swap(x_v, x_spare);
    steps_taken += steps.count;
  }

  bn_clear(out, nm);
  if (!(u->length == 1 && u->digits[0] == 1)) return 0;
  if (steps_taken % 2 == 0 && x_u->length > 0) {
    // m - |x|, with |x| below m.
    Vector inverse{};
    bn_copy(inverse.data(), x_u->digits.data(), x_u->length);
    bn_sub_n(out, m, inverse.data(), nm);
  } else {
    bn_copy(out, x_u->digits.data(), x_u->length);
  }
  return bn_trimDigits(out, nm);
}
