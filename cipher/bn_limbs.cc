// The 64-bit limb kernels: a portable set in C and, on x86-64 processors with
// BMI2 and ADX, a set whose multiply-accumulate row is written with mulx
// (which leaves the flags alone) and the two carry chains adcx and adox, so
// that the low and high halves of the products are summed in parallel.
#include "cipher/bn_limbs.h"

#include <array>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vrisk {
namespace {

limb addmul_1_portable(bn_digit* r, const bn_digit* a, int n, limb b) {
  limb carry = 0;
  for (int i = 0; i < n; ++i) {
    const dlimb t = static_cast<dlimb>(load_limb(a + 2 * i)) * b + load_limb(r + 2 * i) + carry;
    store_limb(r + 2 * i, static_cast<limb>(t));
    carry = static_cast<limb>(t >> 64);
  }
  return carry;
}

// r (2n limbs) = 2 r + the squares a[i]^2 at limb 2i; the result fits.
void double_add_squares_portable(bn_digit* r, const bn_digit* a, int n) {
  limb shifted_out = 0;
  limb carry = 0;
  for (int i = 0; i < n; ++i) {
    const limb low = load_limb(r + 4 * i);
    const limb high = load_limb(r + 4 * i + 2);
    const limb a_i = load_limb(a + 2 * i);
    const dlimb square = static_cast<dlimb>(a_i) * a_i;
    dlimb sum = static_cast<dlimb>((low << 1) | shifted_out) + static_cast<limb>(square) + carry;
    store_limb(r + 4 * i, static_cast<limb>(sum));
    sum = static_cast<dlimb>((high << 1) | (low >> 63)) + static_cast<limb>(square >> 64) +
          static_cast<limb>(sum >> 64);
    store_limb(r + 4 * i + 2, static_cast<limb>(sum));
    carry = static_cast<limb>(sum >> 64);
    shifted_out = high >> 63;
  }
}

limb add_two_portable(bn_digit* r, const bn_digit* x, const bn_digit* y, const bn_digit* z, int n,
                      bool subtract) {
  // x - y - z = x + ~y + ~z + 2 - 2^(64n + 1): the same sum with the
  // operands complemented and two carried in.
  const limb flip = subtract ? ~limb{0} : 0;
  dlimb carry = subtract ? 2 : 0;
  for (int i = 0; i < n; ++i) {
    carry += static_cast<dlimb>(load_limb(x + 2 * i)) + (load_limb(y + 2 * i) ^ flip) +
             (load_limb(z + 2 * i) ^ flip);
    store_limb(r + 2 * i, static_cast<limb>(carry));
    carry >>= 64;
  }
  return subtract ? 2 - static_cast<limb>(carry) : static_cast<limb>(carry);
}

limb add_pair_portable(bn_digit* r, const bn_digit* x, const bn_digit* y, bn_digit* s,
                       const bn_digit* p, const bn_digit* q, int n, limb* carry_s) {
  *carry_s = limb_add_n(s, p, q, n);
  return limb_add_n(r, x, y, n);
}

limb mul_1_portable(bn_digit* r, const bn_digit* a, int n, limb b) {
  std::memset(r, 0, sizeof(limb) * static_cast<size_t>(n));
  return addmul_1_portable(r, a, n, b);
}

#if defined(__x86_64__)
// The end of a loop body that started at label 1 and runs on both carry
// chains: steps the a and r pointers and counts down the counter (in rcx)
// with lea and jrcxz, which leave CF and OF alone; exits to label 2.
#define VRISK_ADX_LOOP_END(a_step, r_step, counter) \
  "lea " a_step                                     \
  "(%[a]), %[a]\n\t"                                \
  "lea " r_step                                     \
  "(%[r]), %[r]\n\t"                                \
  "lea -1(%[" counter "]), %[" counter              \
  "]\n\t"                                           \
  "jrcxz 2f\n\t"                                    \
  "jmp 1b\n\t"                                      \
  "2:\n\t"

limb addmul_1_adx(bn_digit* r, const bn_digit* a, int n, limb b) {
  unsigned long blocks = static_cast<unsigned>(n) >> 2;
  limb high = 0;
  if (blocks != 0) {
    limb t0, t1, t2;
    // Per limb: lo + previous hi on the CF chain, + r[i] on the OF chain.
    __asm__ volatile(
        "xor %%r8d, %%r8d\n\t"  // clears CF and OF
        "1:\n\t"
        "mulx (%[a]), %[t0], %[t1]\n\t"
        "adcx %[high], %[t0]\n\t"
        "adox (%[r]), %[t0]\n\t"
        "mov %[t0], (%[r])\n\t"
        "mulx 8(%[a]), %[t2], %[high]\n\t"
        "adcx %[t1], %[t2]\n\t"
        "adox 8(%[r]), %[t2]\n\t"
        "mov %[t2], 8(%[r])\n\t"
        "mulx 16(%[a]), %[t0], %[t1]\n\t"
        "adcx %[high], %[t0]\n\t"
        "adox 16(%[r]), %[t0]\n\t"
        "mov %[t0], 16(%[r])\n\t"
        "mulx 24(%[a]), %[t2], %[high]\n\t"
        "adcx %[t1], %[t2]\n\t"
        "adox 24(%[r]), %[t2]\n\t"
        "mov %[t2], 24(%[r])\n\t"
        VRISK_ADX_LOOP_END("32", "32", "blocks")
        "adcx %%r8, %[high]\n\t"
        "adox %%r8, %[high]\n\t"
        : [a] "+&r"(a), [r] "+&r"(r), [blocks] "+&c"(blocks), [high] "+&r"(high), [t0] "=&r"(t0),
          [t1] "=&r"(t1), [t2] "=&r"(t2)
        : "d"(b)
        : "r8", "cc", "memory");
  }
  for (int i = 0; i < (n & 3); ++i) {
    const dlimb t = static_cast<dlimb>(load_limb(a + 2 * i)) * b + load_limb(r + 2 * i) + high;
    store_limb(r + 2 * i, static_cast<limb>(t));
    high = static_cast<limb>(t >> 64);
  }
  return high;
}

// The same row for exactly N limbs, unrolled whole by the assembler: no loop
// control between the products. The rows of products, squares and
// reductions up to kUnrolledLimbs limbs (2048-bit operands) take these.
constexpr int kUnrolledLimbs = 32;

// Accumulate adds the row to r; otherwise r is written without being read
// (the first row of a product).
template <int N, bool Accumulate>
limb row_adx(bn_digit* r, const bn_digit* a, limb b) {
  limb high = 0, t0, t1, t2;
  __asm__ volatile(
      "xor %%r8d, %%r8d\n\t"  // clears CF and OF
      ".set vrisk_offset, 0\n\t"
      ".rept %c[pairs]\n\t"
      "mulx vrisk_offset(%[a]), %[t0], %[t1]\n\t"
      "adcx %[high], %[t0]\n\t"
      ".if %c[accumulate]\n\t"
      "adox vrisk_offset(%[r]), %[t0]\n\t"
      ".endif\n\t"
      "mov %[t0], vrisk_offset(%[r])\n\t"
      "mulx vrisk_offset+8(%[a]), %[t2], %[high]\n\t"
      "adcx %[t1], %[t2]\n\t"
      ".if %c[accumulate]\n\t"
      "adox vrisk_offset+8(%[r]), %[t2]\n\t"
      ".endif\n\t"
      "mov %[t2], vrisk_offset+8(%[r])\n\t"
      ".set vrisk_offset, vrisk_offset+16\n\t"
      ".endr\n\t"
      ".if %c[odd]\n\t"
      "mulx vrisk_offset(%[a]), %[t0], %[t1]\n\t"
      "adcx %[high], %[t0]\n\t"
      ".if %c[accumulate]\n\t"
      "adox vrisk_offset(%[r]), %[t0]\n\t"
      ".endif\n\t"
      "mov %[t0], vrisk_offset(%[r])\n\t"
      "mov %[t1], %[high]\n\t"
      ".endif\n\t"
      "adcx %%r8, %[high]\n\t"
      "adox %%r8, %[high]\n\t"
      : [high] "+&r"(high), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2)
      : [a] "r"(a), [r] "r"(r),
        "d"(b), [pairs] "i"(N / 2), [odd] "i"(N % 2), [accumulate] "i"(Accumulate ? 1 : 0)
      : "r8", "cc", "memory");
  return high;
}

// The same on the two carry chains: CF doubles (adcx of a limb with itself
// shifts the top bit into the next), OF adds the squares.
void double_add_squares_adx(bn_digit* r, const bn_digit* a, int n) {
  unsigned long count = static_cast<unsigned>(n);
  limb t0, t1, low, high;
  __asm__ volatile(
      "xor %%r8d, %%r8d\n\t"  // clears CF and OF
      "1:\n\t"
      "mov (%[a]), %%rdx\n\t"
      "mulx %%rdx, %[low], %[high]\n\t"
      "mov (%[r]), %[t0]\n\t"
      "mov 8(%[r]), %[t1]\n\t"
      "adcx %[t0], %[t0]\n\t"
      "adcx %[t1], %[t1]\n\t"
      "adox %[low], %[t0]\n\t"
      "adox %[high], %[t1]\n\t"
      "mov %[t0], (%[r])\n\t"
      "mov %[t1], 8(%[r])\n\t" VRISK_ADX_LOOP_END("8", "16", "count")
      : [a] "+&r"(a), [r] "+&r"(r), [count] "+&c"(count), [t0] "=&r"(t0), [t1] "=&r"(t1),
        [low] "=&r"(low), [high] "=&r"(high)
      :
      : "rdx", "r8", "cc", "memory");
}

using UnrolledRow = limb (*)(bn_digit*, const bn_digit*, limb);

template <bool Accumulate, size_t... I>
constexpr std::array<UnrolledRow, sizeof...(I)> unrolled_rows(std::index_sequence<I...>) {
  return {&row_adx<static_cast<int>(I) + 1, Accumulate>...};
}

constexpr std::array<UnrolledRow, kUnrolledLimbs> kUnrolledRows =
    unrolled_rows<true>(std::make_index_sequence<kUnrolledLimbs>());
constexpr std::array<UnrolledRow, kUnrolledLimbs> kUnrolledFirstRows =
    unrolled_rows<false>(std::make_index_sequence<kUnrolledLimbs>());

limb addmul_1_adx_unrolled(bn_digit* r, const bn_digit* a, int n, limb b) {
  return n <= kUnrolledLimbs ? kUnrolledRows[static_cast<size_t>(n - 1)](r, a, b)
                             : addmul_1_adx(r, a, n, b);
}

// r[0..n) = a[0..n) * b; returns the high limb.
limb mul_1_adx_unrolled(bn_digit* r, const bn_digit* a, int n, limb b) {
  if (n <= kUnrolledLimbs) return kUnrolledFirstRows[static_cast<size_t>(n - 1)](r, a, b);
  std::memset(r, 0, sizeof(limb) * static_cast<size_t>(n));
  return addmul_1_adx(r, a, n, b);
}
#endif

// Four limbs a turn, y on the CF chain and z on the OF chain; a subtraction
// adds the complements (not leaves the flags alone) with both chains
// started at one. The last n mod 4 limbs continue in C.
#define VRISK_ADD_TWO_LIMB(offset) \
  "mov " offset                    \
  "(%[x]), %[t]\n\t"               \
  "mov " offset                    \
  "(%[y]), %[u]\n\t"               \
  ".if %c[subtract]\n\t"           \
  "not %[u]\n\t"                   \
  ".endif\n\t"                     \
  "adcx %[u], %[t]\n\t"            \
  "mov " offset                    \
  "(%[z]), %[u]\n\t"               \
  ".if %c[subtract]\n\t"           \
  "not %[u]\n\t"                   \
  ".endif\n\t"                     \
  "adox %[u], %[t]\n\t"            \
  "mov %[t], " offset "(%[r])\n\t"

template <bool Subtract>
limb add_two_chains_adx(bn_digit* r, const bn_digit* x, const bn_digit* y, const bn_digit* z,
                        int n) {
  unsigned long blocks = static_cast<unsigned>(n) >> 2;
  dlimb carry = Subtract ? 2 : 0;
  if (blocks != 0) {
    limb t, u, carry_cf = 0, carry_of = 0;
    __asm__ volatile(
        ".if %c[subtract]\n\t"
        "mov $0x7fffffffffffffff, %[t]\n\t"
        "add $1, %[t]\n\t"  // OF = 1, CF = 0
        "stc\n\t"
        ".else\n\t"
        "xor %k[t], %k[t]\n\t"  // CF = OF = 0
        ".endif\n\t"
        "1:\n\t" VRISK_ADD_TWO_LIMB("0") VRISK_ADD_TWO_LIMB("8") VRISK_ADD_TWO_LIMB("16")
            VRISK_ADD_TWO_LIMB("24")
        "lea 32(%[x]), %[x]\n\t"
        "lea 32(%[y]), %[y]\n\t"
        "lea 32(%[z]), %[z]\n\t"
        "lea 32(%[r]), %[r]\n\t"
        "lea -1(%[blocks]), %[blocks]\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "setc %b[carry_cf]\n\t"
        "seto %b[carry_of]\n\t"
        : [x] "+&r"(x), [y] "+&r"(y), [z] "+&r"(z), [r] "+&r"(r), [blocks] "+&c"(blocks),
          [t] "=&r"(t), [u] "=&r"(u), [carry_cf] "+&r"(carry_cf), [carry_of] "+&r"(carry_of)
        : [subtract] "i"(Subtract ? 1 : 0)
        : "cc", "memory");
    carry = carry_cf + carry_of;
  }
  constexpr limb kFlip = Subtract ? ~limb{0} : 0;
  for (int i = 0; i < (n & 3); ++i) {
    carry += static_cast<dlimb>(load_limb(x + 2 * i)) + (load_limb(y + 2 * i) ^ kFlip) +
             (load_limb(z + 2 * i) ^ kFlip);
    store_limb(r + 2 * i, static_cast<limb>(carry));
    carry >>= 64;
  }
  return Subtract ? 2 - static_cast<limb>(carry) : static_cast<limb>(carry);
}

#undef VRISK_ADD_TWO_LIMB

// Four limbs a turn of each sum, x + y on the CF chain and p + q on the OF
// chain; the last n mod 4 limbs continue in C.
#define VRISK_ADD_PAIR_LIMB(offset) \
  "mov " offset                     \
  "(%[x]), %[t]\n\t"                \
  "adcx " offset                    \
  "(%[y]), %[t]\n\t"                \
  "mov %[t], " offset               \
  "(%[r])\n\t"                      \
  "mov " offset                     \
  "(%[p]), %[u]\n\t"                \
  "adox " offset                    \
  "(%[q]), %[u]\n\t"                \
  "mov %[u], " offset "(%[s])\n\t"

limb add_pair_adx(bn_digit* r, const bn_digit* x, const bn_digit* y, bn_digit* s, const bn_digit* p,
                  const bn_digit* q, int n, limb* carry_s) {
  unsigned long blocks = static_cast<unsigned>(n) >> 2;
  limb carry_r = 0, carry_p = 0;
  if (blocks != 0) {
    limb t, u;
    __asm__ volatile(
        "xor %k[t], %k[t]\n\t"  // CF = OF = 0
        "1:\n\t" VRISK_ADD_PAIR_LIMB("0") VRISK_ADD_PAIR_LIMB("8") VRISK_ADD_PAIR_LIMB("16")
            VRISK_ADD_PAIR_LIMB("24")
        "lea 32(%[x]), %[x]\n\t"
        "lea 32(%[y]), %[y]\n\t"
        "lea 32(%[r]), %[r]\n\t"
        "lea 32(%[p]), %[p]\n\t"
        "lea 32(%[q]), %[q]\n\t"
        "lea 32(%[s]), %[s]\n\t"
        "lea -1(%[blocks]), %[blocks]\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "mov $0, %k[t]\n\t"  // mov leaves the flags alone
        "mov $0, %k[u]\n\t"
        "setc %b[t]\n\t"
        "seto %b[u]\n\t"
        : [x] "+&r"(x), [y] "+&r"(y), [r] "+&r"(r), [p] "+&r"(p), [q] "+&r"(q), [s] "+&r"(s),
          [blocks] "+&c"(blocks), [t] "=&r"(t), [u] "=&r"(u)
        :
        : "cc", "memory");
    carry_r = t;
    carry_p = u;
  }
  for (int i = 0; i < (n & 3); ++i) {
    dlimb sum = static_cast<dlimb>(load_limb(x + 2 * i)) + load_limb(y + 2 * i) + carry_r;
    store_limb(r + 2 * i, static_cast<limb>(sum));
    carry_r = static_cast<limb>(sum >> 64);
    sum = static_cast<dlimb>(load_limb(p + 2 * i)) + load_limb(q + 2 * i) + carry_p;
    store_limb(s + 2 * i, static_cast<limb>(sum));
    carry_p = static_cast<limb>(sum >> 64);
  }
  *carry_s = carry_p;
  return carry_r;
}

#undef VRISK_ADD_PAIR_LIMB

limb add_two_adx(bn_digit* r, const bn_digit* x, const bn_digit* y, const bn_digit* z, int n,
                 bool subtract) {
  return subtract ? add_two_chains_adx<true>(r, x, y, z, n)
                  : add_two_chains_adx<false>(r, x, y, z, n);
}

// Products of 8 by 8 limbs (the Karatsuba base case) keep their window in
// registers; every other shape takes rows.
template <void (*RowProduct)(bn_digit*, const bn_digit*, int, const bn_digit*, int)>
void mul_adx(bn_digit* r, const bn_digit* a, int na, const bn_digit* b, int nb) {
  if (na == 8 && nb == 8) {
    vrisk_mul_8x8_adx(r, a, b);
    return;
  }
  RowProduct(r, a, na, b, nb);
}

// The products and the reduction, built on one multiply-accumulate row.
template <limb (*AddMul1)(bn_digit*, const bn_digit*, int, limb),
          limb (*Mul1)(bn_digit*, const bn_digit*, int, limb),
          void (*DoubleAddSquares)(bn_digit*, const bn_digit*, int)>
struct LimbOps {
  static void mul(bn_digit* r, const bn_digit* a, int na, const bn_digit* b, int nb) {
    store_limb(r + 2 * na, Mul1(r, a, na, load_limb(b)));
    for (int j = 1; j < nb; ++j) {
      store_limb(r + 2 * (na + j), AddMul1(r + 2 * j, a, na, load_limb(b + 2 * j)));
    }
  }

  // The cross products once (the first row written fresh, so no clearing
  // is needed but of the two end limbs), then doubled while the squares are
  // added.
  static void sqr(bn_digit* r, const bn_digit* a, int n) {
    store_limb(r, 0);
    store_limb(r + 2 * (2 * n - 1), 0);
    if (n > 1) store_limb(r + 2 * n, Mul1(r + 2, a + 2, n - 1, load_limb(a)));
    for (int i = 1; i + 1 < n; ++i) {
      store_limb(r + 2 * (i + n),
                 AddMul1(r + 2 * (2 * i + 1), a + 2 * (i + 1), n - i - 1, load_limb(a + 2 * i)));
    }
    DoubleAddSquares(r, a, n);
  }

  static limb redc(bn_digit* t, const bn_digit* m, int n, limb mu) {
    limb top = 0;
    for (int i = 0; i < n; ++i) {
      const limb u = load_limb(t + 2 * i) * mu;
      const limb carry = AddMul1(t + 2 * i, m, n, u);
      const dlimb sum = static_cast<dlimb>(load_limb(t + 2 * (i + n))) + carry + top;
      store_limb(t + 2 * (i + n), static_cast<limb>(sum));
      top = static_cast<limb>(sum >> 64);
    }
    return top;
  }
};

template <limb (*AddMul1)(bn_digit*, const bn_digit*, int, limb),
          limb (*Mul1)(bn_digit*, const bn_digit*, int, limb),
          void (*DoubleAddSquares)(bn_digit*, const bn_digit*, int)>
constexpr LimbKernels make_kernels(const char* name) {
  using Ops = LimbOps<AddMul1, Mul1, DoubleAddSquares>;
  return LimbKernels{name,      AddMul1,          Ops::mul,         Ops::sqr,
                     Ops::redc, add_two_portable, add_pair_portable};
}

#if defined(__x86_64__)
constexpr LimbKernels make_adx_kernels() {
  LimbKernels kernels =
      make_kernels<addmul_1_adx_unrolled, mul_1_adx_unrolled, double_add_squares_adx>("adx");
  kernels.mul =
      mul_adx<LimbOps<addmul_1_adx_unrolled, mul_1_adx_unrolled, double_add_squares_adx>::mul>;
  kernels.add_two = add_two_adx;
  kernels.add_pair = add_pair_adx;
  return kernels;
}
#endif

constexpr LimbKernels kPortable =
    make_kernels<addmul_1_portable, mul_1_portable, double_add_squares_portable>("portable");
#if defined(__x86_64__)
constexpr LimbKernels kAdx = make_adx_kernels();
#endif

bool processor_has_adx() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kBmi2 = 1u << 8;
  constexpr unsigned kAdxBit = 1u << 19;
  return (ebx & kBmi2) != 0 && (ebx & kAdxBit) != 0;
#else
  return false;
#endif
}

}  // namespace

namespace {

// One limb of a + b + carry (or a - b - borrow); updates the carry.
template <bool kSubtract>
limb chain_step(limb x, limb y, limb& carry) {
  if constexpr (kSubtract) {
    const limb difference = x - y - carry;
    carry = ((x < y) | ((x - y) < carry)) ? 1 : 0;
    return difference;
  } else {
    const dlimb sum = static_cast<dlimb>(x) + y + carry;
    carry = static_cast<limb>(sum >> 64);
    return static_cast<limb>(sum);
  }
}

#if defined(__x86_64__)
// Four limbs a turn on one carry chain of the given instruction (adc or
// sbb); lea and dec leave the carry flag alone.
#define VRISK_CARRY_CHAIN(op)         \
  "neg %[carry]\n\t" /* CF = carry */ \
  "1:\n\t"                            \
  "mov (%[a]), %[t]\n\t" op           \
  " (%[b]), %[t]\n\t"                 \
  "mov %[t], (%[r])\n\t"              \
  "mov 8(%[a]), %[t]\n\t" op          \
  " 8(%[b]), %[t]\n\t"                \
  "mov %[t], 8(%[r])\n\t"             \
  "mov 16(%[a]), %[t]\n\t" op         \
  " 16(%[b]), %[t]\n\t"               \
  "mov %[t], 16(%[r])\n\t"            \
  "mov 24(%[a]), %[t]\n\t" op         \
  " 24(%[b]), %[t]\n\t"               \
  "mov %[t], 24(%[r])\n\t"            \
  "lea 32(%[a]), %[a]\n\t"            \
  "lea 32(%[b]), %[b]\n\t"            \
  "lea 32(%[r]), %[r]\n\t"            \
  "dec %[blocks]\n\t"                 \
  "jnz 1b\n\t"                        \
  "mov $0, %[carry]\n\t"              \
  "adc $0, %[carry]\n\t"
#endif

// The low n mod 4 limbs in C, the rest on the carry chain.
template <bool kSubtract>
limb carry_chain(bn_digit* r, const bn_digit* a, const bn_digit* b, int n) {
  limb carry = 0;
  const int head = n & 3;
  for (int i = 0; i < head; ++i) {
    store_limb(r + 2 * i, chain_step<kSubtract>(load_limb(a + 2 * i), load_limb(b + 2 * i), carry));
  }
  unsigned long blocks = static_cast<unsigned>(n) >> 2;
  if (blocks == 0) return carry;
  r += 2 * head;
  a += 2 * head;
  b += 2 * head;
#if defined(__x86_64__)
  limb t;
#define VRISK_CARRY_OPERANDS                                                                \
  : [a] "+&r"(a), [b] "+&r"(b), [r] "+&r"(r), [blocks] "+&r"(blocks), [carry] "+&r"(carry), \
    [t] "=&r"(t)                                                                         \
  :                                                                                      \
  : "cc", "memory"
  if constexpr (kSubtract) {
    __asm__ volatile(VRISK_CARRY_CHAIN("sbb") VRISK_CARRY_OPERANDS);
  } else {
    __asm__ volatile(VRISK_CARRY_CHAIN("adc") VRISK_CARRY_OPERANDS);
  }
#undef VRISK_CARRY_OPERANDS
#else
  for (unsigned long i = 0; i < 4 * blocks; ++i) {
    store_limb(r + 2 * i, chain_step<kSubtract>(load_limb(a + 2 * i), load_limb(b + 2 * i), carry));
  }
#endif
  return carry;
}

#undef VRISK_CARRY_CHAIN

}  // namespace

limb limb_add_n(bn_digit* r, const bn_digit* a, const bn_digit* b, int n) {
  return carry_chain<false>(r, a, b, n);
}

limb limb_sub_n(bn_digit* r, const bn_digit* a, const bn_digit* b, int n) {
  return carry_chain<true>(r, a, b, n);
}

const LimbKernels& portable_limb_kernels() {
  return kPortable;
}

const LimbKernels* adx_limb_kernels() {
#if defined(__x86_64__)
  static const bool supported = processor_has_adx();
  return supported ? &kAdx : nullptr;
#else
  return nullptr;
#endif
}

const LimbKernels& limb_kernels() {
  static const LimbKernels* const chosen = adx_limb_kernels();
  return chosen != nullptr ? *chosen : kPortable;
}

void ct_reduce_once(bn_digit* window, const bn_digit* m, int n, bn_digit carry) {
  if (n <= bn_MAX_DIGITS) {
    // window - m computed whole, then chosen digit by digit under a mask.
    std::array<bn_digit, bn_MAX_DIGITS> difference;
    const bn_digit borrow = bn_sub_n(difference.data(), window, m, n);
    const bn_digit mask = value_barrier(0u - (carry | (borrow ^ 1u)));
    for (int i = 0; i < n; ++i) window[i] = (difference[i] & mask) | (window[i] & ~mask);
    return;
  }
  // Without room for the difference: find the borrow first, then subtract
  // m or zero.
  bn_digit borrow = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t d = static_cast<uint64_t>(window[i]) - m[i] - borrow;
    borrow = static_cast<bn_digit>(d >> 63);
  }
  const bn_digit mask = value_barrier(0u - (carry | (borrow ^ 1u)));
  borrow = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t d = static_cast<uint64_t>(window[i]) - (m[i] & mask) - borrow;
    window[i] = static_cast<bn_digit>(d);
    borrow = static_cast<bn_digit>(d >> 63);
  }
}

}  // namespace vrisk
