// Montgomery parameters, reduction and product. R = 2^(32n) for an n-digit
// modulus. Even digit counts run on the 64-bit limb kernels (R is then also
// 2^(64 n/2)); odd counts on 32-bit digits. The final conditional
// subtraction always runs in constant time.
#include <array>

#include "cipher/bn_internal.h"
#include "cipher/bn_limbs.h"
#include "cipher/vrisk.h"

using vrisk::limb;

bn_digit bn_montgomeryParams(bn_digit* params, const bn_digit* m, int n, int f) {
  if (n < 1 || n > bn_MAX_DIGITS || f < 1 || f > 3) return 0;
  // 2^(32 f n) mod m into digits n+1..2n, then 2^(32n) mod m into 1..n.
  std::array<bn_digit, bn_MAX_DIVIDEND_DIGITS> power;
  bn_clear(power.data(), f * n);
  power[f * n] = 1;
  if (bn_div_qr(nullptr, params + n + 1, power.data(), f * n + 1, m, n) != 0) return 0;
  bn_clear(power.data(), n);
  power[n] = 1;
  bn_div_qr(nullptr, params + 1, power.data(), n + 1, m, n);

  const bn_digit two_to_32[2] = {0, 1};
  bn_digit inverse[2];
  bn_modinv(inverse, m, 1, two_to_32, 2);  // none for an even m: mu is then 0
  params[0] = 0u - inverse[0];
  return params[0];
}

void bn_montgomeryMod(bn_digit* t, const bn_digit* m, int n, bn_digit mu) {
  bn_digit top;
  if (n % 2 == 0) {
    const limb mu64 = vrisk::lift_mu(vrisk::load_limb(m), mu);
    top = static_cast<bn_digit>(vrisk::limb_kernels().redc(t, m, n / 2, mu64));
  } else {
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      const bn_digit u = mu * t[i];
      const uint64_t sum = static_cast<uint64_t>(t[i + n]) + bn_addmul_1(t + i, m, n, u) + carry;
      t[i + n] = static_cast<bn_digit>(sum);
      carry = sum >> 32;
    }
    top = static_cast<bn_digit>(carry);
  }
  vrisk::ct_reduce_once(t + n, m, n, top);
}

void bn_montgomeryMult_C(bn_digit* out, const bn_digit* a, const bn_digit* b, const bn_digit* m,
                         int n, bn_digit mu) {
  // Interleaved: after step i the accumulator is out[i+1..i+n] plus a carry
  // of up to two bits, and out[i] has become zero.
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const bn_digit u = mu * (out[i] + a[i] * b[0]);
    const uint64_t product_carry = bn_addmul_1(out + i, b, n, a[i]);
    const uint64_t reduction_carry = bn_addmul_1(out + i, m, n, u);
    const uint64_t sum = product_carry + reduction_carry + carry;
    out[i + n] = static_cast<bn_digit>(sum);
    carry = sum >> 32;
  }
  vrisk::ct_reduce_once(out + n, m, n, static_cast<bn_digit>(carry));
}

void bn_montgomeryMult(bn_digit* out, const bn_digit* a, const bn_digit* b, const bn_digit* m,
                       int n, bn_digit mu) {
  if (n % 2 != 0) {
    bn_montgomeryMult_C(out, a, b, m, n, mu);
    return;
  }
  // The product overwrites the zero low half, which the reduction clears
  // again.
  const vrisk::LimbKernels& kernels = vrisk::limb_kernels();
  kernels.mul(out, a, n / 2, b, n / 2);
  const limb mu64 = vrisk::lift_mu(vrisk::load_limb(m), mu);
  const limb top = kernels.redc(out, m, n / 2, mu64);
  vrisk::ct_reduce_once(out + n, m, n, static_cast<bn_digit>(top));
}
