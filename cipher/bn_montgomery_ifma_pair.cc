// Two constant-time exponentiations modulo 1024-bit or 512-bit moduli side
// by side, on 52-bit limbs with the IFMA multiply-add:
// the two halves of an RSA-2048 or RSA-1024 private operation through the
// Chinese remainder theorem.
//
// A number of 1024 bits is 20 limbs of 52 bits in five 256-bit vectors,
// R' = 2^1040 (4m < R' for m < 2^1024); one of 512 bits is 12 limbs in
// three registers, R' = 2^520. The product is the "almost" Montgomery product
// of the wider IFMA form (bn_montgomery_ifma.cc): inputs and outputs below
// 2m, no final subtraction. A product is bound by its chains of dependent
// steps, one per limb of b: the reduction multiplier comes from the lowest
// limb of the accumulator, which the step before has just changed. Three
// things shorten them: that limb is tracked in a general register, with the
// parts of the next one that the step adds; the low and the high halves of
// the products gather in accumulators of their own; and the two halves'
// products run in one loop, each filling the other's waiting time (in the
// two 256-bit halves of 512-bit registers, so that one instruction serves
// both). Both halves run the same schedule of squarings, table lookups and products,
// fixed by the exponent size and window width only.
#include "cipher/bn_montgomery_ifma.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>

#include "cipher/bn_limbs.h"
#include "cipher/bn_limbs52.h"
#include "cipher/bn_window_scan.h"
#include "cipher/cpu_features.h"
#include "cipher/object_block.h"

namespace vrisk {

#if defined(__x86_64__)

// GCC 12's AVX-512 headers start some intrinsics from an undefined
// register, which it then reports as used uninitialised in every caller.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

#define VRISK_IFMA256 __attribute__((target("avx512f,avx512ifma,avx512vl,bmi2")))

// Windows of up to 5 bits. Every lookup reads the whole table: at 1024-bit
// exponents 6-bit windows make as many products as 5-bit ones (32 more for
// the table, 34 fewer for the windows) and read twice the entries.
constexpr int kMaxWidth = 5;
constexpr int kMaxEntries = 1 << kMaxWidth;
using Vector = __m256i;
using Wide = __m512i;

// The pair for moduli of Digits 32-bit digits: 1024-bit moduli (the halves
// of RSA-2048) in 20 limbs, 512-bit moduli (the halves of RSA-1024) in 12.
template <int Digits>
struct PairExponentiation {
  static constexpr int kPairDigits = Digits;
  // Whole registers of four limbs, enough for R' > 4m.
  static constexpr int kRegisters = (32 * Digits + 2 + 4 * 52 - 1) / (4 * 52);
  static constexpr int kLimbs = 4 * kRegisters;
  // Steps of a product, one per limb that a value below 2m can have: R' =
  // 2^(52 * kSteps). The limbs above them stay zero.
  static constexpr int kSteps = (32 * Digits + 2 + 52 - 1) / 52;
  // R' / R = 2^(52 * kSteps - 32 * Digits).
  static constexpr int kDomainShift = 52 * kSteps - 32 * kPairDigits;
  using Number = Vector[kRegisters];

  // One half's modulus in limbs and -m^-1 mod 2^52.
  struct Modulus {
    alignas(32) std::array<uint64_t, kLimbs> limbs;
    uint64_t k0;
  };

  static VRISK_IFMA256 inline void load(Number& r, const uint64_t* limbs) {
    for (int j = 0; j < kRegisters; ++j)
      r[j] = _mm256_loadu_si256(reinterpret_cast<const Vector*>(limbs + 4 * j));
  }

  static VRISK_IFMA256 inline void store(uint64_t* limbs, const Number& r) {
    for (int j = 0; j < kRegisters; ++j)
      _mm256_storeu_si256(reinterpret_cast<Vector*>(limbs + 4 * j), r[j]);
  }

  // Limbs below 2^63 back to 52 bits with the carries run through, the value
  // unchanged (as in the wider form: one carry pass, then the remaining
  // single-bit carries as the generate and propagate bits of an integer sum).
  static VRISK_IFMA256 inline void normalise(Number& r) {
    const Vector mask = _mm256_set1_epi64x(static_cast<long long>(kLimb52Mask));
    const Vector zero = _mm256_setzero_si256();
    Vector carry[kRegisters];
    for (int j = 0; j < kRegisters; ++j) {
      carry[j] = _mm256_srli_epi64(r[j], 52);
      r[j] = _mm256_and_si256(r[j], mask);
    }
    for (int j = kRegisters - 1; j > 0; --j)
      r[j] = _mm256_add_epi64(r[j], _mm256_alignr_epi64(carry[j], carry[j - 1], 3));
    r[0] = _mm256_add_epi64(r[0], _mm256_alignr_epi64(carry[0], zero, 3));
    uint64_t generate = 0, propagate = 0;
    for (int j = 0; j < kRegisters; ++j) {
      generate |= uint64_t{_mm256_cmpgt_epu64_mask(r[j], mask)} << (4 * j);
      propagate |= uint64_t{_mm256_cmpeq_epu64_mask(r[j], mask)} << (4 * j);
    }
    const uint64_t either = generate | propagate;
    const uint64_t carries = value_barrier((either + generate) ^ either ^ generate);
    const Vector one = _mm256_set1_epi64x(1);
    for (int j = 0; j < kRegisters; ++j) {
      const __mmask8 in = static_cast<__mmask8>((carries >> (4 * j)) & 0xf);
      r[j] = _mm256_and_si256(_mm256_mask_add_epi64(r[j], in, r[j], one), mask);
    }
  }

  // x = a b / R' (mod m_x) and y = c d / R' (mod m_y), each below twice its
  // modulus for inputs below it. Outputs may be inputs.
  static VRISK_IFMA256 void almost_montgomery_pair(uint64_t* x, const uint64_t* a,
                                                   const uint64_t* b, const Modulus& mx,
                                                   uint64_t* y, const uint64_t* c,
                                                   const uint64_t* d, const Modulus& my) {
    // Both halves in one set of 512-bit registers: x's four limbs in the
    // low half of each, y's in the high half. The low and the high halves
    // of the products gather in accumulators of their own, both moved down
    // one limb in each half at every step (one two-source permutation per
    // register), so that each chain of dependent multiply-adds is two long
    // per step instead of four; each instruction serves both halves.
    Wide op[kRegisters], mod[kRegisters], lo[kRegisters], hi[kRegisters];
    for (int j = 0; j < kRegisters; ++j) {
      op[j] = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const Vector*>(a + 4 * j))),
          _mm256_loadu_si256(reinterpret_cast<const Vector*>(c + 4 * j)), 1);
      mod[j] = _mm512_inserti64x4(
          _mm512_castsi256_si512(
              _mm256_loadu_si256(reinterpret_cast<const Vector*>(mx.limbs.data() + 4 * j))),
          _mm256_loadu_si256(reinterpret_cast<const Vector*>(my.limbs.data() + 4 * j)), 1);
      lo[j] = hi[j] = _mm512_setzero_si512();
    }
    const Wide zero = _mm512_setzero_si512();
    // Lanes 1 to 3 of each half and lane 0 of the same half of the next
    // register (indices 8 and up name the second source).
    const Wide down = _mm512_set_epi64(12, 7, 6, 5, 8, 3, 2, 1);
    const uint64_t a0 = a[0], a1 = a[1], c0 = c[0], c1 = c[1];
    LowestLimb52 low_x, low_y;
    for (int i = 0; i < kSteps; ++i) {
      const uint64_t bi = b[i], di = d[i];
      const Wide bd = _mm512_mask_set1_epi64(_mm512_set1_epi64(static_cast<long long>(bi)), 0xf0,
                                             static_cast<long long>(di));
      const Wide sum = _mm512_add_epi64(lo[0], hi[0]);
      const uint64_t second_x =
          static_cast<uint64_t>(_mm_extract_epi64(_mm512_castsi512_si128(sum), 1));
      const uint64_t second_y =
          static_cast<uint64_t>(_mm_extract_epi64(_mm512_extracti32x4_epi32(sum, 2), 1));
      const uint64_t yx = low_x.step(a0, a1, bi, mx.limbs[0], mx.limbs[1], mx.k0, second_x);
      const uint64_t yy = low_y.step(c0, c1, di, my.limbs[0], my.limbs[1], my.k0, second_y);
      const Wide yv = _mm512_mask_set1_epi64(_mm512_set1_epi64(static_cast<long long>(yx)), 0xf0,
                                             static_cast<long long>(yy));
      for (int j = 0; j < kRegisters; ++j) lo[j] = _mm512_madd52lo_epu64(lo[j], op[j], bd);
      for (int j = 0; j < kRegisters; ++j) lo[j] = _mm512_madd52lo_epu64(lo[j], mod[j], yv);
      for (int j = 0; j + 1 < kRegisters; ++j) {
        lo[j] = _mm512_permutex2var_epi64(lo[j], down, lo[j + 1]);
        hi[j] = _mm512_permutex2var_epi64(hi[j], down, hi[j + 1]);
      }
      lo[kRegisters - 1] = _mm512_permutex2var_epi64(lo[kRegisters - 1], down, zero);
      hi[kRegisters - 1] = _mm512_permutex2var_epi64(hi[kRegisters - 1], down, zero);
      for (int j = 0; j < kRegisters; ++j) hi[j] = _mm512_madd52hi_epu64(hi[j], op[j], bd);
      for (int j = 0; j < kRegisters; ++j) hi[j] = _mm512_madd52hi_epu64(hi[j], mod[j], yv);
    }
    Number lx, ly;
    for (int j = 0; j < kRegisters; ++j) {
      const Wide total = _mm512_add_epi64(lo[j], hi[j]);
      lx[j] = _mm512_castsi512_si256(total);
      ly[j] = _mm512_extracti64x4_epi64(total, 1);
    }
    lx[0] =
        _mm256_mask_mov_epi64(lx[0], 1, _mm256_set1_epi64x(static_cast<long long>(low_x.value)));
    ly[0] =
        _mm256_mask_mov_epi64(ly[0], 1, _mm256_set1_epi64x(static_cast<long long>(low_y.value)));
    normalise(lx);
    normalise(ly);
    store(x, lx);
    store(y, ly);
  }

  // dst = table[index], reading every entry and keeping the wanted one under
  // a mask register.
  static VRISK_IFMA256 void lookup(uint64_t* dst, const uint64_t* table, int entries,
                                   bn_digit index) {
    Number gathered;
    for (int j = 0; j < kRegisters; ++j) gathered[j] = _mm256_setzero_si256();
    const Vector wanted = _mm256_set1_epi64x(index);
    for (int i = 0; i < entries; ++i) {
      const __mmask8 hit = _mm256_cmpeq_epi64_mask(_mm256_set1_epi64x(i), wanted);
      const uint64_t* entry = table + static_cast<long>(i) * kLimbs;
      for (int j = 0; j < kRegisters; ++j) {
        gathered[j] = _mm256_mask_mov_epi64(
            gathered[j], hit, _mm256_loadu_si256(reinterpret_cast<const Vector*>(entry + 4 * j)));
      }
    }
    store(dst, gathered);
  }

  // One half's state: its modulus, power table and running value.
  struct Half {
    Modulus modulus;
    alignas(64) std::array<uint64_t, kMaxEntries * kLimbs> table;
    alignas(32) std::array<uint64_t, kLimbs> running, entry;

    ~Half() {
      // Partial powers by the secret exponent: leave none on the stack.
      secure_zero(table.data(), sizeof(table));
      secure_zero(running.data(), sizeof(running));
      secure_zero(entry.data(), sizeof(entry));
    }
  };

  // limbs = x 2^kDomainShift mod m for x below m: the doublings subtract m
  // under a mask (the modulus is a secret prime).
  static void to_domain(uint64_t* limbs, const bn_digit* x, const bn_digit* m) {
    std::array<bn_digit, kPairDigits> value;
    bn_copy(value.data(), x, kPairDigits);
    for (int i = 0; i < kDomainShift; ++i) {
      const bn_digit carry = bn_lshift(value.data(), value.data(), kPairDigits, 1);
      ct_reduce_once(value.data(), m, kPairDigits, carry);
    }
    to_limbs52(limbs, kLimbs, value.data(), kPairDigits);
    secure_zero(value.data(), sizeof(value));
  }

  // value R mod m for the value that base stands for (base R^(f-1) with the
  // parameters' second vector R^f mod m).
  static void value_times_r(bn_digit* out, const bn_digit* base, const bn_digit* m,
                            const bn_digit* params) {
    std::array<bn_digit, 2 * kPairDigits> product{};
    bn_montgomeryMult(product.data(), base, params + kPairDigits + 1, m, kPairDigits, params[0]);
    bn_copy(out, product.data() + kPairDigits, kPairDigits);
    secure_zero(product.data(), sizeof(product));
  }

  static void prepare(Half& half, const ExpOperands& operands) {
    const bn_digit* m = operands.m;
    half.modulus.k0 = lift_mu(load_limb(m), operands.params[0]) & kLimb52Mask;
    to_limbs52(half.modulus.limbs.data(), kLimbs, m, kPairDigits);
    // T[0] = R' mod m, T[1] = v R' mod m.
    to_domain(half.table.data(), operands.params + 1, m);
    std::array<bn_digit, kPairDigits> value_r;
    value_times_r(value_r.data(), operands.base, m, operands.params);
    to_domain(half.table.data() + kLimbs, value_r.data(), m);
    secure_zero(value_r.data(), sizeof(value_r));
  }

  static void exponentiate_pair(const ExpOperands& first, const ExpOperands& second, int ne,
                                int wanted_width) {
    const int width = wanted_width < kMaxWidth ? wanted_width : kMaxWidth;
    const int entries = 1 << width;
    Half x, y;
    prepare(x, first);
    prepare(y, second);
    auto product = [&](uint64_t* into_x, const uint64_t* a, const uint64_t* b, uint64_t* into_y,
                       const uint64_t* c, const uint64_t* d) {
      almost_montgomery_pair(into_x, a, b, x.modulus, into_y, c, d, y.modulus);
    };
    const uint64_t* x1 = x.table.data() + kLimbs;
    const uint64_t* y1 = y.table.data() + kLimbs;
    for (int i = 2; i < entries; ++i) {
      const long at = static_cast<long>(i) * kLimbs;
      product(x.table.data() + at, x.table.data() + at - kLimbs, x1, y.table.data() + at,
              y.table.data() + at - kLimbs, y1);
    }

    scan_window_positions(
        ne, width,
        [&](long position, int bits) {
          lookup(x.running.data(), x.table.data(), entries, window_at(first.e, ne, position, bits));
          lookup(y.running.data(), y.table.data(), entries,
                 window_at(second.e, ne, position, bits));
        },
        [&] {
          product(x.running.data(), x.running.data(), x.running.data(), y.running.data(),
                  y.running.data(), y.running.data());
        },
        [&](long position) {
          lookup(x.entry.data(), x.table.data(), entries, window_at(first.e, ne, position, width));
          lookup(y.entry.data(), y.table.data(), entries, window_at(second.e, ne, position, width));
          product(x.running.data(), x.running.data(), x.entry.data(), y.running.data(),
                  y.running.data(), y.entry.data());
        });

    // Out of Montgomery form: one product with 1 gives a value of at most m.
    x.entry.fill(0);
    x.entry[0] = 1;
    product(x.running.data(), x.running.data(), x.entry.data(), y.running.data(), y.running.data(),
            x.entry.data());
    from_limbs52(first.out, kPairDigits, x.running.data(), kLimbs);
    ct_reduce_once(first.out, first.m, kPairDigits, 0);
    from_limbs52(second.out, kPairDigits, y.running.data(), kLimbs);
    ct_reduce_once(second.out, second.m, kPairDigits, 0);
  }
};

}  // namespace

bool montgomery_exp_ifma_pair(const ExpOperands& first, const ExpOperands& second, int ne, int n,
                              int width) {
  if ((n != 32 && n != 16) || ne < 1 || width < 1 || width > 6) return false;
  static const bool supported = cpu_has_avx512ifma();
  if (!supported) return false;
  if (n == 32)
    PairExponentiation<32>::exponentiate_pair(first, second, ne, width);
  else
    PairExponentiation<16>::exponentiate_pair(first, second, ne, width);
  return true;
}

#else

bool montgomery_exp_ifma_pair(const ExpOperands&, const ExpOperands&, int, int, int) {
  return false;
}

#endif

}  // namespace vrisk
