// Karatsuba multiplication and squaring of even-length operands.
//
// With a = a_hi X + a_lo and b = b_hi X + b_lo (X = 2^(32h), n = 2h):
//   a b = a_hi b_hi X^2 + (s_a s_b - a_lo b_lo - a_hi b_hi) X + a_lo b_lo
// where s_a = a_lo + a_hi and s_b = b_lo + b_hi have h digits and a carry
// each. The middle product s_a s_b is formed as the h-digit product plus the
// carries' contributions, added under masks so that the work is the same
// whichever sums carried.
//
// The additions around the products run in one pass each over words: 64-bit
// limbs when h is even (the halves are then whole limbs), 32-bit digits
// otherwise.
#include <array>
#include <cstdint>
#include <type_traits>

#include "cipher/bn_internal.h"
#include "cipher/bn_limbs.h"
#include "cipher/vrisk.h"

namespace {

using vrisk::limb;

// Word access to a digit vector: Word is bn_digit or a 64-bit limb (two
// digits); Wide holds a word sum with its carry, Signed a word difference
// with its borrow.
template <typename Word>
struct Words;

template <>
struct Words<bn_digit> {
  using Wide = uint64_t;
  using Signed = int64_t;
  static constexpr int kDigits = 1;
  static bn_digit load(const bn_digit* p, int i) { return p[i]; }
  static void store(bn_digit* p, int i, bn_digit value) { p[i] = value; }
};

template <>
struct Words<limb> {
  using Wide = vrisk::dlimb;
  using Signed = __int128;
  static constexpr int kDigits = 2;
  static limb load(const bn_digit* p, int i) { return vrisk::load_limb(p + 2 * i); }
  static void store(bn_digit* p, int i, limb value) { vrisk::store_limb(p + 2 * i, value); }
};

// The Karatsuba steps around the three products, over words of type Word;
// hw is the half length h in words.
template <typename Word>
struct Steps {
  using W = Words<Word>;
  using Wide = typename W::Wide;
  using Signed = typename W::Signed;
  static constexpr int kBits = 32 * W::kDigits;
  // Limb vectors take the carry-chain kernels.
  static constexpr bool kLimbs = std::is_same_v<Word, limb>;

  // dst = x + y over hw words; the carry out.
  static Word add(bn_digit* dst, const bn_digit* x, const bn_digit* y, int hw) {
    if constexpr (kLimbs) return vrisk::limb_add_n(dst, x, y, hw);
    Wide carry = 0;
    for (int i = 0; i < hw; ++i) {
      const Wide sum = static_cast<Wide>(W::load(x, i)) + W::load(y, i) + carry;
      W::store(dst, i, static_cast<Word>(sum));
      carry = sum >> kBits;
    }
    return static_cast<Word>(carry);
  }

  // sum_x = x_lo + x_hi and sum_y = y_lo + y_hi over hw words; the carry
  // of sum_x, that of sum_y in carry_y.
  static Word add_pair(bn_digit* sum_x, const bn_digit* x_lo, const bn_digit* x_hi, bn_digit* sum_y,
                       const bn_digit* y_lo, const bn_digit* y_hi, int hw, Word& carry_y,
                       const vrisk::LimbKernels& k) {
    if constexpr (kLimbs) {
      return k.add_pair(sum_x, x_lo, x_hi, sum_y, y_lo, y_hi, hw, &carry_y);
    }
    carry_y = add(sum_y, y_lo, y_hi, hw);
    return add(sum_x, x_lo, x_hi, hw);
  }

  // mid[hw..2hw) += (x & mask_x) + (y & mask_y); returns the carry (0 to
  // 2). masked has room for 2 hw words.
  static Word add_masked(bn_digit* mid, const bn_digit* x, Word mask_x, const bn_digit* y,
                         Word mask_y, int hw, bn_digit* masked, const vrisk::LimbKernels& k) {
    if constexpr (kLimbs) {
      bn_digit* masked_y = masked + 2 * hw;
      for (int i = 0; i < hw; ++i) {
        W::store(masked, i, W::load(x, i) & mask_x);
        W::store(masked_y, i, W::load(y, i) & mask_y);
      }
      return k.add_two(mid + 2 * hw, mid + 2 * hw, masked, masked_y, hw, false);
    }
    Wide carry = 0;
    for (int i = 0; i < hw; ++i) {
      const Wide sum = static_cast<Wide>(W::load(mid, hw + i)) + (W::load(x, i) & mask_x) +
                       (W::load(y, i) & mask_y) + carry;
      W::store(mid, hw + i, static_cast<Word>(sum));
      carry = sum >> kBits;
    }
    return static_cast<Word>(carry);
  }

  // dst[h..4h) += mid - dst[0..2h) - dst[2h..4h), mid being 2hw words and a
  // top word: first mid less both outer products in place (the result is
  // not negative), then mid added at word hw, the carry run to the top.
  static void combine(bn_digit* dst, bn_digit* mid, Word mid_top, int hw,
                      const vrisk::LimbKernels& k) {
    const int nw = 2 * hw;
    Wide carry = 0;
    if constexpr (kLimbs) {
      mid_top -= k.add_two(mid, mid, dst, dst + 2 * nw, nw, true);
      carry = vrisk::limb_add_n(dst + 2 * hw, dst + 2 * hw, mid, nw);
    } else {
      Signed borrow = 0;
      for (int i = 0; i < nw; ++i) {
        const Signed difference =
            static_cast<Signed>(W::load(mid, i)) - W::load(dst, i) - W::load(dst, nw + i) + borrow;
        W::store(mid, i, static_cast<Word>(difference));
        borrow = difference >> kBits;  // arithmetic: 0, -1 or -2
      }
      mid_top = static_cast<Word>(mid_top + static_cast<Word>(borrow));
      for (int i = 0; i < nw; ++i) {
        const Wide sum = static_cast<Wide>(W::load(dst, hw + i)) + W::load(mid, i) + carry;
        W::store(dst, hw + i, static_cast<Word>(sum));
        carry = sum >> kBits;
      }
    }
    carry += mid_top;
    for (int i = hw + nw; i < 2 * nw; ++i) {
      const Wide sum = static_cast<Wide>(W::load(dst, i)) + carry;
      W::store(dst, i, static_cast<Word>(sum));
      carry = sum >> kBits;
    }
  }
};

// The scratch a product of n digits needs at its level and below: the two
// sums (h digits each), the middle product (n) and masked copies of both
// sums (2h), then the same for the half size.
constexpr int scratch_digits(int n) {
  return n < 2 ? 0 : 4 * (n / 2) + n + scratch_digits(n / 2);
}

// The schoolbook products below the cut-over: even lengths straight on the
// limb kernels, odd ones through the digit form.
void schoolbook_mul(bn_digit* out, const bn_digit* x, const bn_digit* y, int h,
                    const vrisk::LimbKernels& k) {
  if (h % 2 == 0) {
    k.mul(out, x, h / 2, y, h / 2);
  } else {
    bn_mul_n(out, x, y, h);
  }
}

void schoolbook_sqr(bn_digit* out, const bn_digit* x, int h, const vrisk::LimbKernels& k) {
  if (h % 2 == 0) {
    k.sqr(out, x, h / 2);
  } else {
    bn_sqr_n(out, x, h);
  }
}

template <typename Word>
void karatsuba_mul_words(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n,
                         bn_digit* scratch, const vrisk::LimbKernels& k);
template <typename Word>
void karatsuba_sqr_words(bn_digit* dst, const bn_digit* a, int n, bn_digit* scratch,
                         const vrisk::LimbKernels& k);

void karatsuba_mul(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n, bn_digit* scratch,
                   const vrisk::LimbKernels& k) {
  if ((n / 2) % 2 == 0) {
    karatsuba_mul_words<limb>(dst, a, b, n, scratch, k);
  } else {
    karatsuba_mul_words<bn_digit>(dst, a, b, n, scratch, k);
  }
}

void karatsuba_sqr(bn_digit* dst, const bn_digit* a, int n, bn_digit* scratch,
                   const vrisk::LimbKernels& k) {
  if ((n / 2) % 2 == 0) {
    karatsuba_sqr_words<limb>(dst, a, n, scratch, k);
  } else {
    karatsuba_sqr_words<bn_digit>(dst, a, n, scratch, k);
  }
}

template <typename Word>
void karatsuba_mul_words(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n,
                         bn_digit* scratch, const vrisk::LimbKernels& k) {
  using S = Steps<Word>;
  const int h = n / 2;
  const int hw = h / Words<Word>::kDigits;
  bn_digit* sum_a = scratch;
  bn_digit* sum_b = sum_a + h;
  bn_digit* mid = sum_b + h;
  bn_digit* masked = mid + n;
  bn_digit* below = masked + 2 * h;
  auto half_product = [&](bn_digit* out, const bn_digit* x, const bn_digit* y) {
    if (h % 2 == 0 && h >= 32) {
      karatsuba_mul(out, x, y, h, below, k);
    } else {
      schoolbook_mul(out, x, y, h, k);
    }
  };
  half_product(dst, a, b);
  half_product(dst + n, a + h, b + h);
  Word carry_b;
  const Word carry_a = S::add_pair(sum_a, a, a + h, sum_b, b, b + h, hw, carry_b, k);
  half_product(mid, sum_a, sum_b);
  const Word mid_top =
      S::add_masked(mid, sum_b, Word{0} - carry_a, sum_a, Word{0} - carry_b, hw, masked, k) +
      (carry_a & carry_b);
  S::combine(dst, mid, mid_top, hw, k);
}

template <typename Word>
void karatsuba_sqr_words(bn_digit* dst, const bn_digit* a, int n, bn_digit* scratch,
                         const vrisk::LimbKernels& k) {
  using S = Steps<Word>;
  const int h = n / 2;
  const int hw = h / Words<Word>::kDigits;
  bn_digit* sum = scratch;
  bn_digit* mid = sum + h;
  bn_digit* masked = mid + n;
  bn_digit* below = masked + 2 * h;
  auto half_square = [&](bn_digit* out, const bn_digit* x) {
    if (h % 2 == 0 && h >= 64) {
      karatsuba_sqr(out, x, h, below, k);
    } else {
      schoolbook_sqr(out, x, h, k);
    }
  };
  half_square(dst, a);
  half_square(dst + n, a + h);
  const Word carry = S::add(sum, a, a + h, hw);
  half_square(mid, sum);
  const Word mask = Word{0} - carry;
  const Word mid_top = S::add_masked(mid, sum, mask, sum, mask, hw, masked, k) + carry;
  S::combine(dst, mid, mid_top, hw, k);
}

using Scratch = std::array<bn_digit, scratch_digits(vrisk::kKaratsubaMaxDigits)>;

}  // namespace

void bn_karatsuba_mul_n(bn_digit* dst, const bn_digit* a, const bn_digit* b, int n) {
  if (n % 2 != 0 || n < 2 || n > vrisk::kKaratsubaMaxDigits) {
    bn_mul_n(dst, a, b, n);
    return;
  }
  Scratch scratch;
  karatsuba_mul(dst, a, b, n, scratch.data(), vrisk::limb_kernels());
}

void bn_karatsuba_sqr_n(bn_digit* dst, const bn_digit* a, int n) {
  if (n % 2 != 0 || n < 2 || n > vrisk::kKaratsubaMaxDigits) {
    bn_sqr_n(dst, a, n);
    return;
  }
  Scratch scratch;
  karatsuba_sqr(dst, a, n, scratch.data(), vrisk::limb_kernels());
}
