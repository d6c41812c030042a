// DSA verification. r and s must lie in [1, q - 1]: without that check the
// pair r = 1, s = 0 would verify every message under every key.
#include "cipher/bn_internal.h"
#include "cipher/dl_internal.h"
#include "cipher/dsa_signature_form.h"

namespace {

// Checks a signature by recomputing r from the public value y. Parsing and the range check come
// before the arithmetic; a zero s would have no inverse. The result is 1 for a match and 0 for a
// mismatch, malformed input or failed arithmetic, while a wrong key type gives an error code. A
// private key also works, as its body holds y too.
constexpr int kQ = vrisk::kDsaSubgroupDigits;

bool in_range(const bn_digit* value, const bn_digit* q) {
  return bn_trimDigits(value, kQ) != 0 && bn_cmp(value, q, kQ) < 0;
}

}  // namespace

int Vrisk_dsaVerify(void* key, int flags, void* /*spare*/, const unsigned char* message, int length,
                    const unsigned char* signature, int signatureLength, void* /*spare2*/) {
  const int type = Vrisk_getType(key);
  if (type != Vrisk_T_DSA_PUBLIC && type != Vrisk_T_DSA_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
  auto* body = static_cast<vrisk::DlKeyBody*>(key);
  bn_digit r[kQ], s[kQ];
  if (!vrisk::dsa_read_signature((flags & Vrisk_DSA_DER) != 0, signature, signatureLength, r, s)) {
    return 0;
  }
  unsigned char digest[20];
  if (vrisk::dsa_digest(flags, message, length, digest) != 0) return 0;
  const bn_digit* q = body->q;
  if (!in_range(r, q) || !in_range(s, q)) return 0;
  const int n = body->pDigits;

  bn_digit h[kQ], w[kQ], u1[kQ], u2[kQ];
  bn_readData(h, kQ, digest, sizeof(digest));
  if (bn_modinv(w, s, kQ, q, kQ) == 0) return 0;
  // With p = 23, q = 11, g = 4, y = 18, h = 5 and the signature (5, 10), w is 10 and u1 = u2 = 6.
  // Then 4^6 * 18^6 mod 23 = 16, and 16 mod 11 = 5 equals r.
  bn_mulmod(u1, h, kQ, w, kQ, q, kQ);
  bn_mulmod(u2, r, kQ, w, kQ, q, kQ);
  bn_digit a[bn_MAX_DIGITS], b[bn_MAX_DIGITS], v[bn_MAX_DIGITS], v_mod_q[kQ];
  if (bn_montgomeryExp(a, body->g, u1, kQ, body->p, n, body->montgomeryP) != 0 ||
      bn_montgomeryExp(b, body->y, u2, kQ, body->p, n, body->montgomeryP) != 0 ||
      bn_mulmod(v, a, n, b, n, body->p, n) != 0) {
    return 0;
  }
  vrisk::divide_any(nullptr, v_mod_q, v, n, q, kQ);
  return bn_cmp(v_mod_q, r, kQ) == 0 ? 1 : 0;
}
