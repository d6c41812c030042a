// RSA key objects: their layout inside one block, and the checks and
// completion that every private key goes through before it is used.
#include <cstring>

#include "cipher/bn_internal.h"
#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace vrisk {
namespace {

// Places an RSA key in one block, the body first and its digit vectors behind it, and turns a
// partly filled private key into a usable one. The caller makes the object, fills the vectors it
// has, then calls rsa_finish_private. With primes present, a vector of zeros counts as missing,
// and n, d, dp with dq, and qinv are derived in that order, since later ones build on earlier
// ones. A failed finish can leave some vectors already filled in.
constexpr int kDoubleDigits = 2 * bn_MAX_DIGITS + 2;

size_t digit_bytes(long digits) {
  return static_cast<size_t>(digits) * sizeof(bn_digit);
}

// n must be a trimmed count where zero has to be told apart; a count of 0 is never odd, so the
// callers' oddness tests also reject zero.
bool is_odd(const bn_digit* a, int n) {
  return n > 0 && (a[0] & 1) != 0;
}

bool is_zero(const bn_digit* a, int n) {
  return bn_trimDigits(a, n) == 0;
}

// out = a - 1 over n digits for a non-zero a.
void minus_one(bn_digit* out, const bn_digit* a, int n) {
  bn_sub_1(out, a, n, 1);
}

// A key block of the type with room for the body and its digits, the
// digits zeroed and the three leading size fields set (both bodies start
// with them). Null when no memory is left.
template <typename Body>
Body* make_key(void** handle, void* context, int type, long digits, int modulusBytes,
               int modulusDigits, int exponentDigits) {
  const long size = static_cast<long>(sizeof(Body)) + digit_bytes(digits);
  auto* key = static_cast<Body*>(Vrisk_new(handle, context, type, static_cast<int>(size)));
  if (key == nullptr) return nullptr;
  // Only the digits behind the body are cleared here. The zeros matter later, because
  // finish_primes reads an all-zero vector as one to compute.
  std::memset(key + 1, 0, digit_bytes(digits));
  key->modulusBytes = modulusBytes;
  key->modulusDigits = modulusDigits;
  key->exponentDigits = exponentDigits;
  key->n = reinterpret_cast<bn_digit*>(key + 1);
  key->e = key->n + modulusDigits;
  return key;
}

}  // namespace

bool rsa_exponent_usable(const bn_digit* e, int digits) {
  const int length = bn_trimDigits(e, digits);
  if (length == 0 || (e[0] & 1) == 0) return false;
  // A trimmed length above 1 already means a value over 3, so only a one-digit exponent needs the
  // comparison, which turns away 1.
  return length > 1 || e[0] >= 3;
}

RsaPublicKeyBody* rsa_make_public(void** handle, void* context, int modulusBytes, int modulusDigits,
                                  int exponentDigits) {
  return make_key<RsaPublicKeyBody>(handle, context, Vrisk_T_RSA_PUBLIC,
                                    static_cast<long>(modulusDigits) + exponentDigits, modulusBytes,
                                    modulusDigits, exponentDigits);
}

RsaPrivateKeyBody* rsa_make_private(void** handle, void* context, int modulusBytes,
                                    int modulusDigits, int exponentDigits, int primeDigits) {
  const long h = primeDigits;
  const long N = modulusDigits;
  // n, d, n's Montgomery parameters and the blinding pair; e; the primes'
  // vectors and their parameters.
  const long digits =
      2 * N + (2 * N + 1) + 2 * N + exponentDigits + 5 * h + (h > 0 ? 2 * (2 * h + 1) : 0);
  // For N = 64, one exponent digit and h = 32 this asks for 128 + 129 + 128 + 1 + 160 + 130 = 676
  // digits. The pointer steps below must add up to the same total, or the last vectors run past
  // the block.
  auto* key = make_key<RsaPrivateKeyBody>(handle, context, Vrisk_T_RSA_PRIVATE, digits,
                                          modulusBytes, modulusDigits, exponentDigits);
  if (key == nullptr) return nullptr;
  key->d = key->e + exponentDigits;
  key->primeDigits = primeDigits;
  bn_digit* next = key->d + modulusDigits;
  bn_digit** primes[] = {&key->p, &key->q, &key->dp, &key->dq, &key->qinv};
  // Without primes h is 0, so these pointers become null and next stays where it is.
  for (bn_digit** vector : primes) {
    *vector = h > 0 ? next : nullptr;
    next += h;
  }
  key->montgomeryP = h > 0 ? next : nullptr;
  key->montgomeryQ = h > 0 ? next + 2 * h + 1 : nullptr;
  next += h > 0 ? 2 * (2 * h + 1) : 0;
  key->montgomeryN = next;
  next += 2 * N + 1;
  // A reused block starts without a pair: none ever passes to another key.
  key->blinding = RsaBlindingPair{0, 0, 0, next, next + N};
  return key;
}

int rsa_check_public(const RsaPublicKeyBody* key) {
  const int n_digits = bn_trimDigits(key->n, key->modulusDigits);
  if (!is_odd(key->n, n_digits) || (n_digits == 1 && key->n[0] == 1)) {
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  return rsa_exponent_usable(key->e, key->exponentDigits) ? 0 : Vrisk_ERR_BAD_ARGUMENT;
}

namespace {

// The checks, and the missing parts and parameters of the primes.
int finish_primes(RsaPrivateKeyBody* key) {
  if (!rsa_exponent_usable(key->e, key->exponentDigits)) return Vrisk_ERR_BAD_ARGUMENT;
  const int h = key->primeDigits;
  const int N = key->modulusDigits;
  if (h == 0) {
    // The private body is read through the public type, which works only while both start with the
    // same fields. Without primes nothing is derived: n, e and d must all be given.
    if (rsa_check_public(reinterpret_cast<RsaPublicKeyBody*>(key)) != 0 || is_zero(key->d, N)) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    return 0;
  }
  // The trimmed lengths let p and q carry leading zero digits, and may differ from each other.
  const int hp = bn_trimDigits(key->p, h);
  const int hq = bn_trimDigits(key->q, h);
  if (!is_odd(key->p, hp) || !is_odd(key->q, hq) || (hp == 1 && key->p[0] == 1) ||
      (hq == 1 && key->q[0] == 1)) {
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  // Keeps the 2h-digit products inside their buffers; it also bounds h by bn_MAX_DIGITS + 1, the
  // room of p_minus_1 and q_minus_1.
  if (2 * h > kDoubleDigits || N > bn_MAX_DIGITS) return Vrisk_ERR_BAD_ARGUMENT;

  WipedDigits<kDoubleDigits> product;
  bn_mul_n(product.data(), key->p, key->q, h);
  const int product_digits = bn_trimDigits(product.data(), 2 * h);
  if (is_zero(key->n, N)) {
    if (N < product_digits) return Vrisk_ERR_BAD_ARGUMENT;
    bn_copy(key->n, product.data(), product_digits);
    // The sizes shrink to the real product, while the vector pointers keep the spacing they were
    // laid out with. Later steps must therefore use modulusDigits as read again below, not N.
    key->modulusDigits = product_digits;
    key->modulusBytes = bn_byteLen(key->n, product_digits);
  } else if (!numbers_equal(key->n, N, product.data(), 2 * h)) {
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  const int n_digits = key->modulusDigits;

  WipedDigits<bn_MAX_DIGITS + 1> p_minus_1, q_minus_1;
  minus_one(p_minus_1.data(), key->p, h);
  minus_one(q_minus_1.data(), key->q, h);
  const int hp1 = bn_trimDigits(p_minus_1.data(), h);
  const int hq1 = bn_trimDigits(q_minus_1.data(), h);

  if (is_zero(key->d, n_digits)) {
    WipedDigits<kDoubleDigits> phi, inverse;
    // d is the inverse of e modulo (p - 1)(q - 1). With p = 11, q = 7 and e = 7, phi is 60 and d
    // is 43, since 7 * 43 = 301 = 5 * 60 + 1.
    bn_mul_n(phi.data(), p_minus_1.data(), q_minus_1.data(), h);
    const int phi_digits = bn_trimDigits(phi.data(), 2 * h);
    if (phi_digits > bn_MAX_DIGITS) return Vrisk_ERR_BAD_ARGUMENT;
    if (bn_modinv(inverse.data(), key->e, bn_trimDigits(key->e, key->exponentDigits), phi.data(),
                  phi_digits) == 0) {
      // No inverse exists when e shares a factor with p - 1 or q - 1, so such primes cannot serve
      // this exponent.
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    bn_copy(key->d, inverse.data(), phi_digits < n_digits ? phi_digits : n_digits);
  }
  // If either one is missing both are computed again, replacing a supplied one. In the example
  // above dp = 43 mod 10 = 3 and dq = 43 mod 6 = 1.
  if (is_zero(key->dp, h) || is_zero(key->dq, h)) {
    const int d_digits = bn_trimDigits(key->d, n_digits);
    if (d_digits == 0) return Vrisk_ERR_BAD_ARGUMENT;
    WipedDigits<bn_MAX_DIGITS + 1> remainder;
    if (divide_any(nullptr, remainder.data(), key->d, d_digits, p_minus_1.data(), hp1) != 0) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    // The remainder has only hp1 digits, which can be fewer than h, so the upper digits are
    // cleared first.
    bn_clear(key->dp, h);
    bn_copy(key->dp, remainder.data(), hp1);
    if (divide_any(nullptr, remainder.data(), key->d, d_digits, q_minus_1.data(), hq1) != 0) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    bn_clear(key->dq, h);
    bn_copy(key->dq, remainder.data(), hq1);
  }
  if (is_zero(key->qinv, h)) {
    WipedDigits<bn_MAX_DIGITS + 1> reduced, inverse;
    // q may be larger than p, so it is reduced before the inversion. For p = 11 and q = 7, qinv is
    // 8, since 7 * 8 = 56 = 5 * 11 + 1.
    if (divide_any(nullptr, reduced.data(), key->q, hq, key->p, hp) != 0) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    if (bn_modinv(inverse.data(), reduced.data(), hp, key->p, hp) == 0) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    bn_clear(key->qinv, h);
    bn_copy(key->qinv, inverse.data(), hp);
  }
  // Catches values that came out as zero, such as dp when d is a multiple of p - 1.
  if (is_zero(key->d, n_digits) || is_zero(key->dp, h) || is_zero(key->dq, h) ||
      is_zero(key->qinv, h)) {
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  if (bn_montgomeryParams(key->montgomeryP, key->p, hp, 3) == 0 ||
      bn_montgomeryParams(key->montgomeryQ, key->q, hq, 3) == 0) {
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  return 0;
}

// n's Montgomery parameters, which every private operation uses, made once.
int finish_modulus(RsaPrivateKeyBody* key) {
  // The trimmed count also fixes where the parts of montgomeryN lie; the blinding code finds R^2
  // at offset N + 1.
  const int N = bn_trimDigits(key->n, key->modulusDigits);
  return bn_montgomeryParams(key->montgomeryN, key->n, N, 2) == 0 ? Vrisk_ERR_BAD_ARGUMENT : 0;
}

}  // namespace

int rsa_finish_private(RsaPrivateKeyBody* key) {
  // finish_primes has to come first, because it may be what fills in n and its digit count.
  const int status = finish_primes(key);
  return status != 0 ? status : finish_modulus(key);
}

}  // namespace vrisk
