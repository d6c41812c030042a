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

}  // namespace vrisk

#endif
