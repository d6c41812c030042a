// Bodies of the asymmetric key objects. The digit vectors (little-endian
// 32-bit digits) follow the fixed fields inside the same block.
#ifndef KELMO_CIPHER_KEY_BODIES_H
#define KELMO_CIPHER_KEY_BODIES_H

#include <cstdint>

#include "cipher/vrisk.h"

namespace vrisk {

// RSA public key (type 8).
struct RsaPublicKeyBody {
  int32_t modulusBytes;  // k
  int32_t modulusDigits;
  int32_t exponentDigits;
  bn_digit* n;
  bn_digit* e;
};

// The blinding pair a private key keeps between operations: a factor r^e and
// its unblinding r^-1 (both mod n, times R in Montgomery form), squared at
// every use so that no operation sees the pair another one saw. One signer
// holds it at a time; the others make a pair of their own.
struct RsaBlindingPair {
  uint32_t busy;      // 1 while a signer holds the pair
  uint32_t uses;      // operations the pair served since it was made; 0: none held
  uint32_t epoch;     // the process it was made in (fork_epoch)
  bn_digit* factor;   // modulusDigits digits: r^e R mod n
  bn_digit* inverse;  // modulusDigits digits: r^-1 R mod n
};

// RSA private key (type 9). primeDigits 0 means the key has no primes; the
// prime vectors then stay null.
struct RsaPrivateKeyBody {
  int32_t modulusBytes;
  int32_t modulusDigits;
  int32_t exponentDigits;
  bn_digit* n;
  bn_digit* e;
  bn_digit* d;  // modulusDigits digits
  int32_t primeDigits;
  bn_digit* p;
  bn_digit* q;
  bn_digit* dp;
  bn_digit* dq;
  bn_digit* qinv;
  bn_digit* montgomeryP;  // 2 * primeDigits + 1, factor 3
  bn_digit* montgomeryQ;
  bn_digit* montgomeryN;  // 2 * modulusDigits + 1, factor 2, of n's trimmed digits
  RsaBlindingPair blinding;
};

// DSA and Diffie-Hellman parameters and keys (types 11 to 13, 15 to 17).
inline constexpr int kDsaSubgroupDigits = 5;  // q and the DSA private value: 160 bits
struct DlKeyBody {
  int32_t pBytes;
  int32_t pDigits;
  bn_digit* p;
  bn_digit* q;            // kDsaSubgroupDigits digits
  bn_digit* g;            // pDigits digits
  bn_digit* y;            // pDigits digits; null in parameter objects
  bn_digit* x;            // null in parameter and public-key objects
  bn_digit* montgomeryP;  // 2 * pDigits + 1, factor 2
};

// Equality of two digit vectors as numbers, whatever their stored counts; a
// null vector is zero.
bool numbers_equal(const bn_digit* a, int na, const bn_digit* b, int nb);

}  // namespace vrisk

#endif
