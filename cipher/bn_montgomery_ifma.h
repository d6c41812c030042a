// The constant-time exponentiation on 52-bit limbs with the 52-bit
// multiply-add of AVX-512 (IFMA), for processors that have it.
#ifndef KELMO_CIPHER_BN_MONTGOMERY_IFMA_H
#define KELMO_CIPHER_BN_MONTGOMERY_IFMA_H

#include "cipher/vrisk.h"

namespace vrisk {

// out (n digits) = base^e mod m, with the semantics of bn_montgomeryExp
// (base stands for the value that the parameters' factor gives it), in
// fixed windows of width bits. Returns false, having done nothing, when
// the processor lacks IFMA or the modulus size is outside the sizes served
// (48 to 96 digits, even).
bool montgomery_exp_ifma(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne,
                         const bn_digit* m, int n, const bn_digit* params, int width);

// out (n digits) = x^e mod m for x below an odd m of n trimmed digits and a
// public, non-zero e, by
// square-and-multiply over e's bits (variable time: public values only).
// Returns false, having done nothing, when the processor lacks IFMA or n is
// outside the sizes served (48 to 96 digits, even).
bool montgomery_public_exp_ifma(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne,
                                const bn_digit* m, int n);

// One exponentiation of a pair: out = base^e mod m with the parameters of
// m, as bn_montgomeryExp takes them.
struct ExpOperands {
  bn_digit* out;
  const bn_digit* base;
  const bn_digit* e;
  const bn_digit* m;
  const bn_digit* params;
};

// Both exponentiations of the pair side by side, for moduli of n digits and
// exponents of ne digits each, in fixed windows of width bits (5 at most:
// narrower tables cost less to scan at these sizes); the work
// depends on n, ne and width only. Returns false, having done nothing,
// when the processor lacks IFMA or n is not a size served (32 or 16 digits).
bool montgomery_exp_ifma_pair(const ExpOperands& first, const ExpOperands& second, int ne, int n,
                              int width);

}  // namespace vrisk

#endif
