// Random digit vectors from a caller's byte source.
#include "cipher/vrisk.h"

void bn_random(bn_digit* a, int n, int bits, bn_byteSource source, void* context) {
  if (n <= 0) return;
  // With bits outside 1 to 32 * n, all n digits are filled.
  const bool bounded = bits > 0 && bits <= 32 * n;
  const int top = bounded ? (bits - 1) / 32 : n - 1;
  for (int i = top + 1; i < n; ++i) a[i] = 0;
  for (int i = top; i >= 0; --i) {
    bn_digit digit = 0;
    for (int byte = 0; byte < 4; ++byte) {
      digit = (digit << 8) | static_cast<bn_digit>(source(context) & 0xff);
    }
    a[i] = digit;
  }
  // For bits = 40, top is 1 and the shift by 24 keeps 8 bits, the highest of which may be zero.
  if (bounded && bits % 32 != 0) a[top] >>= 32 - bits % 32;
}
