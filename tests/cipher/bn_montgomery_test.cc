// Montgomery parameters, reduction, products and both exponentiations
// against GMP.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "cipher/bn_internal.h"
#include "cipher/bn_montgomery_ifma.h"
#include "cipher/cpu_features.h"
#include "cipher/rsa_internal.h"
#include "cipher/vrisk.h"
#include "tests/cipher/gmp_reference.h"

namespace {

using cipher_test::Digits;
using cipher_test::Mpz;
using cipher_test::Operands;
using cipher_test::Shape;
using cipher_test::to_digits;

const int kModulusLengths[] = {1, 2, 3, 15, 16, 17, 32, 33, 64, 65};

Mpz r_power(int n, int f) {
  Mpz value;
  mpz_ui_pow_ui(value.get(), 2, 32 * n * f);
  return value;
}

Mpz times_r_inverse(const Mpz& value, const Digits& m, int n) {
  Mpz inverse, result;
  mpz_invert(inverse.get(), r_power(n, 1).get(), Mpz(m).get());
  mpz_mul(result.get(), value.get(), inverse.get());
  mpz_mod(result.get(), result.get(), Mpz(m).get());
  return result;
}

Digits params_of(const Digits& m, int f) {
  const int n = static_cast<int>(m.size());
  Digits params(2 * n + 1);
  bn_montgomeryParams(params.data(), m.data(), n, f);
  return params;
}

TEST(BnMontgomery, ParametersMatchGmp) {
  Operands operands(30);
  for (int n : kModulusLengths) {
    for (int f : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " f=" << f);
      const Digits m = operands.odd_modulus(n, f == 3 ? Shape::kAllOnes : Shape::kRandom);
      Digits params(2 * n + 2, 0xdeadbeef);
      const bn_digit mu = bn_montgomeryParams(params.data(), m.data(), n, f);
      EXPECT_EQ(mu, params[0]);
      EXPECT_EQ(static_cast<bn_digit>(mu * m[0]), 0xffffffffu) << "mu = -m^-1 mod 2^32";
      Mpz expected;
      mpz_mod(expected.get(), r_power(n, 1).get(), Mpz(m).get());
      EXPECT_EQ(Mpz(params.data() + 1, n), expected);
      mpz_mod(expected.get(), r_power(n, f).get(), Mpz(m).get());
      EXPECT_EQ(Mpz(params.data() + n + 1, n), expected);
      EXPECT_EQ(params[2 * n + 1], 0xdeadbeefu);
    }
  }
  // Refused: a factor out of range, an even modulus, a zero top digit.
  Digits params(5);
  const Digits m{7}, even{8}, zero_top{7, 0};
  EXPECT_EQ(bn_montgomeryParams(params.data(), m.data(), 1, 4), 0u);
  EXPECT_EQ(bn_montgomeryParams(params.data(), even.data(), 1, 2), 0u);
  EXPECT_EQ(bn_montgomeryParams(params.data(), zero_top.data(), 2, 2), 0u);
}

TEST(BnMontgomery, ProductsAndReductionMatchGmp) {
  Operands operands(31);
  for (int n : kModulusLengths) {
    for (Shape shape : {Shape::kRandom, Shape::kAllOnes}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << static_cast<int>(shape));
      const Digits m = operands.odd_modulus(n, shape);
      const bn_digit mu = params_of(m, 2)[0];
      const Digits a = operands.below(Mpz(m), n);
      const Digits b = shape == Shape::kAllOnes ? operands.make(n, Shape::kAllOnes)  // b >= m
                                                : operands.below(Mpz(m), n);
      Mpz ab;
      mpz_mul(ab.get(), Mpz(a).get(), Mpz(b).get());
      const Mpz expected = times_r_inverse(ab, m, n);

      using Product =
          void (*)(bn_digit*, const bn_digit*, const bn_digit*, const bn_digit*, int, bn_digit);
      for (Product product : {bn_montgomeryMult, bn_montgomeryMult_C}) {
        Digits out(2 * n + 1, 0xdeadbeef);
        bn_clear(out.data(), n);
        product(out.data(), a.data(), b.data(), m.data(), n, mu);
        EXPECT_EQ(Mpz(out.data() + n, n), expected);
        EXPECT_EQ(Mpz(out.data(), n), Mpz()) << "low half zero again";
        EXPECT_EQ(out[2 * n], 0xdeadbeefu);

        // With b = m the window is exactly m before the final step.
        product(out.data(), a.data(), m.data(), m.data(), n, mu);
        EXPECT_EQ(Mpz(out.data() + n, n), Mpz());
      }

      Digits t = to_digits(ab, 2 * n);
      bn_montgomeryMod(t.data(), m.data(), n, mu);
      EXPECT_EQ(Mpz(t.data() + n, n), expected);
      EXPECT_EQ(Mpz(t.data(), n), Mpz());
    }
  }
}

Mpz power(const Digits& base, const Digits& e, const Digits& m) {
  Mpz result;
  mpz_powm(result.get(), Mpz(base).get(), Mpz(e).get(), Mpz(m).get());
  return result;
}

// Exponents with bits set up to bit `bits` - 1, in `ne` digits.
Digits exponent_of(Operands& operands, int bits, int ne) {
  Mpz value(operands.make(ne));
  mpz_fdiv_r_2exp(value.get(), value.get(), bits);
  mpz_setbit(value.get(), bits - 1);
  return to_digits(value, ne);
}

TEST(BnExponent, BothFormsMatchGmpOverExponentShapes) {
  Operands operands(32);
  for (int n : kModulusLengths) {
    const Digits m = operands.odd_modulus(n);
    const Digits params = params_of(m, 2);
    const Digits base = operands.below(Mpz(m), n);
    std::vector<Digits> exponents = {
        {1},
        {2},
        {0, 1},                             // 2^32
        {0x80000000},                       // 2^31
        operands.make(n),                   // full width
        operands.make(n, Shape::kAllOnes),  // every bit set
        {5, 0, 0},                          // leading zero digits
    };
    for (int bits : {159, 160, 255, 256, 512, 513, 1024, 1025}) {
      exponents.push_back(exponent_of(operands, bits, (bits + 31) / 32));
    }
    for (const Digits& e : exponents) {
      const int ne = static_cast<int>(e.size());
      SCOPED_TRACE(testing::Message() << "n=" << n << " e bits=" << bn_bitLen(e.data(), ne));
      const Mpz expected = power(base, e, m);
      Digits out(n + 1, 0xdeadbeef);
      ASSERT_EQ(bn_montgomeryExp(out.data(), base.data(), e.data(), ne, m.data(), n, params.data()),
                0);
      EXPECT_EQ(Mpz(out.data(), n), expected) << "bn_montgomeryExp";
      EXPECT_EQ(out[n], 0xdeadbeefu);
      ASSERT_EQ(bn_sqrmulExp(out.data(), base.data(), e.data(), ne, m.data(), n), 0);
      EXPECT_EQ(Mpz(out.data(), n), expected) << "bn_sqrmulExp";
    }
  }
}

// The 52-bit IFMA form (where the processor has it) and the limb-kernel
// form of the exponentiation against GMP: every register count of the IFMA
// form (moduli of 48 to 96 digits), the window widths, moduli with all
// bits set (the largest value for the limb count), bases 0, 1 and m - 1, and
// both parameter factors.
TEST(BnExponent, IfmaAndLimbFormsMatchGmp) {
  Operands operands(37);
  const bool ifma = vrisk::cpu_has_avx512ifma();
  unsigned cases = 0;
  for (int n : {32, 48, 50, 52, 64, 66, 78, 90, 96}) {
    for (Shape shape : {Shape::kRandom, Shape::kAllOnes}) {
      const Digits m = operands.odd_modulus(n, shape);
      const Mpz m_value(m);
      Mpz m_minus_1;
      mpz_sub_ui(m_minus_1.get(), m_value.get(), 1);
      const std::vector<Digits> bases = {operands.below(m_value, n), Digits(n, 0),
                                         to_digits(Mpz("1"), n), to_digits(m_minus_1, n)};
      const std::vector<Digits> exponents = {
          {1}, {2}, operands.make(n), operands.make(n, Shape::kAllOnes)};
      for (int f : {2, 3}) {
        const Digits params = params_of(m, f);
        for (const Digits& base : bases) {
          for (const Digits& e : exponents) {
            const int ne = static_cast<int>(e.size());
            SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << static_cast<int>(shape)
                                            << " f=" << f << " ne=" << ne);
            // With f = 3 the base stands for base R mod m.
            Mpz value(base);
            if (f == 3) {
              mpz_mul(value.get(), value.get(), r_power(n, 1).get());
              mpz_mod(value.get(), value.get(), m_value.get());
            }
            Mpz expected;
            mpz_powm(expected.get(), value.get(), Mpz(e).get(), m_value.get());
            Digits out(n + 1, 0xdeadbeef);
            ASSERT_EQ(vrisk::montgomery_exp_limbs(out.data(), base.data(), e.data(), ne, m.data(),
                                                  n, params.data()),
                      0);
            EXPECT_EQ(Mpz(out.data(), n), expected) << "limb kernels";
            // The window widths taken in turn over the cases.
            const int width = 1 + static_cast<int>(cases++ % 6);
            ASSERT_EQ(vrisk::montgomery_exp_ifma(out.data(), base.data(), e.data(), ne, m.data(), n,
                                                 params.data(), width),
                      ifma && n >= 48);
            if (ifma && n >= 48) {
              EXPECT_EQ(Mpz(out.data(), n), expected) << "IFMA, width " << width;
            }
            EXPECT_EQ(out[n], 0xdeadbeefu);
          }
        }
      }
    }
  }
  // Sizes outside the IFMA form's range are left to the limb kernels.
  const Digits m = operands.odd_modulus(98);
  const Digits params = params_of(m, 2);
  Digits out(98);
  const Digits e{3};
  EXPECT_FALSE(vrisk::montgomery_exp_ifma(out.data(), m.data(), e.data(), 1, m.data(), 98,
                                          params.data(), 2));
  EXPECT_FALSE(vrisk::montgomery_exp_ifma(out.data(), m.data(), e.data(), 1, m.data(), 46,
                                          params.data(), 2));
}

// The paired exponentiation (both CRT halves of a 2048-bit or a 1024-bit
// key side by side on IFMA where the processor has it, one after the other
// otherwise)
// against GMP: two different moduli and exponents at once, every window
// width of the IFMA form, moduli with all bits set, bases 0, 1 and m - 1,
// both parameter factors, and a size the IFMA form leaves to the single
// exponentiations.
TEST(BnExponent, PairedExponentiationsMatchGmp) {
  Operands operands(41);
  const bool ifma = vrisk::cpu_has_avx512ifma();
  for (int n : {32, 16, 30}) {
    const bool served = ifma && (n == 32 || n == 16);
    for (Shape shape : {Shape::kRandom, Shape::kAllOnes}) {
      const Digits m1 = operands.odd_modulus(n, shape), m2 = operands.odd_modulus(n);
      const std::vector<Digits> exponents = {
          {1}, {2}, operands.make(n), operands.make(n, Shape::kAllOnes)};
      for (int f : {2, 3}) {
        const Digits params1 = params_of(m1, f), params2 = params_of(m2, f);
        Mpz m1_minus_1;
        mpz_sub_ui(m1_minus_1.get(), Mpz(m1).get(), 1);
        const std::vector<Digits> bases = {operands.below(Mpz(m1), n), Digits(n, 0),
                                           to_digits(Mpz("1"), n), to_digits(m1_minus_1, n)};
        for (size_t i = 0; i < bases.size(); ++i) {
          for (size_t j = 0; j < exponents.size(); ++j) {
            Digits e1 = exponents[j], e2 = exponents[(j + 1) % exponents.size()];
            const int ne = static_cast<int>(std::max(e1.size(), e2.size()));
            e1.resize(ne, 0);
            e2.resize(ne, 0);
            const Digits base2 = operands.below(Mpz(m2), n);
            auto expected = [&](const Digits& base, const Digits& e, const Digits& m) {
              Mpz value(base), result;
              if (f == 3) {
                mpz_mul(value.get(), value.get(), r_power(n, 1).get());
                mpz_mod(value.get(), value.get(), Mpz(m).get());
              }
              mpz_powm(result.get(), value.get(), Mpz(e).get(), Mpz(m).get());
              return result;
            };
            const Mpz expected1 = expected(bases[i], e1, m1), expected2 = expected(base2, e2, m2);
            SCOPED_TRACE(testing::Message()
                         << "n=" << n << " f=" << f << " base " << i << " exponent " << j);
            Digits out1(n + 1, 0xdeadbeef), out2(n + 1, 0xdeadbeef);
            const vrisk::ExpOperands first{out1.data(), bases[i].data(), e1.data(), m1.data(),
                                           params1.data()};
            const vrisk::ExpOperands second{out2.data(), base2.data(), e2.data(), m2.data(),
                                            params2.data()};
            ASSERT_EQ(vrisk::montgomery_exp_pair(first, second, ne, n), 0);
            EXPECT_EQ(Mpz(out1.data(), n), expected1);
            EXPECT_EQ(Mpz(out2.data(), n), expected2);
            for (int width = 1; width <= 6; ++width) {
              ASSERT_EQ(vrisk::montgomery_exp_ifma_pair(first, second, ne, n, width), served);
              if (!served) break;
              EXPECT_EQ(Mpz(out1.data(), n), expected1) << "width " << width;
              EXPECT_EQ(Mpz(out2.data(), n), expected2) << "width " << width;
            }
            EXPECT_EQ(out1[n], 0xdeadbeefu);
            EXPECT_EQ(out2[n], 0xdeadbeefu);
          }
        }
      }
    }
  }
}

// The RSA public operation, on whichever form this processor picks and on
// the digit form that processors without IFMA run, against GMP.
TEST(BnExponent, RsaPublicExponentFormsMatchGmp) {
  Operands operands(47);
  for (int n : {32, 33, 64, 96}) {
    const Digits m = operands.odd_modulus(n);
    const Digits params = params_of(m, 2);
    for (const Digits& e : std::vector<Digits>{{3}, {65537}, operands.make(2)}) {
      const Digits x = operands.below(Mpz(m), n);
      SCOPED_TRACE(testing::Message() << "n=" << n << " e digits=" << e.size());
      Mpz expected;
      mpz_powm(expected.get(), Mpz(x).get(), Mpz(e).get(), Mpz(m).get());
      const int ne = static_cast<int>(e.size());
      Digits out(n, 0xdeadbeef);
      ASSERT_EQ(vrisk::rsa_public_exp(out.data(), x.data(), e.data(), ne, m.data(), n), 0);
      EXPECT_EQ(Mpz(out), expected);
      out.assign(n, 0xdeadbeef);
      ASSERT_EQ(vrisk::rsa_public_exp_digits(out.data(), x.data(), e.data(), ne, m.data(), n,
                                             params.data()),
                0);
      EXPECT_EQ(Mpz(out), expected) << "digit form";
    }
  }
}

// The public-exponent power on the 52-bit form against GMP, for every
// register count it serves, small and long exponents and the bases 0, 1 and
// m - 1; sizes and moduli it does not serve are refused untouched.
TEST(BnExponent, PublicPowerOnIfmaMatchesGmp) {
  if (!vrisk::cpu_has_avx512ifma()) GTEST_SKIP() << "no IFMA on this processor";
  Operands operands(43);
  for (int n : {48, 56, 64, 80, 96}) {
    for (Shape shape : {Shape::kRandom, Shape::kAllOnes}) {
      const Digits m = operands.odd_modulus(n, shape);
      Mpz m_minus_1;
      mpz_sub_ui(m_minus_1.get(), Mpz(m).get(), 1);
      const std::vector<Digits> bases = {operands.below(Mpz(m), n), Digits(n, 0),
                                         to_digits(Mpz("1"), n), to_digits(m_minus_1, n)};
      const std::vector<Digits> exponents = {{3}, {65537}, {1}, operands.make(4)};
      for (const Digits& base : bases) {
        for (const Digits& e : exponents) {
          SCOPED_TRACE(testing::Message() << "n=" << n << " e digits=" << e.size());
          Mpz expected;
          mpz_powm(expected.get(), Mpz(base).get(), Mpz(e).get(), Mpz(m).get());
          Digits out(n + 1, 0xdeadbeef);
          ASSERT_TRUE(vrisk::montgomery_public_exp_ifma(out.data(), base.data(), e.data(),
                                                        static_cast<int>(e.size()), m.data(), n));
          EXPECT_EQ(Mpz(out.data(), n), expected);
          EXPECT_EQ(out[n], 0xdeadbeefu);
        }
      }
    }
  }
  Digits m = operands.odd_modulus(64), out(64);
  const Digits e{3};
  EXPECT_FALSE(vrisk::montgomery_public_exp_ifma(out.data(), m.data(), e.data(), 1, m.data(), 32));
  EXPECT_FALSE(vrisk::montgomery_public_exp_ifma(out.data(), m.data(), e.data(), 1, m.data(), 98));
  m[0] &= ~1u;  // even
  EXPECT_FALSE(vrisk::montgomery_public_exp_ifma(out.data(), m.data(), e.data(), 1, m.data(), 64));
}

TEST(BnExponent, MontgomeryEdgeCases) {
  Operands operands(33);
  const int n = 16;
  const Digits m = operands.odd_modulus(n);
  const Digits params = params_of(m, 2);
  Digits out(n, 0xeeeeeeee);

  // A zero exponent gives 1 without reading the base.
  const Digits zero(3, 0);
  ASSERT_EQ(bn_montgomeryExp(out.data(), nullptr, zero.data(), 3, m.data(), n, params.data()), 0);
  EXPECT_EQ(Mpz(out), Mpz("1"));

  // Exponent 1 with f = 2 gives base mod m, also for a base above m.
  const Digits one{1};
  const Digits big = operands.make(n, Shape::kAllOnes);
  ASSERT_EQ(bn_montgomeryExp(out.data(), big.data(), one.data(), 1, m.data(), n, params.data()), 0);
  Mpz reduced;
  mpz_mod(reduced.get(), Mpz(big).get(), Mpz(m).get());
  EXPECT_EQ(Mpz(out), reduced);

  // f = 3: the base is first brought down by one Montgomery reduction, as
  // the private RSA operation does for each prime.
  const Digits params3 = params_of(m, 3);
  const Digits x = operands.make(2 * n);  // a value below R^2 but above m
  Digits reduced_x = x;
  bn_montgomeryMod(reduced_x.data(), m.data(), n, params3[0]);
  const Digits e = operands.make(n);
  ASSERT_EQ(
      bn_montgomeryExp(out.data(), reduced_x.data() + n, e.data(), n, m.data(), n, params3.data()),
      0);
  EXPECT_EQ(Mpz(out), power(x, e, m));

  Digits large(bn_MAX_DIGITS + 1, 1);
  EXPECT_EQ(bn_montgomeryExp(large.data(), large.data(), one.data(), 1, large.data(),
                             bn_MAX_DIGITS + 1, large.data()),
            -1);
}

TEST(BnExponent, SquareAndMultiplyInPlace) {
  Operands operands(34);
  const Digits m = operands.make(12);  // even moduli are fine here
  Digits value = operands.below(Mpz(m), 12);
  const Mpz expected = power(value, {65537}, m);
  const Digits e{65537};
  ASSERT_EQ(bn_sqrmulExp(value.data(), value.data(), e.data(), 1, m.data(), 12), 0);
  EXPECT_EQ(Mpz(value), expected);
}

TEST(BnExponent, LargestModulusSize) {
  Operands operands(35);
  const int n = bn_MAX_DIGITS;
  const Digits m = operands.odd_modulus(n);
  const Digits params = params_of(m, 2);
  const Digits base = operands.below(Mpz(m), n);
  const Digits e = operands.make(2);
  Digits out(n);
  ASSERT_EQ(bn_montgomeryExp(out.data(), base.data(), e.data(), 2, m.data(), n, params.data()), 0);
  EXPECT_EQ(Mpz(out), power(base, e, m));
}

// Runs work on a thread with a stack of the given size and waits for it.
void run_on_stack(size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  auto call = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  const std::function<void()>* argument = &work;
  ASSERT_EQ(
      pthread_create(&thread, &attributes, call, const_cast<std::function<void()>*>(argument)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// The scratch space follows the modulus size: a 2048-bit exponentiation with
// a full exponent (the widest window) runs on an 80 KiB thread stack.
TEST(BnExponent, RsaSizesRunOnSmallThreadStacks) {
  Operands operands(36);
  for (int n : {32, 64}) {
    SCOPED_TRACE(n);
    const Digits m = operands.odd_modulus(n);
    const Digits params = params_of(m, 2);
    const Digits base = operands.below(Mpz(m), n);
    const Digits e = operands.make(n);
    Digits out(n);
    int result = -2;
    run_on_stack(80 * 1024, [&] {
      result = bn_montgomeryExp(out.data(), base.data(), e.data(), n, m.data(), n, params.data());
    });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Mpz(out), power(base, e, m));
  }
  // Both halves of a 2048-bit private operation side by side.
  const Digits m1 = operands.odd_modulus(32), m2 = operands.odd_modulus(32);
  const Digits params1 = params_of(m1, 2), params2 = params_of(m2, 2);
  const Digits base1 = operands.below(Mpz(m1), 32), base2 = operands.below(Mpz(m2), 32);
  const Digits e1 = operands.make(32), e2 = operands.make(32);
  Digits out1(32), out2(32);
  int result = -2;
  run_on_stack(80 * 1024, [&] {
    result = vrisk::montgomery_exp_pair(
        {out1.data(), base1.data(), e1.data(), m1.data(), params1.data()},
        {out2.data(), base2.data(), e2.data(), m2.data(), params2.data()}, 32, 32);
  });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(Mpz(out1), power(base1, e1, m1));
  EXPECT_EQ(Mpz(out2), power(base2, e2, m2));
}

}  // namespace
