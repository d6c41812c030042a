// Big-number kernels of the cipher library side by side with GMP and
// OpenSSL's libcrypto on the same operands: multiplication and squaring at
// 16 to 128 digits (32-bit digits), and constant-time modular
// exponentiation with 1024- and 2048-bit moduli and full-size exponents.
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <vector>

#include "build_info.h"
#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"

namespace {

using Digits = std::vector<bn_digit>;

// The fixed seed gives every library the same operand in every run. Digits run from least to most
// significant, and the top bit of the last one is set so that the value has its full length: 16
// digits make exactly 512 bits.
Digits random_digits(int n, uint64_t seed) {
  std::mt19937_64 engine(seed);
  Digits digits(static_cast<size_t>(n));
  for (auto& digit : digits) digit = static_cast<bn_digit>(engine());
  digits.back() |= 0x80000000u;
  return digits;
}

struct MpzValue {
  mpz_t value;
  explicit MpzValue(const Digits& digits) {
    mpz_init(value);
    // The -1 says that the least significant digit comes first, the first 0 selects native byte
    // order within a digit, and the second that no bits of a digit are skipped.
    mpz_import(value, digits.size(), -1, sizeof(bn_digit), 0, 0, digits.data());
  }
  MpzValue() { mpz_init(value); }
  ~MpzValue() { mpz_clear(value); }
};

// One deleter overloaded by pointer type, so that the same name serves unique_ptr for numbers,
// scratch contexts and Montgomery contexts.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

// Goes through a byte string because BN_bin2bn reads bytes, most significant first, and not
// digits. Each digit takes 4 bytes, so 16 digits fill a 64-byte buffer.
Bignum to_bignum(const Digits& digits) {
  std::vector<unsigned char> bytes(4 * digits.size());
  bn_writeData(bytes.data(), static_cast<int>(bytes.size()), digits.data(),
               static_cast<int>(digits.size()));
  return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// --- multiplication and squaring ------------------------------------------

// The library's products behind one signature; the squares ignore b.
using Product = void (*)(bn_digit* out, const bn_digit* a, const bn_digit* b, int n);
void schoolbook_mul(bn_digit* out, const bn_digit* a, const bn_digit* b, int n) {
  bn_mul_n(out, a, b, n);
}
void karatsuba_mul(bn_digit* out, const bn_digit* a, const bn_digit* b, int n) {
  bn_karatsuba_mul_n(out, a, b, n);
}
void schoolbook_sqr(bn_digit* out, const bn_digit* a, const bn_digit*, int n) {
  bn_sqr_n(out, a, n);
}
void karatsuba_sqr(bn_digit* out, const bn_digit* a, const bn_digit*, int n) {
  bn_karatsuba_sqr_n(out, a, n);
}

// Times one library product, fixed at compile time. The seeds must match those in the GMP and
// OpenSSL counterparts, or the rows would compare different operands: 1 and 2 for products, 3 for
// squares.
template <Product product, uint64_t kSeedA, uint64_t kSeedB>
void BM_Vrisk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Digits a = random_digits(n, kSeedA), b = random_digits(n, kSeedB);
  // The product of two n-digit numbers needs up to 2n digits, so 16-digit operands get 32 digits
  // of output.
  Digits out(2 * n);
  for (auto _ : state) {
    product(out.data(), a.data(), b.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Mul_Gmp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The result lives outside the loop, so the space it grows to in the first iteration is reused
  // by the later ones.
  MpzValue a(random_digits(n, 1)), b(random_digits(n, 2)), out;
  for (auto _ : state) {
    mpz_mul(out.value, a.value, b.value);
    benchmark::DoNotOptimize(out.value);
  }
}

void BM_Mul_OpenSsl(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bignum a = to_bignum(random_digits(n, 1)), b = to_bignum(random_digits(n, 2)), out(BN_new());
  // The context holds the temporaries of BN_mul and is kept across iterations, which keeps its
  // allocation out of the timing.
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  for (auto _ : state) {
    BN_mul(out.get(), a.get(), b.get(), ctx.get());
    benchmark::DoNotOptimize(out.get());
  }
}

void BM_Sqr_Gmp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MpzValue a(random_digits(n, 3)), out;
  for (auto _ : state) {
    // Passing the same operand twice is how GMP is asked for a square; it notices the equal
    // pointers and takes its squaring code.
    mpz_mul(out.value, a.value, a.value);
    benchmark::DoNotOptimize(out.value);
  }
}

void BM_Sqr_OpenSsl(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bignum a = to_bignum(random_digits(n, 3)), out(BN_new());
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  for (auto _ : state) {
    BN_sqr(out.get(), a.get(), ctx.get());
    benchmark::DoNotOptimize(out.get());
  }
}

// --- constant-time modular exponentiation ---------------------------------

struct ExpOperands {
  Digits m, base, e;
  explicit ExpOperands(int bits) {
    const int n = bits / 32;
    m = random_digits(n, 4);
    // Montgomery reduction needs an odd modulus, and mpz_powm_sec demands one too.
    m[0] |= 1;
    base = random_digits(n, 5);
    // Clearing the top two bits leaves the top digit at most 0x3fffffff, while that of m is at
    // least 0x80000000, so the base needs no reduction first.
    base.back() &= 0x3fffffffu;  // below m
    // The top bit is set here as well, so a 1024-bit run has an exponent of exactly 1024 bits.
    e = random_digits(n, 6);
  }
};

// The library's exponentiation as callers get it (bn_montgomeryExp, on
// 52-bit limbs with IFMA where the processor has it) and its 64-bit limb
// form, which processors without IFMA run.
using Exponentiation = int (*)(bn_digit*, const bn_digit*, const bn_digit*, int, const bn_digit*,
                               int, const bn_digit*);

template <Exponentiation exponentiation>
void BM_ModExp_Vrisk(benchmark::State& state) {
  const ExpOperands ops(static_cast<int>(state.range(0)));
  const int n = static_cast<int>(ops.m.size());
  // The parameters take 2n + 1 digits: a 2048-bit modulus has n = 64 and so 129 digits.
  Digits params(2 * n + 1), out(n);
  // Computed once before the loop, so the timing covers the exponentiation alone.
  bn_montgomeryParams(params.data(), ops.m.data(), n, 2);
  for (auto _ : state) {
    exponentiation(out.data(), ops.base.data(), ops.e.data(), n, ops.m.data(), n, params.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ModExpConstTime_OpenSsl(benchmark::State& state) {
  const ExpOperands ops(static_cast<int>(state.range(0)));
  Bignum m = to_bignum(ops.m), base = to_bignum(ops.base), e = to_bignum(ops.e), out(BN_new());
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  std::unique_ptr<BN_MONT_CTX, BnFree> mont(BN_MONT_CTX_new());
  // Prepared ahead like the parameters in BM_ModExp_Vrisk; handing it to each call spares
  // BN_mod_exp_mont_consttime from building its own.
  BN_MONT_CTX_set(mont.get(), m.get(), ctx.get());
  for (auto _ : state) {
    BN_mod_exp_mont_consttime(out.get(), base.get(), e.get(), m.get(), ctx.get(), mont.get());
    benchmark::DoNotOptimize(out.get());
  }
}

void BM_ModExpConstTime_Gmp(benchmark::State& state) {
  const ExpOperands ops(static_cast<int>(state.range(0)));
  MpzValue m(ops.m), base(ops.base), e(ops.e), out;
  for (auto _ : state) {
    // This call takes no precomputed context, so whatever GMP derives from the modulus is part of
    // each iteration, unlike in the other two benchmarks. It also requires a positive exponent,
    // which the set top bit of e guarantees.
    mpz_powm_sec(out.value, base.value, e.value, m.value);
    benchmark::DoNotOptimize(out.value);
  }
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Vrisk, schoolbook_mul, 1, 2)
    ->Name("BM_Mul_Vrisk")
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128);
BENCHMARK_TEMPLATE(BM_Vrisk, karatsuba_mul, 1, 2)
    ->Name("BM_MulKaratsuba_Vrisk")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128);
BENCHMARK(BM_Mul_Gmp)->Arg(16)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_Mul_OpenSsl)->Arg(16)->Arg(32)->Arg(64)->Arg(128);
// Equal seeds make b a copy of a; the squaring wrappers ignore it, and seed 3 is the one
// BM_Sqr_Gmp and BM_Sqr_OpenSsl use.
BENCHMARK_TEMPLATE(BM_Vrisk, schoolbook_sqr, 3, 3)
    ->Name("BM_Sqr_Vrisk")
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128);
BENCHMARK_TEMPLATE(BM_Vrisk, karatsuba_sqr, 3, 3)->Name("BM_SqrKaratsuba_Vrisk")->Arg(64)->Arg(128);
BENCHMARK(BM_Sqr_Gmp)->Arg(16)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_Sqr_OpenSsl)->Arg(16)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK_TEMPLATE(BM_ModExp_Vrisk, bn_montgomeryExp)
    ->Name("BM_ModExpConstTime_Vrisk")
    ->Arg(1024)
    ->Arg(2048)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ModExp_Vrisk, vrisk::montgomery_exp_limbs)
    ->Name("BM_ModExpConstTimeLimbs_Vrisk")
    ->Arg(1024)
    ->Arg(2048)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModExpConstTime_OpenSsl)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModExpConstTime_Gmp)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

KELMO_BENCHMARK_MAIN()
