// Long division in base 2^32 with normalisation, and the remainder by one
// digit.
#include <array>

#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"

int bn_div_qr(bn_digit* q, bn_digit* r, const bn_digit* u, int nu, const bn_digit* v, int nv) {
  if (nv < 1 || nu < nv || nv > bn_MAX_DIGITS || nu > bn_MAX_DIVIDEND_DIGITS || v[nv - 1] == 0) {
    return -1;
  }
  std::array<bn_digit, bn_MAX_DIVIDEND_DIGITS + 1> dividend;
  std::array<bn_digit, bn_MAX_DIGITS> divisor;
  bn_digit* un = dividend.data();
  bn_digit* vn = divisor.data();

  // Normalise: shift both so that the divisor's top digit has its top bit set;
  // the bits shifted out of the dividend's top become digit nu.
  const int shift = __builtin_clz(v[nv - 1]);
  if (shift > 0) {
    bn_lshift(vn, v, nv, shift);
    un[nu] = bn_lshift(un, u, nu, shift);
  } else {
    bn_copy(vn, v, nv);
    bn_copy(un, u, nu);
    un[nu] = 0;
  }

  const uint64_t top = vn[nv - 1];
  for (int j = nu - nv; j >= 0; --j) {
    const bn_digit high = un[j + nv];
    uint64_t estimate;
    if (high >= top) {
      // The estimate would not fit a digit. 2^32 - 1 is then at most one too
      // large (the divisor is normalised), which the add-back below corrects.
      estimate = 0xffffffffu;
    } else {
      const uint64_t numerator = (static_cast<uint64_t>(high) << 32) | un[j + nv - 1];
      estimate = numerator / top;
      uint64_t remainder = numerator % top;
      if (nv >= 2) {
        while (estimate != 0 && estimate * vn[nv - 2] > ((remainder << 32) | un[j + nv - 2])) {
          --estimate;
          remainder += top;
          if (remainder > 0xffffffffu) break;
        }
      }
    }
    if (estimate != 0) {
      const bn_digit digit = static_cast<bn_digit>(estimate);
      const bn_digit borrow = bn_submul_1(un + j, vn, nv, digit);
      if (borrow > high) {
        bn_add_n(un + j, un + j, vn, nv);
        --estimate;
      }
      un[j + nv] = 0;
    }
    if (q != nullptr) q[j] = static_cast<bn_digit>(estimate);
  }

  if (r != nullptr) {
    if (shift > 0) {
      bn_rshift(r, un, nv, shift);
    } else {
      bn_copy(r, un, nv);
    }
  }
  return 0;
}

bn_digit bn_mod_1(const bn_digit* a, int n, bn_digit d) {
  uint64_t remainder = 0;
  for (int i = n - 1; i >= 0; --i) remainder = ((remainder << 32) | a[i]) % d;
  return static_cast<bn_digit>(remainder);
}

namespace vrisk {

int divide_any(bn_digit* q, bn_digit* r, const bn_digit* u, int nu, const bn_digit* v, int nv) {
  if (nu < nv) {
    if (nv > bn_MAX_DIGITS) return -1;
    // The quotient is zero and the remainder is u itself.
    std::array<bn_digit, bn_MAX_DIGITS> copy;
    bn_copy(copy.data(), u, nu);
    bn_clear(copy.data() + nu, nv - nu);
    if (q != nullptr) q[0] = 0;
    if (r != nullptr) bn_copy(r, copy.data(), nv);
    return 0;
  }
  return bn_div_qr(q, r, u, nu, v, nv);
}

}  // namespace vrisk
