// Windowed Montgomery exponentiation for secret exponents.
//
// The exponent is scanned in fixed windows of w bits from the top of its ne
// digits, whatever their values: every window costs w squarings and one
// multiplication by a table entry (entry 0 is the Montgomery form of 1), and
// every table lookup reads the whole table and keeps the wanted entry under
// a mask. The sequence of operations and the memory touched thus depend on
// ne and n only, never on the exponent's bits.
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstring>
#include <utility>

#include "cipher/bn_internal.h"
#include "cipher/bn_limbs.h"
#include "cipher/bn_montgomery_ifma.h"
#include "cipher/bn_window_scan.h"
#include "cipher/cpu_features.h"
#include "cipher/object_block.h"
#include "cipher/vrisk.h"

namespace {

using vrisk::limb;

// The power table holds 2^w entries of n digits within this budget.
constexpr int kTableDigits = 32 * bn_MAX_DIGITS;
constexpr int kMaxWindow = 6;

// Digits of the table for moduli of up to max_n digits at the widest
// window they may use.
constexpr int table_digits_for(int max_n) {
  return (max_n << kMaxWindow) < kTableDigits ? max_n << kMaxWindow : kTableDigits;
}

// Width by exponent size: 1 bit below 160 bits, 3 below 256, 5 up to 512, 6
// above. Wider windows would save multiplications, but every constant-time
// lookup scans the whole table, and past 6 bits the scans cost more than the
// multiplications saved. Large moduli narrow the window to fit the table.
int window_width(long bits, int n) {
  int width = bits < 160 ? 1 : bits < 256 ? 3 : bits <= 512 ? 5 : kMaxWindow;
  while (width > 1 && (n << width) > kTableDigits) --width;
  return width;
}

// Montgomery products into a 2n-digit buffer whose low half is zero; the
// result is the high half.
struct Montgomery {
  const bn_digit* m;
  int n;
  bn_digit mu;
  limb mu64;
  const vrisk::LimbKernels* kernels;  // null for odd n

  void mul(bn_digit* out, const bn_digit* a, const bn_digit* b) const {
    if (kernels == nullptr) {
      bn_montgomeryMult_C(out, a, b, m, n, mu);
      return;
    }
    kernels->mul(out, a, n / 2, b, n / 2);
    reduce(out);
  }

  void sqr(bn_digit* out, const bn_digit* a) const {
    if (kernels == nullptr) {
      bn_montgomeryMult_C(out, a, a, m, n, mu);
      return;
    }
    kernels->sqr(out, a, n / 2);
    reduce(out);
  }

  void reduce(bn_digit* t) const {
    const limb top = kernels->redc(t, m, n / 2, mu64);
    vrisk::ct_reduce_once(t + n, m, n, static_cast<bn_digit>(top));
  }
};

// True when the exponent is zero; reads every digit.
bool is_zero(const bn_digit* e, int ne) {
  bn_digit any = 0;
  for (int i = 0; i < ne; ++i) any |= e[i];
  return any == 0;
}

// Masks selecting entry index of a table: all ones for that entry, zero for
// every other, computed without a branch.
void entry_masks(bn_digit* masks, int entries, bn_digit index) {
  for (int i = 0; i < entries; ++i)
    masks[i] = vrisk::ct_equal_mask(static_cast<bn_digit>(i), index);
}

// dst = table[index], reading every entry: each digit of dst is the OR of
// that digit of all entries, each under its entry's mask. Eight digits are
// gathered at a time in two 128-bit registers.
void lookup_portable(bn_digit* dst, const bn_digit* table, int entries, int n, bn_digit index) {
  bn_digit masks[1 << kMaxWindow];
  entry_masks(masks, entries, index);
  typedef bn_digit Lanes __attribute__((vector_size(16)));
  constexpr int kLanes = sizeof(Lanes) / sizeof(bn_digit);
  int j = 0;
  for (; j + 2 * kLanes <= n; j += 2 * kLanes) {
    Lanes low = {}, high = {};
    for (int i = 0; i < entries; ++i) {
      Lanes digits[2];
      std::memcpy(digits, table + static_cast<long>(i) * n + j, sizeof(digits));
      low |= digits[0] & masks[i];
      high |= digits[1] & masks[i];
    }
    std::memcpy(dst + j, &low, sizeof(low));
    std::memcpy(dst + j + kLanes, &high, sizeof(high));
  }
  for (; j < n; ++j) {
    bn_digit gathered = 0;
    for (int i = 0; i < entries; ++i) gathered |= table[static_cast<long>(i) * n + j] & masks[i];
    dst[j] = gathered;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i load(const bn_digit* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void store(bn_digit* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The same scan with four 256-bit registers: 32 digits of every entry a
// pass, then eight at a time, then the rest.
__attribute__((target("avx2"))) void lookup_avx2(bn_digit* dst, const bn_digit* table, int entries,
                                                 int n, bn_digit index) {
  bn_digit masks[1 << kMaxWindow];
  entry_masks(masks, entries, index);
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int i = 0; i < entries; ++i) {
      const __m256i mask = _mm256_set1_epi32(static_cast<int>(masks[i]));
      const bn_digit* row = table + static_cast<long>(i) * n + j;
      acc0 = _mm256_or_si256(acc0, _mm256_and_si256(load(row), mask));
      acc1 = _mm256_or_si256(acc1, _mm256_and_si256(load(row + 8), mask));
      acc2 = _mm256_or_si256(acc2, _mm256_and_si256(load(row + 16), mask));
      acc3 = _mm256_or_si256(acc3, _mm256_and_si256(load(row + 24), mask));
    }
    store(dst + j, acc0);
    store(dst + j + 8, acc1);
    store(dst + j + 16, acc2);
    store(dst + j + 24, acc3);
  }
  for (; j + 8 <= n; j += 8) {
    __m256i acc = _mm256_setzero_si256();
    for (int i = 0; i < entries; ++i) {
      const __m256i mask = _mm256_set1_epi32(static_cast<int>(masks[i]));
      acc =
          _mm256_or_si256(acc, _mm256_and_si256(load(table + static_cast<long>(i) * n + j), mask));
    }
    store(dst + j, acc);
  }
  for (; j < n; ++j) {
    bn_digit gathered = 0;
    for (int i = 0; i < entries; ++i) gathered |= table[static_cast<long>(i) * n + j] & masks[i];
    dst[j] = gathered;
  }
}
#endif

void lookup(bn_digit* dst, const bn_digit* table, int entries, int n, bn_digit index) {
#if defined(__x86_64__)
  static const bool avx2 = vrisk::cpu_has_avx2();
  if (avx2) {
    lookup_avx2(dst, table, entries, n, index);
    return;
  }
#endif
  lookup_portable(dst, table, entries, n, index);
}

}  // namespace

namespace {

// The exponentiation for moduli of up to MaxN digits, with its table and
// work space sized for them: the stack it takes grows with the modulus, so
// that small and common sizes run on small thread stacks.
template <int MaxN>
void exponentiate(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne, const bn_digit* m,
                  int n, const bn_digit* params) {
  Montgomery mont{m, n, params[0], 0, nullptr};
  if (n % 2 == 0) {
    mont.kernels = &vrisk::limb_kernels();
    mont.mu64 = vrisk::lift_mu(vrisk::load_limb(m), params[0]);
  }
  const long bits = 32L * ne;
  const int width = window_width(bits, n);
  const int entries = 1 << width;

  // Aligned to cache lines, so that no limb of the products or of the table
  // scan straddles two of them.
  alignas(64) std::array<bn_digit, table_digits_for(MaxN)> table;
  alignas(64) std::array<bn_digit, 5 * MaxN> work;
  bn_digit* current = work.data();   // 2n: the running value in the high half
  bn_digit* next = current + 2 * n;  // 2n: the next product
  bn_digit* entry = next + 2 * n;    // n: the looked-up table entry
  bn_clear(current, n);
  bn_clear(next, n);

  // T[0] = R mod m, T[1] = base R^(f-1) mod m (the Montgomery form of the
  // value base stands for), T[i] = T[i-1] T[1].
  bn_copy(table.data(), params + 1, n);
  mont.mul(next, base, params + n + 1);
  bn_copy(table.data() + n, next + n, n);
  for (int i = 2; i < entries; ++i) {
    mont.mul(next, table.data() + static_cast<long>(i - 1) * n, table.data() + n);
    bn_copy(table.data() + static_cast<long>(i) * n, next + n, n);
  }

  vrisk::scan_fixed_windows(
      e, ne, width, [&](bn_digit window) { lookup(current + n, table.data(), entries, n, window); },
      [&] {
        mont.sqr(next, current + n);
        std::swap(current, next);
      },
      [&](bn_digit window) {
        lookup(entry, table.data(), entries, n, window);
        mont.mul(next, current + n, entry);
        std::swap(current, next);
      });

  // Out of Montgomery form: one product with 1.
  bn_clear(entry, n);
  entry[0] = 1;
  mont.mul(next, current + n, entry);
  bn_copy(out, next + n, n);
  // The running values are partial powers by the secret exponent; leave
  // none of them, nor the table, on the stack.
  vrisk::secure_zero(table.data(), sizeof(bn_digit) * static_cast<size_t>(entries) * n);
  vrisk::secure_zero(work.data(), sizeof(bn_digit) * 5 * static_cast<size_t>(n));
}

}  // namespace

int bn_montgomeryExp(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne,
                     const bn_digit* m, int n, const bn_digit* params) {
  if (n >= 1 && n <= bn_MAX_DIGITS && ne > 0 && !is_zero(e, ne) &&
      vrisk::montgomery_exp_ifma(out, base, e, ne, m, n, params, window_width(32L * ne, n))) {
    return 0;
  }
  return vrisk::montgomery_exp_limbs(out, base, e, ne, m, n, params);
}

int vrisk::montgomery_exp_pair(const ExpOperands& first, const ExpOperands& second, int ne, int n) {
  if (n >= 1 && n <= bn_MAX_DIGITS && ne > 0 &&
      montgomery_exp_ifma_pair(first, second, ne, n, window_width(32L * ne, n))) {
    return 0;
  }
  if (bn_montgomeryExp(first.out, first.base, first.e, ne, first.m, n, first.params) != 0)
    return -1;
  return bn_montgomeryExp(second.out, second.base, second.e, ne, second.m, n, second.params);
}

int vrisk::montgomery_exp_limbs(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne,
                                const bn_digit* m, int n, const bn_digit* params) {
  if (n < 1 || n > bn_MAX_DIGITS) return -1;
  if (ne <= 0 || is_zero(e, ne)) {
    // x^0 = 1, without looking at the base.
    bn_clear(out, n);
    out[0] = 1;
    return 0;
  }
  static_assert(bn_MAX_DIGITS == 512, "size classes below end at bn_MAX_DIGITS");
  if (n <= 16) {
    exponentiate<16>(out, base, e, ne, m, n, params);
  } else if (n <= 32) {
    exponentiate<32>(out, base, e, ne, m, n, params);
  } else if (n <= 64) {
    exponentiate<64>(out, base, e, ne, m, n, params);
  } else if (n <= 128) {
    exponentiate<128>(out, base, e, ne, m, n, params);
  } else {
    exponentiate<bn_MAX_DIGITS>(out, base, e, ne, m, n, params);
  }
  return 0;
}
