// Multiply-accumulate of a vector by one digit. Digit pairs are processed as
// 64-bit limbs (a 64 x 32-bit product per step), the odd top digit alone.
#include "cipher/bn_limbs.h"
#include "cipher/vrisk.h"

using vrisk::dlimb;
using vrisk::limb;
using vrisk::load_limb;
using vrisk::store_limb;

bn_digit bn_addmul_1(bn_digit* acc, const bn_digit* a, int n, bn_digit d) {
  limb carry = 0;  // stays below 2^32
  const int pairs = n / 2;
#pragma GCC unroll 8
  for (int i = 0; i < pairs; ++i) {
    // The sum is at most (2^64 - 1)(2^32 - 1) + (2^64 - 1) + (2^32 - 1) = 2^96 - 1, so the part
    // above bit 64 still fits one digit.
    const dlimb t = static_cast<dlimb>(load_limb(a + 2 * i)) * d + load_limb(acc + 2 * i) + carry;
    store_limb(acc + 2 * i, static_cast<limb>(t));
    carry = static_cast<limb>(t >> 64);
  }
  if (n & 1) {
    const uint64_t t = static_cast<uint64_t>(a[n - 1]) * d + acc[n - 1] + carry;
    acc[n - 1] = static_cast<bn_digit>(t);
    carry = t >> 32;
  }
  return static_cast<bn_digit>(carry);
}

// The borrow out of the top digit is returned, not applied to acc[n]. With n = 1, acc 5, a 3 and d
// 2, the digit becomes 2^32 - 1 and the result is 1.
bn_digit bn_submul_1(bn_digit* acc, const bn_digit* a, int n, bn_digit d) {
  limb borrow = 0;  // stays below 2^32
  const int pairs = n / 2;
#pragma GCC unroll 8
  for (int i = 0; i < pairs; ++i) {
    const dlimb t = static_cast<dlimb>(load_limb(a + 2 * i)) * d + borrow;
    const limb low = static_cast<limb>(t);
    const limb value = load_limb(acc + 2 * i);
    store_limb(acc + 2 * i, value - low);
    // The high part reaches 2^32 - 1 only when low is 0, where the comparison adds nothing, so
    // borrow stays within one digit.
    borrow = static_cast<limb>(t >> 64) + (value < low ? 1 : 0);
  }
  if (n & 1) {
    const uint64_t t = static_cast<uint64_t>(a[n - 1]) * d + borrow;
    const bn_digit low = static_cast<bn_digit>(t);
    const bn_digit value = acc[n - 1];
    acc[n - 1] = value - low;
    borrow = (t >> 32) + (value < low ? 1 : 0);
  }
  return static_cast<bn_digit>(borrow);
}
