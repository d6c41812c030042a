// Shifts of digit vectors by 1 to 31 bits.
#include "cipher/vrisk.h"

bn_digit bn_rshift(bn_digit* dst, const bn_digit* src, int n, int s) {
  if (n <= 0) return 0;
  const bn_digit out = src[0] << (32 - s);
  // Ascending, so that dst may lie at or below src.
  for (int i = 0; i + 1 < n; ++i) dst[i] = (src[i] >> s) | (src[i + 1] << (32 - s));
  dst[n - 1] = src[n - 1] >> s;
  return out;
}

bn_digit bn_lshift(bn_digit* dst, const bn_digit* src, int n, int s) {
  if (n <= 0) return 0;
  const bn_digit out = src[n - 1] >> (32 - s);
  // Descending, so that dst may lie at or above src.
  for (int i = n - 1; i > 0; --i) dst[i] = (src[i] << s) | (src[i - 1] >> (32 - s));
  dst[0] = src[0] << s;
  return out;
}
