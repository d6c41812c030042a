// The RSA primitive: x^e mod n, and x^d mod n through the Chinese remainder
// theorem with Montgomery arithmetic.
//
// The private operation is blinded (rsa_blinding.cc): x is multiplied by
// r^e for a random r before the exponentiation and the result by r^-1 after
// it, so the exponentiation never sees a value that the caller chose. The
// blinded result is checked with the public exponent before it is
// unblinded; a fault in the computation gives an error instead of a wrong
// (and factor-revealing) result.
#include "cipher/bn_internal.h"
#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace vrisk {
namespace {

constexpr int kMax = bn_MAX_DIGITS;

// The base that stands for x mod prime with the prime's Montgomery
// parameters of factor 3 (x R^-1 mod prime), for x below n (N digits), in
// the upper half of t (2 * digits + 2 digits). When the other prime has no
// more digits than this one, x is below prime * R and one Montgomery
// reduction gives the base; otherwise x is divided by the prime first.
int base_for_prime(bn_digit* t, const bn_digit* x, int N, const bn_digit* prime, int digits,
                   int otherDigits, const bn_digit* params) {
  if (otherDigits <= digits && N <= 2 * digits) {
    bn_copy(t, x, N);
    bn_clear(t + N, 2 * digits - N);
  } else {
    if (divide_any(nullptr, t, x, N, prime, digits) != 0) return -1;
    bn_clear(t + digits, digits);
  }
  bn_montgomeryMod(t, prime, digits, params[0]);
  return 0;
}

// y = x^d mod n through the primes (Garner's formula, reducing m2 by p
// before the subtraction so that q > p works too). The two exponentiations
// run as a pair: side by side where the kernels allow.
int private_crt(bn_digit* y, const bn_digit* x, const RsaPrivateKeyBody& key, int N) {
  const int h = key.primeDigits;
  const int hp = bn_trimDigits(key.p, h);
  const int hq = bn_trimDigits(key.q, h);
  WipedDigits<kMax + 1> m1, m2, m2_mod_p, difference, coefficient;
  WipedDigits<2 * kMax + 2> reduced_p, reduced_q;
  if (base_for_prime(reduced_p.data(), x, N, key.p, hp, hq, key.montgomeryP) != 0 ||
      base_for_prime(reduced_q.data(), x, N, key.q, hq, hp, key.montgomeryQ) != 0) {
    return -1;
  }
  const ExpOperands first{m1.data(), reduced_p.data() + hp, key.dp, key.p, key.montgomeryP};
  const ExpOperands second{m2.data(), reduced_q.data() + hq, key.dq, key.q, key.montgomeryQ};
  // Primes of different lengths (an imported key may have them) run one
  // after the other.
  const int status =
      hp == hq
          ? montgomery_exp_pair(first, second, h, hp)
          : bn_montgomeryExp(m1.data(), first.base, key.dp, h, key.p, hp, key.montgomeryP) |
                bn_montgomeryExp(m2.data(), second.base, key.dq, h, key.q, hq, key.montgomeryQ);
  if (status != 0) return -1;
  if (divide_any(nullptr, m2_mod_p.data(), m2.data(), hq, key.p, hp) != 0) return -1;
  // difference = m1 - m2 mod p, adding p back without a branch.
  const bn_digit borrow = bn_sub_n(difference.data(), m1.data(), m2_mod_p.data(), hp);
  WipedDigits<kMax + 1> masked_p;
  const bn_digit mask = 0u - borrow;
  for (int i = 0; i < hp; ++i) masked_p[i] = key.p[i] & mask;
  bn_add_n(difference.data(), difference.data(), masked_p.data(), hp);
  if (bn_mulmod(coefficient.data(), difference.data(), hp, key.qinv, hp, key.p, hp) != 0) {
    return -1;
  }
  WipedDigits<2 * kMax + 2> sum;
  bn_mul_nm(sum.data(), coefficient.data(), hp, key.q, hq);
  bn_add_nm(sum.data(), sum.data(), hp + hq + 1, m2.data(), hq);
  if (bn_trimDigits(sum.data(), hp + hq + 1) > N) return -1;
  bn_copy(y, sum.data(), N);
  return 0;
}

// y = x^d mod n without primes, by the constant-time exponentiation.
int private_plain(bn_digit* y, const bn_digit* x, const RsaPrivateKeyBody& key, int N) {
  return bn_montgomeryExp(y, x, key.d, key.modulusDigits, key.n, N, key.montgomeryN);
}

int private_operation(bn_digit* y, const bn_digit* x, RsaPrivateKeyBody& key, int N,
                      const unsigned char* input) {
  WipedDigits<kMax + 1> factor, inverse, blinded, result, check;
  if (rsa_blinding_pair(factor.data(), inverse.data(), key, N, input) != 0) return -1;
  rsa_montgomery_product(blinded.data(), x, factor.data(), key, N);  // x r^e
  const int status = key.primeDigits > 0 ? private_crt(result.data(), blinded.data(), key, N)
                                         : private_plain(result.data(), blinded.data(), key, N);
  if (status != 0) return -1;
  if (rsa_public_exp_with(check.data(), result.data(), key.e, key.exponentDigits, key.n, N,
                          key.montgomeryN) != 0 ||
      bn_cmp(check.data(), blinded.data(), N) != 0) {
    return -1;
  }
  rsa_montgomery_product(y, result.data(), inverse.data(), key, N);  // x^d r r^-1
  return 0;
}

// n - y into y when the condition mask is all ones, else y unchanged.
void negate_if(bn_digit* y, const bn_digit* n, int N, bn_digit mask) {
  WipedDigits<kMax + 1> negated;
  bn_sub_n(negated.data(), n, y, N);
  for (int i = 0; i < N; ++i) y[i] = (negated[i] & mask) | (y[i] & ~mask);
}

}  // namespace
}  // namespace vrisk

using vrisk::RsaPrivateKeyBody;
using vrisk::RsaPublicKeyBody;

int _Vrisk_rsa(void* key, int flags, unsigned char* out, const unsigned char* in) {
  const int type = Vrisk_getType(key);
  if (type != Vrisk_T_RSA_PUBLIC && type != Vrisk_T_RSA_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
  auto* pub = static_cast<RsaPublicKeyBody*>(key);
  const int k = pub->modulusBytes;
  const int N = bn_trimDigits(pub->n, pub->modulusDigits);
  if (N == 0 || N > bn_MAX_DIGITS || k <= 0) return Vrisk_ERR_WRONG_TYPE;
  vrisk::WipedDigits<bn_MAX_DIGITS + 1> x, y;
  if (bn_readData(x.data(), bn_MAX_DIGITS + 1, in, k) < 0 || bn_cmp(x.data(), pub->n, N) >= 0 ||
      bn_trimDigits(x.data() + N, bn_MAX_DIGITS + 1 - N) != 0) {
    return Vrisk_ERR_DATA_LENGTH;
  }
  const bool iso = (flags & vrisk::kRsaIso9796) != 0;
  if ((flags & vrisk::kRsaPrivate) != 0) {
    if (type != Vrisk_T_RSA_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
    auto* priv = static_cast<RsaPrivateKeyBody*>(key);
    if (vrisk::private_operation(y.data(), x.data(), *priv, N, in) != 0) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    if (iso) {
      // The smaller of y and n - y.
      vrisk::WipedDigits<bn_MAX_DIGITS + 1> negated;
      bn_sub_n(negated.data(), pub->n, y.data(), N);
      const bn_digit smaller = bn_cmp(negated.data(), y.data(), N) < 0 ? ~0u : 0u;
      vrisk::negate_if(y.data(), pub->n, N, smaller);
    }
  } else {
    if (bn_trimDigits(pub->e, pub->exponentDigits) == 0) return Vrisk_ERR_WRONG_TYPE;
    if (vrisk::rsa_public_exp(y.data(), x.data(), pub->e, pub->exponentDigits, pub->n, N) != 0) {
      return Vrisk_ERR_DATA_LENGTH;
    }
    if (iso && (y[0] & 0xf) != 6) vrisk::negate_if(y.data(), pub->n, N, ~0u);
  }
  if (bn_writeData(out, k, y.data(), N) == nullptr) return Vrisk_ERR_DATA_LENGTH;
  return 0;
}
