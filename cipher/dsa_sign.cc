// DSA signatures: r = (g^k mod p) mod q and s = k^-1 (H + x r) mod q, with
// k uniform in [1, q - 1] and drawn again when r or s comes out zero. k is
// inverted as k^(q - 2) mod q by the constant-time exponentiation.
#include "cipher/bn_internal.h"
#include "cipher/dl_internal.h"
#include "cipher/dsa_signature_form.h"
#include "cipher/object_block.h"
#include "cipher/wiped.h"

namespace {

constexpr int kQ = vrisk::kDsaSubgroupDigits;

// (a + b) mod q for a, b below q.
void add_mod_q(bn_digit* out, const bn_digit* a, const bn_digit* b, const bn_digit* q) {
  bn_digit sum[kQ + 1];
  sum[kQ] = bn_add_n(sum, a, b, kQ);
  vrisk::divide_any(nullptr, out, sum, kQ + 1, q, kQ);
}

}  // namespace

int Vrisk_dsaSign(void* key, int flags, void* /*spare*/, const unsigned char* message, int length,
                  unsigned char* out) {
  if (Vrisk_getType(key) != Vrisk_T_DSA_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
  auto* body = static_cast<vrisk::DlKeyBody*>(key);
  unsigned char digest[20];
  if (vrisk::dsa_digest(flags, message, length, digest) != 0) return Vrisk_ERR_UNSUPPORTED;
  const bool der = (flags & Vrisk_DSA_DER) != 0;
  if (out == nullptr) return der ? vrisk::kDsaDerMaximum : vrisk::kDsaRawLength;
  void* context = vrisk::header_of(key)->context;
  const bn_digit* q = body->q;
  const int n = body->pDigits;

  bn_digit h[kQ], h_mod_q[kQ];
  bn_readData(h, kQ, digest, sizeof(digest));
  vrisk::divide_any(nullptr, h_mod_q, h, kQ, q, kQ);
  vrisk::WipedDigits<2 * kQ + 1> q_params;
  if (bn_montgomeryParams(q_params.data(), q, kQ, 2) == 0) return Vrisk_ERR_BAD_ARGUMENT;
  bn_digit q_minus_2[kQ];
  bn_sub_1(q_minus_2, q, kQ, 2);

  vrisk::WipedDigits<kQ> k, k_inverse, xr, sum;
  bn_digit r[kQ], s[kQ];
  vrisk::WipedDigits<bn_MAX_DIGITS> power;
  for (;;) {
    const int status = vrisk::dl_random_below_q(k.data(), q, context);
    if (status < 0) return status;
    if (bn_montgomeryExp(power.data(), body->g, k.data(), kQ, body->p, n, body->montgomeryP) != 0) {
      return Vrisk_ERR_BAD_ARGUMENT;
    }
    vrisk::divide_any(nullptr, r, power.data(), n, q, kQ);
    if (bn_trimDigits(r, kQ) == 0) continue;
    bn_montgomeryExp(k_inverse.data(), k.data(), q_minus_2, kQ, q, kQ, q_params.data());
    bn_mulmod(xr.data(), body->x, kQ, r, kQ, q, kQ);
    add_mod_q(sum.data(), xr.data(), h_mod_q, q);
    bn_mulmod(s, k_inverse.data(), kQ, sum.data(), kQ, q, kQ);
    if (bn_trimDigits(s, kQ) != 0) break;
  }
  return vrisk::dsa_write_signature(der, r, s, out);
}
