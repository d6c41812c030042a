// Comparison of equal-length digit vectors.
#include "cipher/vrisk.h"

int bn_cmp(const bn_digit* a, const bn_digit* b, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}
