// RSA key generation: two primes of half the size, each with its top two
// bits set so that n has exactly the bits asked for.
#include "cipher/bn_internal.h"
#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace {

constexpr int kMinimumBits = 1024;

// The digits of a DER INTEGER exponent (non-negative, short length form);
// the digit count or -1.
int read_exponent(const unsigned char* der, bn_digit* digits, int room) {
  if (der == nullptr || der[0] != 0x02 || der[1] == 0 || der[1] >= 0x80) return -1;
  if ((der[2] & 0x80) != 0) return -1;
  const int used = bn_readData(digits, room, der + 2, der[1]);
  return used <= 0 ? -1 : used;
}

// One prime of c bits (top two set) with gcd(e, p - 1) = 1, in h digits.
int find_prime(bn_digit* p, int h, int c, const bn_digit* e, int ne, void* context) {
  const int certainty = c < 512 ? 80 : 12;
  vrisk::WipedDigits<bn_MAX_DIGITS> p_minus_1;
  for (;;) {
    unsigned char probe;
    const int drawn = Vrisk_rng(context, &probe, 1, nullptr);
    if (drawn < 0) return drawn;
    bn_random(p, h, c, Vrisk_rngByte, context);
    bn_putBit(p, c - 1, 1);
    bn_putBit(p, c - 2, 1);
    if (bn_findPrime(p, h, c, -certainty, 0, Vrisk_rngByte, context) != 1) continue;
    bn_sub_1(p_minus_1.data(), p, h, 1);
    if (bn_gcdEq1(e, ne, p_minus_1.data(), h) == 1) return 0;
  }
}

}  // namespace

int Vrisk_rsaKeyGen(void** handle, void* context, int bits, const unsigned char* exponent) {
  if (context == nullptr || Vrisk_getType(context) != Vrisk_T_SW_CONTEXT) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  if (bits % 2 != 0 || bits < kMinimumBits || bits > 32 * bn_MAX_DIGITS) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  const int k = (bits + 7) / 8;
  const int N = (bits + 31) / 32;
  const int c = bits / 2;
  const int h = (c + 31) / 32;
  bn_digit e[bn_MAX_DIGITS];
  const int ne = read_exponent(exponent, e, N);
  if (ne < 0 || !vrisk::rsa_exponent_usable(e, ne)) return Vrisk_ERR_UNSUPPORTED;

  vrisk::WipedDigits<bn_MAX_DIGITS> first, second;
  int status = find_prime(first.data(), h, c, e, ne, context);
  do {
    if (status == 0) status = find_prime(second.data(), h, c, e, ne, context);
  } while (status == 0 && bn_cmp(first.data(), second.data(), h) == 0);
  if (status < 0) return status;

  vrisk::RsaPrivateKeyBody* key = vrisk::rsa_make_private(handle, context, k, N, ne, h);
  if (key == nullptr) return Vrisk_ERR_NO_MEMORY;
  const bool first_larger = bn_cmp(first.data(), second.data(), h) > 0;
  bn_copy(key->p, first_larger ? first.data() : second.data(), h);
  bn_copy(key->q, first_larger ? second.data() : first.data(), h);
  bn_copy(key->e, e, ne);
  if (vrisk::rsa_finish_private(key) != 0) {
    Vrisk_dispose(handle);
    return Vrisk_ERR_UNSUPPORTED;
  }
  return 0;
}
