// The constant-time exponentiation on 52-bit limbs with AVX-512 IFMA.
//
// Numbers are held as L = 8K limbs of 52 bits in 64-bit lanes (K 512-bit
// registers), R' = 2^(52L) with 4m < R'. The Montgomery product is the
// "almost" form: for inputs below 2m it returns a value below 2m congruent
// to a b / R' (mod m), without a final subtraction; only the value that
// leaves the exponentiation is reduced below m, in constant time.
//
// One step of the product takes a limb b[i]: the low halves of a * b[i]
// are added to the accumulator, then those of y * m with y chosen (from
// the lowest limb, tracked in a general register) so that the lowest limb
// becomes a multiple of 2^52; the accumulator moves down one limb, and the
// high halves of both products are added at the limbs they now belong to.
// Limbs are brought back to 52 bits once, at the end of the product, with
// carries that are computed as a whole in a general register (no branch).
#include "cipher/bn_montgomery_ifma.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>
#include <utility>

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

#define VRISK_IFMA __attribute__((target("avx512f,avx512ifma,avx512vl,bmi2")))

constexpr uint64_t kLimbMask = kLimb52Mask;
// Below 1536 bits the 52-bit form wastes too much of its last register and
// the 64-bit limb kernels are faster.
constexpr int kMinDigits = 48;
constexpr int kMaxDigits = 96;
constexpr int kMaxRegisters = 8;  // 64 limbs, 3328 bits
constexpr int kMaxEntries = 64;   // windows of up to 6 bits

// Limbs of any size below 2^63 back to 52 bits with the carries run through,
// the value unchanged (the carry out of the top limb is zero for values
// below R').
template <int K>
VRISK_IFMA inline void normalise(__m512i (&r)[K]) {
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
  const __m512i zero = _mm512_setzero_si512();
  __m512i carry[K];
  for (int j = 0; j < K; ++j) {
    carry[j] = _mm512_srli_epi64(r[j], 52);
    r[j] = _mm512_and_si512(r[j], mask);
  }
  // Limb j takes the carry of limb j - 1.
  for (int j = K - 1; j > 0; --j) {
    r[j] = _mm512_add_epi64(r[j], _mm512_alignr_epi64(carry[j], carry[j - 1], 7));
  }
  r[0] = _mm512_add_epi64(r[0], _mm512_alignr_epi64(carry[0], zero, 7));
  // Now every limb is at most 2^52 + 2^12: a limb above the mask passes on
  // a carry, one equal to it passes on the carry it receives. As bit masks
  // (bit j for limb j) these are the generate and propagate bits of a sum,
  // and the carries into every limb are those of the integer sum
  // (generate | propagate) + generate.
  uint64_t generate = 0, propagate = 0;
  for (int j = 0; j < K; ++j) {
    generate |= uint64_t{_mm512_cmpgt_epu64_mask(r[j], mask)} << (8 * j);
    propagate |= uint64_t{_mm512_cmpeq_epu64_mask(r[j], mask)} << (8 * j);
  }
  const uint64_t either = generate | propagate;
  const uint64_t carries = value_barrier((either + generate) ^ either ^ generate);
  const __m512i one = _mm512_set1_epi64(1);
  for (int j = 0; j < K; ++j) {
    const __mmask8 in = static_cast<__mmask8>(carries >> (8 * j));
    r[j] = _mm512_and_si512(_mm512_mask_add_epi64(r[j], in, r[j], one), mask);
  }
}

// The accumulator moved down one limb, zero entering at the top.
template <int K>
VRISK_IFMA inline void shift_down(__m512i (&r)[K]) {
  const __m512i zero = _mm512_setzero_si512();
  for (int j = 0; j + 1 < K; ++j) r[j] = _mm512_alignr_epi64(r[j + 1], r[j], 1);
  r[K - 1] = _mm512_alignr_epi64(zero, r[K - 1], 1);
}

// out = a b / R' (mod m), below 2m for a, b below 2m; k0 = -m^-1 mod 2^52.
// out may be a or b. The lowest limb lives in a general register
// (LowestLimb52), and the low and the high halves of the products gather in
// accumulators of their own, both moved down at every step, so that each
// chain of dependent multiply-adds is two long per step.
template <int K>
VRISK_IFMA void almost_montgomery(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                  const uint64_t* m, uint64_t k0) {
  __m512i av[K], mv[K], low[K], high[K];
  for (int j = 0; j < K; ++j) {
    av[j] = _mm512_loadu_si512(a + 8 * j);
    mv[j] = _mm512_loadu_si512(m + 8 * j);
    low[j] = high[j] = _mm512_setzero_si512();
  }
  const uint64_t a0 = a[0], a1 = a[1], m0 = m[0], m1 = m[1];
  LowestLimb52 lowest;
  for (int i = 0; i < 8 * K; ++i) {
    const uint64_t bi = b[i];
    const __m512i bv = _mm512_set1_epi64(static_cast<long long>(bi));
    const __m128i first_lanes = _mm512_castsi512_si128(_mm512_add_epi64(low[0], high[0]));
    const uint64_t second = static_cast<uint64_t>(_mm_extract_epi64(first_lanes, 1));
    const uint64_t y = lowest.step(a0, a1, bi, m0, m1, k0, second);
    const __m512i yv = _mm512_set1_epi64(static_cast<long long>(y));
    for (int j = 0; j < K; ++j) low[j] = _mm512_madd52lo_epu64(low[j], av[j], bv);
    for (int j = 0; j < K; ++j) low[j] = _mm512_madd52lo_epu64(low[j], mv[j], yv);
    shift_down<K>(low);
    shift_down<K>(high);
    for (int j = 0; j < K; ++j) high[j] = _mm512_madd52hi_epu64(high[j], av[j], bv);
    for (int j = 0; j < K; ++j) high[j] = _mm512_madd52hi_epu64(high[j], mv[j], yv);
  }
  for (int j = 0; j < K; ++j) low[j] = _mm512_add_epi64(low[j], high[j]);
  low[0] =
      _mm512_mask_mov_epi64(low[0], 1, _mm512_set1_epi64(static_cast<long long>(lowest.value)));
  normalise<K>(low);
  for (int j = 0; j < K; ++j) _mm512_storeu_si512(out + 8 * j, low[j]);
}

// dst = table[index], reading every entry and keeping the wanted one under
// a mask register.
template <int K>
VRISK_IFMA void lookup52(uint64_t* dst, const uint64_t* table, int entries, bn_digit index) {
  __m512i gathered[K];
  for (int j = 0; j < K; ++j) gathered[j] = _mm512_setzero_si512();
  const __m512i wanted = _mm512_set1_epi64(index);
  for (int i = 0; i < entries; ++i) {
    const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(i), wanted);
    const uint64_t* entry = table + static_cast<long>(i) * 8 * K;
    for (int j = 0; j < K; ++j) {
      gathered[j] = _mm512_mask_mov_epi64(gathered[j], hit, _mm512_loadu_si512(entry + 8 * j));
    }
  }
  for (int j = 0; j < K; ++j) _mm512_storeu_si512(dst + 8 * j, gathered[j]);
}

// value_r = v R mod m and one_r = R mod m (R = 2^(32n)), v being the value
// raised to e.
template <int K>
void exponentiate52(bn_digit* out, const bn_digit* value_r, const bn_digit* one_r,
                    const bn_digit* e, int ne, const bn_digit* m, int n, bn_digit mu32, int width) {
  constexpr int L = 8 * K;
  const int entries = 1 << width;
  const uint64_t k0 = lift_mu(load_limb(m), mu32) & kLimbMask;
  alignas(64) std::array<uint64_t, kMaxEntries * L> table;
  alignas(64) std::array<uint64_t, L> modulus, factor, running, entry;
  to_limbs52(modulus.data(), L, m, n);

  // factor = R'^2 / R mod m, which takes x R to x R'. With R' = 2^s R it is
  // 2^(2s) R mod m: R mod m doubled 2s / 64 times, then squared six times
  // with the digit Montgomery product (each square doubles the power of
  // two, x R -> x^2 R). s is a multiple of 32. Every step is free of
  // branches on m (in the private operation the modulus is a secret
  // prime): the doublings subtract m under a mask.
  std::array<bn_digit, 2 * kMaxDigits> square{};
  bn_digit* power = square.data() + n;
  bn_copy(power, one_r, n);
  constexpr int kSquarings = 6;
  for (int i = 0; i < 2 * (52 * L - 32 * n) >> kSquarings; ++i) {
    const bn_digit carry = bn_lshift(power, power, n, 1);
    ct_reduce_once(power, m, n, carry);
  }
  std::array<bn_digit, 2 * kMaxDigits> next{};
  for (int i = 0; i < kSquarings; ++i) {
    bn_montgomeryMult(next.data(), square.data() + n, square.data() + n, m, n, mu32);
    std::swap(square, next);
  }
  to_limbs52(factor.data(), L, square.data() + n, n);

  // T[0] = R' mod m, T[1] = v R' mod m, T[i] = T[i-1] T[1].
  to_limbs52(entry.data(), L, one_r, n);
  almost_montgomery<K>(table.data(), entry.data(), factor.data(), modulus.data(), k0);
  to_limbs52(entry.data(), L, value_r, n);
  almost_montgomery<K>(table.data() + L, entry.data(), factor.data(), modulus.data(), k0);
  for (int i = 2; i < entries; ++i) {
    almost_montgomery<K>(table.data() + static_cast<long>(i) * L,
                         table.data() + static_cast<long>(i - 1) * L, table.data() + L,
                         modulus.data(), k0);
  }

  scan_fixed_windows(
      e, ne, width,
      [&](bn_digit window) { lookup52<K>(running.data(), table.data(), entries, window); },
      [&] {
        almost_montgomery<K>(running.data(), running.data(), running.data(), modulus.data(), k0);
      },
      [&](bn_digit window) {
        lookup52<K>(entry.data(), table.data(), entries, window);
        almost_montgomery<K>(running.data(), running.data(), entry.data(), modulus.data(), k0);
      });

  // Out of Montgomery form: one product with 1 gives a value of at most m.
  entry.fill(0);
  entry[0] = 1;
  almost_montgomery<K>(running.data(), running.data(), entry.data(), modulus.data(), k0);
  from_limbs52(out, n, running.data(), L);
  ct_reduce_once(out, m, n, 0);
  // Partial powers by the secret exponent: leave none on the stack.
  secure_zero(table.data(), sizeof(uint64_t) * static_cast<size_t>(entries) * L);
  secure_zero(running.data(), sizeof(running));
  secure_zero(entry.data(), sizeof(entry));
}

// out = x^e mod m for x below m and a public e: left-to-right
// square-and-multiply over e's bits, which it may branch on. x enters the
// 52-bit Montgomery form through R'^2 mod m, one division by the public m.
template <int K>
void public_power52(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne, const bn_digit* m,
                    int n) {
  constexpr int L = 8 * K;
  // -m^-1 mod 2^52: m0 is its own inverse modulo 8, and every Newton step
  // doubles the bits that are right.
  const uint64_t m0 = load_limb(m);
  uint64_t inverse = m0;
  for (int i = 0; i < 5; ++i) inverse *= 2 - m0 * inverse;
  const uint64_t k0 = (0 - inverse) & kLimbMask;
  alignas(64) std::array<uint64_t, L> modulus, factor, base, running;
  to_limbs52(modulus.data(), L, m, n);
  constexpr int kSquareDigits = 2 * 52 * L / 32;  // R'^2 = 2^(32 kSquareDigits)
  std::array<bn_digit, kSquareDigits + 1> power{};
  power[kSquareDigits] = 1;
  std::array<bn_digit, kMaxDigits> square;
  bn_div_qr(nullptr, square.data(), power.data(), kSquareDigits + 1, m, n);
  to_limbs52(factor.data(), L, square.data(), n);
  to_limbs52(base.data(), L, x, n);
  almost_montgomery<K>(base.data(), base.data(), factor.data(), modulus.data(), k0);
  running = base;
  const int digits = bn_trimDigits(e, ne);
  const int top = 31 - __builtin_clz(e[digits - 1]);
  for (long bit = 32L * (digits - 1) + top - 1; bit >= 0; --bit) {
    almost_montgomery<K>(running.data(), running.data(), running.data(), modulus.data(), k0);
    if ((e[bit / 32] >> (bit % 32)) & 1) {
      almost_montgomery<K>(running.data(), running.data(), base.data(), modulus.data(), k0);
    }
  }
  // Out of Montgomery form: one product with 1 gives a value of at most m.
  factor.fill(0);
  factor[0] = 1;
  almost_montgomery<K>(running.data(), running.data(), factor.data(), modulus.data(), k0);
  from_limbs52(out, n, running.data(), L);
  ct_reduce_once(out, m, n, 0);
}

using PublicPower = void (*)(bn_digit*, const bn_digit*, const bn_digit*, int, const bn_digit*,
                             int);

using Exponentiation = void (*)(bn_digit*, const bn_digit*, const bn_digit*, const bn_digit*, int,
                                const bn_digit*, int, bn_digit, int);

// The forms for 4 to 8 registers: 48 digits need four, 96 digits eight.
constexpr int kMinRegisters = 4;

template <size_t... I>
constexpr std::array<Exponentiation, sizeof...(I)> exponentiations(std::index_sequence<I...>) {
  return {&exponentiate52<static_cast<int>(I) + kMinRegisters>...};
}

constexpr auto kExponentiations =
    exponentiations(std::make_index_sequence<kMaxRegisters - kMinRegisters + 1>());

template <size_t... I>
constexpr std::array<PublicPower, sizeof...(I)> public_powers(std::index_sequence<I...>) {
  return {&public_power52<static_cast<int>(I) + kMinRegisters>...};
}

constexpr auto kPublicPowers =
    public_powers(std::make_index_sequence<kMaxRegisters - kMinRegisters + 1>());

// Registers of the 52-bit form for an n-digit modulus: 4m < R'.
int registers_for(int n) {
  return (32 * n + 2 + 52 * 8 - 1) / (52 * 8);
}

}  // namespace

bool montgomery_exp_ifma(bn_digit* out, const bn_digit* base, const bn_digit* e, int ne,
                         const bn_digit* m, int n, const bn_digit* params, int width) {
  if (n % 2 != 0 || n < kMinDigits || n > kMaxDigits || width > 6) return false;
  static const bool supported = cpu_has_avx512ifma();
  if (!supported) return false;
  // base R^(f-1) mod m: v R mod m for the value v that base stands for.
  std::array<bn_digit, 2 * kMaxDigits> product{};
  bn_montgomeryMult(product.data(), base, params + n + 1, m, n, params[0]);
  const bn_digit* value_r = product.data() + n;
  const bn_digit* one_r = params + 1;
  kExponentiations[static_cast<size_t>(registers_for(n) - kMinRegisters)](
      out, value_r, one_r, e, ne, m, n, params[0], width);
  secure_zero(product.data(), sizeof(product));
  return true;
}

bool montgomery_public_exp_ifma(bn_digit* out, const bn_digit* x, const bn_digit* e, int ne,
                                const bn_digit* m, int n) {
  if (n % 2 != 0 || n < kMinDigits || n > kMaxDigits || (m[0] & 1) == 0 || m[n - 1] == 0 ||
      bn_trimDigits(e, ne) == 0) {
    return false;
  }
  static const bool supported = cpu_has_avx512ifma();
  if (!supported) return false;
  kPublicPowers[static_cast<size_t>(registers_for(n) - kMinRegisters)](out, x, e, ne, m, n);
  return true;
}

#else

bool montgomery_public_exp_ifma(bn_digit*, const bn_digit*, const bn_digit*, int, const bn_digit*,
                                int) {
  return false;
}

bool montgomery_exp_ifma(bn_digit*, const bn_digit*, const bn_digit*, int, const bn_digit*, int,
                         const bn_digit*, int) {
  return false;
}

#endif

}  // namespace vrisk
