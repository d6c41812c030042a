// 64-bit limb kernels beneath the big-number layer.
//
// The interface works on 32-bit digits, least significant first. On a
// little-endian machine two neighbouring digits 2i, 2i+1 are the 64-bit limb
// i, so a vector with an even digit count is also a vector of count / 2 limbs
// in the same memory. The kernels below compute on such limbs, which halves
// the number of multiplications; callers pass digit pointers and limb counts.
//
// Every kernel runs the same instructions and touches the same memory for
// all operand values of a given size: none branches on the data.
#ifndef KELMO_CIPHER_BN_LIMBS_H
#define KELMO_CIPHER_BN_LIMBS_H

#include <cstdint>
#include <cstring>

#include "cipher/vrisk.h"

namespace vrisk {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "digit pairs are read as 64-bit limbs in place");

using limb = uint64_t;
using dlimb = unsigned __int128;

inline limb load_limb(const bn_digit* digits) {
  limb value;
  std::memcpy(&value, digits, sizeof(value));
  return value;
}

inline void store_limb(bn_digit* digits, limb value) {
  std::memcpy(digits, &value, sizeof(value));
}

// One set of kernels. Operands are digit pointers; counts are in limbs.
struct LimbKernels {
  const char* name;
  // r[0..n) += a[0..n) * b; returns the carry limb. n >= 1.
  limb (*addmul_1)(bn_digit* r, const bn_digit* a, int n, limb b);
  // r (na + nb limbs) = a * b; r overlaps neither input. na, nb >= 1.
  void (*mul)(bn_digit* r, const bn_digit* a, int na, const bn_digit* b, int nb);
  // r (2n limbs) = a * a; r does not overlap a.
  void (*sqr)(bn_digit* r, const bn_digit* a, int n);
  // Montgomery reduction of t (2n limbs) by m with mu = -m^-1 mod 2^64: the
  // low half becomes zero and t[n..2n) + 2^(64n) * result = t / 2^(64n);
  // returns that top bit. No final subtraction.
  limb (*redc)(bn_digit* t, const bn_digit* m, int n, limb mu);
  // r[0..n) = x + y + z, or x - y - z when subtract is set, on two carry
  // chains; the carry (or borrow) out, 0 to 2. r may be x. n >= 1.
  limb (*add_two)(bn_digit* r, const bn_digit* x, const bn_digit* y, const bn_digit* z, int n,
                  bool subtract);
  // r[0..n) = x + y and s[0..n) = p + q side by side, on one carry chain
  // each; the carry of r, that of s in *carry_s. n >= 1.
  limb (*add_pair)(bn_digit* r, const bn_digit* x, const bn_digit* y, bn_digit* s,
                   const bn_digit* p, const bn_digit* q, int n, limb* carry_s);
};

// The portable kernels, in C with 128-bit products.
const LimbKernels& portable_limb_kernels();
// The kernels with the processor's flag-preserving multiply and the two
// independent carry chains (BMI2 and ADX), or null when the processor lacks
// them.
const LimbKernels* adx_limb_kernels();
#if defined(__x86_64__)
// r (16 limbs) = a (8 limbs) * b (8 limbs) in registers; BMI2 and ADX. r
// overlaps neither input.
extern "C" void vrisk_mul_8x8_adx(bn_digit* r, const bn_digit* a, const bn_digit* b);
#endif

// The fastest kernels this processor runs.
const LimbKernels& limb_kernels();

// r[0..n) = a[0..n) +/- b[0..n) over limbs; the carry or borrow out (0 or
// 1). n >= 0; r may be a or b.
limb limb_add_n(bn_digit* r, const bn_digit* a, const bn_digit* b, int n);
limb limb_sub_n(bn_digit* r, const bn_digit* a, const bn_digit* b, int n);

// -m^-1 mod 2^64 for an odd m0, lifted from the 32-bit mu = -m0^-1 mod 2^32.
inline limb lift_mu(limb m0, bn_digit mu32) {
  limb inverse = static_cast<bn_digit>(0u - mu32);  // m0^-1 mod 2^32
  inverse *= 2 - m0 * inverse;  // one Newton step doubles the precision to 64 bits
  return 0 - inverse;
}

// Hides a value from the optimiser, so that masks built from secret data are
// used as masks and never turned back into branches.
inline bn_digit value_barrier(bn_digit value) {
  __asm__("" : "+r"(value));
  return value;
}
inline limb value_barrier(limb value) {
  __asm__("" : "+r"(value));
  return value;
}

// All ones when a == b, else zero, without a branch.
inline bn_digit ct_equal_mask(bn_digit a, bn_digit b) {
  const bn_digit x = a ^ b;
  return value_barrier(0u - (((x | (0u - x)) >> 31) ^ 1u));
}

// Subtracts m from the n-digit window when borrow_in is set or the window is
// not below m, in constant time: both the comparison and the subtraction run
// over every digit, and the choice is a mask.
void ct_reduce_once(bn_digit* window, const bn_digit* m, int n, bn_digit carry);

}  // namespace vrisk

#endif
