// Addition and subtraction of digit vectors with carry and borrow. The
// vector forms run over every digit whatever the values, so that they can
// take part in constant-time computations; they add digit pairs as 64-bit
// limbs and the odd top digit alone.
#include <cstdint>

#include "cipher/bn_limbs.h"
#include "cipher/vrisk.h"

using vrisk::dlimb;
using vrisk::limb;
using vrisk::load_limb;
using vrisk::store_limb;

namespace {

// dst[i..n) = src[i..n) + carry over the remaining digits; the carry out.
bn_digit propagate_carry(bn_digit* dst, const bn_digit* src, int i, int n, limb carry) {
  for (; i + 1 < n; i += 2) {
    const dlimb sum = static_cast<dlimb>(load_limb(src + i)) + carry;
    store_limb(dst + i, static_cast<limb>(sum));
    carry = static_cast<limb>(sum >> 64);
  }
  if (i < n) {
    const uint64_t sum = static_cast<uint64_t>(src[i]) + carry;
    dst[i] = static_cast<bn_digit>(sum);
    carry = sum >> 32;
  }
  return static_cast<bn_digit>(carry);
}

// The counterpart for subtraction: dst[i..n) = src[i..n) - borrow, returning the borrow out.
bn_digit propagate_borrow(bn_digit* dst, const bn_digit* src, int i, int n, limb borrow) {
  for (; i + 1 < n; i += 2) {
    const limb value = load_limb(src + i);
    store_limb(dst + i, value - borrow);
    // With a borrow of 1 this holds only for a zero limb, which has just wrapped to all ones and
    // passes the borrow on.
    borrow = value < borrow ? 1 : 0;
  }
  if (i < n) {
    const uint64_t difference = static_cast<uint64_t>(src[i]) - borrow;
    dst[i] = static_cast<bn_digit>(difference);
    // A negative difference wraps in 64 bits and sets bit 63: 0 - 1 stores 0xffffffff and leaves a
    // borrow of 1.
    borrow = difference >> 63;
  }
  return static_cast<bn_digit>(borrow);
}

}  // namespace

// Adds a single digit and returns the carry out, which is d itself when n is 0. Unlike the vector
// forms it stops once the carry is used up, so its time depends on the values.
bn_digit bn_add_1(bn_digit* dst, const bn_digit* src, int n, bn_digit d) {
  uint64_t carry = d;
  int i = 0;
  for (; i < n && carry != 0; ++i) {
    const uint64_t sum = static_cast<uint64_t>(src[i]) + carry;
    dst[i] = static_cast<bn_digit>(sum);
    carry = sum >> 32;
  }
  // The digits above the stopping point are unchanged; in place they are already there, otherwise
  // they must be copied.
  if (dst != src) {
    for (; i < n; ++i) dst[i] = src[i];
  }
  return static_cast<bn_digit>(carry);
}

// Subtracts a single digit with the same early stop as bn_add_1. The borrow starts as d and is 0
// or 1 after the first digit.
bn_digit bn_sub_1(bn_digit* dst, const bn_digit* src, int n, bn_digit d) {
  bn_digit borrow = d;
  int i = 0;
  for (; i < n && borrow != 0; ++i) {
    const uint64_t difference = static_cast<uint64_t>(src[i]) - borrow;
    dst[i] = static_cast<bn_digit>(difference);
    borrow = static_cast<bn_digit>(difference >> 63);
  }
  if (dst != src) {
    for (; i < n; ++i) dst[i] = src[i];
  }
  return borrow;
}

bn_digit bn_add_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n) {
  const int pairs = n / 2;
  // For n = 5 two limbs cover digits 0 to 3, and digit 4 follows below with their carry.
  limb carry = pairs > 0 ? vrisk::limb_add_n(dst, a, b, pairs) : 0;
  if (n & 1) {
    const uint64_t sum = static_cast<uint64_t>(a[n - 1]) + b[n - 1] + carry;
    dst[n - 1] = static_cast<bn_digit>(sum);
    carry = sum >> 32;
  }
  return static_cast<bn_digit>(carry);
}

bn_digit bn_sub_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n) {
  const int pairs = n / 2;
  limb borrow = pairs > 0 ? vrisk::limb_sub_n(dst, a, b, pairs) : 0;
  if (n & 1) {
    // The lowest possible value is -2^32, so bit 63 still tells the borrow exactly.
    const uint64_t difference = static_cast<uint64_t>(a[n - 1]) - b[n - 1] - borrow;
    dst[n - 1] = static_cast<bn_digit>(difference);
    borrow = difference >> 63;
  }
  return static_cast<bn_digit>(borrow);
}

// Needs na >= nb and room for na digits in dst. The common nb digits are added first, since their
// carry feeds the run over the rest of a.
bn_digit bn_add_nm(bn_digit* dst, const bn_digit* a, int na, const bn_digit* b, int nb) {
  return propagate_carry(dst, a, nb, na, bn_add_n(dst, a, b, nb));
}

// The same scheme with a borrow, under the same condition na >= nb; a result of 1 means a was less
// than b.
bn_digit bn_sub_nm(bn_digit* dst, const bn_digit* a, int na, const bn_digit* b, int nb) {
  return propagate_borrow(dst, a, nb, na, bn_sub_n(dst, a, b, nb));
}
