// Modular inverse by the extended Euclidean algorithm, and the coprimality
// test by the plain one.
#include <algorithm>
#include <array>
#include <utility>

#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"

namespace {

constexpr int kWidth = bn_MAX_DIGITS + 2;
using Vector = std::array<bn_digit, kWidth>;

// A number with its trimmed length.
struct Number {
  Vector digits;
  int length;
};

// A cofactor of a: a magnitude and a sign.
struct Cofactor {
  Number magnitude;
  bool negative;
};

// next = previous - quotient * current, over signed magnitudes. Every
// magnitude stays at most m, so widths stay within kWidth.
void step_cofactor(Cofactor& next, const Cofactor& previous, const Cofactor& current,
                   const Number& quotient) {
  std::array<bn_digit, 2 * kWidth> product;
  int product_length = 0;
  if (quotient.length > 0 && current.magnitude.length > 0) {
    product_length = quotient.length + current.magnitude.length;
    bn_mul_nm(product.data(), quotient.digits.data(), quotient.length,
              current.magnitude.digits.data(), current.magnitude.length);
    product_length = bn_trimDigits(product.data(), product_length);
  }
  const int width = std::min(std::max(previous.magnitude.length, product_length) + 1, kWidth);
  bn_clear(product.data() + product_length, width - product_length);
  Vector widened;
  bn_copy(widened.data(), previous.magnitude.digits.data(), previous.magnitude.length);
  bn_clear(widened.data() + previous.magnitude.length, width - previous.magnitude.length);
  bn_digit* result = next.magnitude.digits.data();
  if (previous.negative != current.negative) {
    // Opposite signs: the magnitudes add, the sign is the previous one's.
    bn_add_n(result, widened.data(), product.data(), width);
    next.negative = previous.negative;
  } else if (bn_cmp(widened.data(), product.data(), width) >= 0) {
    bn_sub_n(result, widened.data(), product.data(), width);
    next.negative = previous.negative;
  } else {
    bn_sub_n(result, product.data(), widened.data(), width);
    next.negative = !previous.negative;
  }
  next.magnitude.length = bn_trimDigits(result, width);
}

// Loads a trimmed copy; false when it needs more than limit digits.
bool load(Number& number, const bn_digit* digits, int count, int limit) {
  number.length = bn_trimDigits(digits, count);
  if (number.length > limit) return false;
  bn_copy(number.digits.data(), digits, number.length);
  return true;
}

// divisor, remainder <- remainder, dividend mod remainder: one Euclid step
// over rotating storage. The quotient goes to quotient when it is given.
void euclid_step(Number*& dividend, Number*& divisor, Number*& spare, Number* quotient) {
  vrisk::divide_any(quotient == nullptr ? nullptr : quotient->digits.data(), spare->digits.data(),
                    dividend->digits.data(), dividend->length, divisor->digits.data(),
                    divisor->length);
  if (quotient != nullptr) {
    const int digits =
        dividend->length >= divisor->length ? dividend->length - divisor->length + 1 : 1;
    quotient->length = bn_trimDigits(quotient->digits.data(), digits);
  }
  spare->length = bn_trimDigits(spare->digits.data(), divisor->length);
  Number* next_divisor = spare;
  spare = dividend;
  dividend = divisor;
  divisor = next_divisor;
}

}  // namespace

int bn_modinv(bn_digit* out, const bn_digit* a, int na, const bn_digit* m, int nm) {
  if (nm < 1 || nm > bn_MAX_DIGITS) {
    if (nm > 0) bn_clear(out, nm);
    return 0;
  }
  // Remainders r0 = m, r1 = a, with the cofactors of a beside them:
  // r_k = t_k a (mod m).
  Number remainders[3], quotient;
  Number* r0 = &remainders[0];
  Number* r1 = &remainders[1];
  Number* spare = &remainders[2];
  if (!load(*r0, m, nm, nm) || !load(*r1, a, na, nm) || r0->length == 0) {  // out may be a
    bn_clear(out, nm);
    return 0;
  }
  Cofactor cofactors[3];
  Cofactor* t0 = &cofactors[0];
  Cofactor* t1 = &cofactors[1];
  Cofactor* t2 = &cofactors[2];
  *t0 = Cofactor{{{}, 0}, false};
  *t1 = Cofactor{{{1}, 1}, false};

  while (r1->length > 0) {
    euclid_step(r0, r1, spare, &quotient);
    step_cofactor(*t2, *t0, *t1, quotient);
    Cofactor* spent = t0;
    t0 = t1;
    t1 = t2;
    t2 = spent;
  }

  bn_clear(out, nm);
  if (!(r0->length == 1 && r0->digits[0] == 1)) return 0;
  const Number& magnitude = t0->magnitude;
  if (t0->negative && magnitude.length > 0) {
    // m - |t|, with |t| below m.
    Vector inverse;
    bn_copy(inverse.data(), magnitude.digits.data(), magnitude.length);
    bn_clear(inverse.data() + magnitude.length, nm - magnitude.length);
    bn_sub_n(out, m, inverse.data(), nm);
  } else {
    bn_copy(out, magnitude.digits.data(), magnitude.length);
  }
  return bn_trimDigits(out, nm);
}

int bn_gcdEq1(const bn_digit* a, int na, const bn_digit* b, int nb) {
  if (nb < 0 || nb > bn_MAX_DIGITS) return 0;
  Number numbers[3];
  Number* x = &numbers[0];
  Number* y = &numbers[1];
  Number* spare = &numbers[2];
  if (!load(*x, b, nb, nb) || !load(*y, a, na, nb)) return 0;
  // gcd(b, 0) = b; otherwise Euclid until the remainder is zero.
  while (y->length > 0) euclid_step(x, y, spare, nullptr);
  return x->length == 1 && x->digits[0] == 1 ? 1 : 0;
}
