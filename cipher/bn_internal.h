// Helpers shared by the big-number units.
#ifndef KELMO_CIPHER_BN_INTERNAL_H
#define KELMO_CIPHER_BN_INTERNAL_H

#include "cipher/bn_montgomery_ifma.h"
#include "cipher/vrisk.h"

namespace vrisk {

// The multiplier and the squarer that a caller of an n-digit product picks:
// Karatsuba for even n from 32 digits (multiplication) and from 64 digits
// (squaring), schoolbook otherwise. dst has 2n digits.
void mul_for_size(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n);
void sqr_for_size(bn_digit* dst, const bn_digit* a, int n);

// Karatsuba works up to this many digits per operand; beyond, its callers
// fall back to schoolbook, which needs no scratch.
inline constexpr int kKaratsubaMaxDigits = 2 * bn_MAX_DIGITS;

// True when the n-digit vector is exactly one.
inline bool is_one(const bn_digit* a, int n) {
  return bn_trimDigits(a, n) == 1 && a[0] == 1;
}

// r (nv digits) = u mod v and, when q is not null, q (nu - nv + 1 digits, or
// one digit when nu < nv) = u div v, also for a dividend shorter than the
// divisor. v is trimmed (non-zero top digit). Returns bn_div_qr's result.
int divide_any(bn_digit* q, bn_digit* r, const bn_digit* u, int nu, const bn_digit* v, int nv);

// bn_montgomeryExp on the 64-bit limb kernels (digits for odd n), never on
// the 52-bit IFMA form: what processors without IFMA run.
int montgomery_exp_limbs(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne,
                         const bn_digit* m, int n, const bn_digit* params);

// bn_modinv by Lehmer's form of extended Euclid, with the same results:
// many times faster on long numbers, in time that follows the values, so
// for public or blinded operands only.
int modinv_lehmer(bn_digit* out, const bn_digit* a, int na, const bn_digit* m, int nm);

// Two exponentiations with the semantics of bn_montgomeryExp, for moduli of
// n digits and exponents of ne digits each: side by side on the 52-bit IFMA
// form where the processor and the size allow, else one after the other.
// 0, or -1 when the sizes are out of range.
int montgomery_exp_pair(const ExpOperands& first, const ExpOperands& second, int ne, int n);

}  // namespace vrisk

#endif
