// Multiplication and squaring against GMP: every length from 1 to 130
// digits (the Karatsuba cut-over points 32 and 64 and their neighbours
// among them), operand shapes whose sums carry, and both limb kernels.
#include <gtest/gtest.h>

#include "cipher/bn_internal.h"
#include "cipher/bn_limbs.h"
#include "cipher/vrisk.h"
#include "tests/cipher/gmp_reference.h"

namespace {

using cipher_test::Digits;
using cipher_test::Mpz;
using cipher_test::Operands;
using cipher_test::Shape;
using cipher_test::to_digits;

// Only the length sweep below runs all four shapes; the other tests name the shapes they need.
constexpr Shape kShapes[] = {Shape::kRandom, Shape::kAllOnes, Shape::kTopBitOnly, Shape::kSparse};

// The lengths of a and b may differ, so the same reference serves the squares (a passed twice) and
// the unequal-length products.
Mpz product_of(const Digits& a, const Digits& b) {
  Mpz result;
  mpz_mul(result.get(), Mpz(a).get(), Mpz(b).get());
  return result;
}

TEST(BnMultiply, EveryLengthAndShapeMatchesGmp) {
  Operands operands(1);
  for (int n = 1; n <= 130; ++n) {
    for (Shape shape : kShapes) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << static_cast<int>(shape));
      const Digits a = operands.make(n, shape);
      // A sparse a is paired with a random b, so the zero digits sit on one side only; for the
      // other shapes both operands have the same shape.
      const Digits b = operands.make(n, shape == Shape::kSparse ? Shape::kRandom : shape);
      const Mpz ab = product_of(a, b);
      const Mpz aa = product_of(a, a);
      // A guard digit past each product catches writes beyond 2n digits.
      Digits out(2 * n + 1, 0xdeadbeef);

      // The calls below share one buffer and alternate between a b and a a. A routine that left
      // the previous result in place would therefore fail wherever the two products differ.
      const bn_digit top = bn_mul_n(out.data(), a.data(), b.data(), n);
      EXPECT_EQ(Mpz(out.data(), 2 * n), ab) << "bn_mul_n";
      EXPECT_EQ(top, out[2 * n - 1]);
      bn_sqr_n(out.data(), a.data(), n);
      EXPECT_EQ(Mpz(out.data(), 2 * n), aa) << "bn_sqr_n";
      vrisk::mul_for_size(out.data(), a.data(), b.data(), n);
      EXPECT_EQ(Mpz(out.data(), 2 * n), ab) << "mul_for_size";
      vrisk::sqr_for_size(out.data(), a.data(), n);
      EXPECT_EQ(Mpz(out.data(), 2 * n), aa) << "sqr_for_size";
      // Karatsuba splits an operand into two equal halves, so the direct calls are made for even n
      // only. They start at n = 2, far below the cut-over points.
      if (n % 2 == 0) {
        bn_karatsuba_mul_n(out.data(), a.data(), b.data(), n);
        EXPECT_EQ(Mpz(out.data(), 2 * n), ab) << "bn_karatsuba_mul_n";
        bn_karatsuba_sqr_n(out.data(), a.data(), n);
        EXPECT_EQ(Mpz(out.data(), 2 * n), aa) << "bn_karatsuba_sqr_n";
      }
      // Nothing resets the guard between calls, so this one check covers all the routines above.
      EXPECT_EQ(out[2 * n], 0xdeadbeefu);
    }
  }
}

TEST(BnMultiply, UnequalLengthsMatchGmp) {
  Operands operands(2);
  const int lengths[] = {1, 2, 3, 5, 8, 16, 17, 31, 32, 33, 64, 65};
  // Both orders of each pair are run, for example 65 by 1 as well as 1 by 65, so either operand
  // may be the longer one.
  for (int na : lengths) {
    for (int nb : lengths) {
      SCOPED_TRACE(testing::Message() << "na=" << na << " nb=" << nb);
      const Digits a = operands.make(na);
      const Digits b = operands.make(nb, Shape::kAllOnes);
      Digits out(na + nb + 1, 0xdeadbeef);
      const bn_digit top = bn_mul_nm(out.data(), a.data(), na, b.data(), nb);
      EXPECT_EQ(Mpz(out.data(), na + nb), product_of(a, b));
      EXPECT_EQ(top, out[na + nb - 1]);
      EXPECT_EQ(out[na + nb], 0xdeadbeefu);
    }
  }
}

TEST(BnMultiply, ZeroOperands) {
  const Digits zero(6, 0);
  const Digits ones(6, 0xffffffffu);
  // The nonzero fill makes a routine that skips writing zeros fail. It is renewed before the
  // second call because the first has already cleared the buffer.
  Digits out(12, 7);
  EXPECT_EQ(bn_mul_n(out.data(), zero.data(), ones.data(), 6), 0u);
  EXPECT_EQ(out, Digits(12, 0));
  out.assign(12, 7);
  bn_karatsuba_sqr_n(out.data(), zero.data(), 6);
  EXPECT_EQ(out, Digits(12, 0));
}

TEST(BnMultiply, MultiplyAccumulateRowsMatchGmp) {
  Operands operands(3);
  for (int n : {1, 2, 3, 4, 15, 16, 17, 33}) {
    for (bn_digit d : {0u, 1u, 0xffffffffu, 0x9e3779b9u}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " d=" << d);
      const Digits a = operands.make(n, Shape::kAllOnes);
      const Digits acc = operands.make(n);
      Mpz product;
      mpz_mul_ui(product.get(), Mpz(a).get(), d);

      Digits sum = acc;
      // The carry always fits one digit. With n = 1 and acc, a and d all 0xffffffff, the total is
      // 0xffffffff * 2^32, which leaves sum = 0 and carry = 0xffffffff. Appending the carry as
      // digit n gives the whole total.
      const bn_digit carry = bn_addmul_1(sum.data(), a.data(), n, d);
      Mpz expected;
      mpz_add(expected.get(), Mpz(acc).get(), product.get());
      Digits wide = sum;
      wide.push_back(carry);
      EXPECT_EQ(Mpz(wide), expected) << "bn_addmul_1";

      // acc - a d + borrow 2^(32n) is the non-negative difference.
      Digits difference = acc;
      // With n = 1, acc = 0, a = 0xffffffff and d = 1, the difference is 1 and the borrow 1. The
      // check adds a d back and compares 1 + 0xffffffff with 0 + 1 * 2^32, so no negative number
      // arises.
      const bn_digit borrow = bn_submul_1(difference.data(), a.data(), n, d);
      Mpz restored(difference);
      mpz_add(restored.get(), restored.get(), product.get());
      Mpz borrowed;
      mpz_ui_pow_ui(borrowed.get(), 2, 32 * n);
      mpz_mul_ui(borrowed.get(), borrowed.get(), borrow);
      Mpz expected_total;
      mpz_add(expected_total.get(), Mpz(acc).get(), borrowed.get());
      EXPECT_EQ(restored, expected_total) << "bn_submul_1";
    }
  }
}

// Both kernel sets, whichever the dispatcher picks on this machine.
std::vector<const vrisk::LimbKernels*> kernel_sets() {
  std::vector<const vrisk::LimbKernels*> sets{&vrisk::portable_limb_kernels()};
  // A null pointer means there is no ADX set to run here, and the tests then cover the portable
  // kernels alone.
  if (const vrisk::LimbKernels* adx = vrisk::adx_limb_kernels()) sets.push_back(adx);
  return sets;
}

TEST(BnLimbKernels, ProductsAndReductionMatchGmp) {
  Operands operands(4);
  for (const vrisk::LimbKernels* kernels : kernel_sets()) {
    for (int limbs = 1; limbs <= 66; ++limbs) {
      for (Shape shape : {Shape::kRandom, Shape::kAllOnes}) {
        SCOPED_TRACE(testing::Message() << kernels->name << " limbs=" << limbs
                                        << " shape=" << static_cast<int>(shape));
        // A limb is 64 bits, two digits. The kernels take their lengths in limbs while the buffers
        // and GMP values are sized in digits.
        const int n = 2 * limbs;
        const Digits a = operands.make(n, shape);
        const Digits b = operands.make(n);
        Digits out(2 * n + 2, 0xdeadbeef);
        kernels->mul(out.data(), a.data(), limbs, b.data(), limbs);
        EXPECT_EQ(Mpz(out.data(), 2 * n), product_of(a, b)) << "mul";
        kernels->sqr(out.data(), a.data(), limbs);
        EXPECT_EQ(Mpz(out.data(), 2 * n), product_of(a, a)) << "sqr";
        EXPECT_EQ(out[2 * n], 0xdeadbeefu);

        // x + y + z and x - y - z on two carry chains, the carry or borrow
        // out in [0, 2], also in place.
        const Digits z = operands.make(n, Shape::kAllOnes);
        Digits sum = a;
        // Three values below R = 2^(32n) sum to less than 3R, hence a carry of at most 2: all ones
        // three times gives 3R - 3, which is carry 2 and sum R - 3.
        const vrisk::limb carry =
            kernels->add_two(sum.data(), sum.data(), b.data(), z.data(), limbs, false);
        Mpz total;
        mpz_add(total.get(), Mpz(a).get(), Mpz(b).get());
        mpz_add(total.get(), total.get(), Mpz(z).get());
        Mpz rebuilt;
        mpz_mul_2exp(rebuilt.get(), Mpz(Digits{static_cast<bn_digit>(carry)}).get(), 32 * n);
        mpz_add(rebuilt.get(), rebuilt.get(), Mpz(sum).get());
        EXPECT_EQ(rebuilt, total) << "add_two";
        Digits difference(n);
        // The result is a - b - z + borrow * R. For a = 0 and b = z = R - 1 that means difference
        // 2 and borrow 2, and adding b and z back gives 2R, the value in rebuilt.
        const vrisk::limb borrow =
            kernels->add_two(difference.data(), a.data(), b.data(), z.data(), limbs, true);
        mpz_mul_2exp(rebuilt.get(), Mpz(Digits{static_cast<bn_digit>(borrow)}).get(), 32 * n);
        mpz_add(rebuilt.get(), rebuilt.get(), Mpz(a).get());
        Mpz subtracted(difference);
        mpz_add(subtracted.get(), subtracted.get(), Mpz(b).get());
        mpz_add(subtracted.get(), subtracted.get(), Mpz(z).get());
        EXPECT_EQ(subtracted, rebuilt) << "add_two, subtracting";
        EXPECT_LE(carry, 2u);
        EXPECT_LE(borrow, 2u);

        // Two sums side by side: a + z and b + z, each with its own carry.
        Digits first(n), second(n);
        // 7 is not a possible carry, so a kernel that never stores the second carry fails the
        // bound of 1 below.
        vrisk::limb second_carry = 7;
        const vrisk::limb first_carry =
            kernels->add_pair(first.data(), a.data(), z.data(), second.data(), b.data(), z.data(),
                              limbs, &second_carry);
        const std::pair<const Digits*, vrisk::limb> results[] = {{&first, first_carry},
                                                                 {&second, second_carry}};
        const Digits* addends[] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
          Digits wide = *results[i].first;
          wide.push_back(static_cast<bn_digit>(results[i].second));
          EXPECT_LE(results[i].second, 1u);
          Mpz expected_sum;
          mpz_add(expected_sum.get(), Mpz(*addends[i]).get(), Mpz(z).get());
          EXPECT_EQ(Mpz(wide), expected_sum) << "add_pair " << i;
        }

        // REDC: t + u m is divisible by 2^(64 limbs); the kernel leaves
        // (t + u m) / 2^(64 limbs) in the high half and the top bit.
        const Digits m = operands.odd_modulus(n, shape);
        Mpz t_value;
        // b is below R, so t is below m R, the bound that the 2m check at the end depends on. As t
        // is also a multiple of m, the reduced window can only be 0 or m.
        mpz_mul(t_value.get(), Mpz(m).get(), Mpz(b).get());  // below m R
        Digits t = to_digits(t_value, 2 * n);
        bn_digit inverse[2];
        const bn_digit two_to_32[2] = {0, 1};
        // The inverse is taken modulo 2^32, a modulus that itself needs two digits, {0, 1}; only
        // the low result digit is used. For a lowest digit of 7 the inverse is 0xb6db6db7 and its
        // negative 0x49249249. lift_mu extends this to 64 bits, and the next check confirms m[0] *
        // -mu = 1 modulo 2^64. This needs an odd m.
        bn_modinv(inverse, m.data(), 1, two_to_32, 2);
        const vrisk::limb mu = vrisk::lift_mu(vrisk::load_limb(m.data()), 0u - inverse[0]);
        EXPECT_EQ(vrisk::load_limb(m.data()) * (0 - mu), 1u);
        // For m close to R, t + u m can pass R^2, so the bit above the high half is returned
        // separately and appended to the window as digit n.
        const vrisk::limb top = kernels->redc(t.data(), m.data(), limbs, mu);
        EXPECT_EQ(Mpz(t.data(), n), Mpz()) << "low half cleared";
        Digits window(t.begin() + n, t.end());
        window.push_back(static_cast<bn_digit>(top));
        Mpz check(window);  // window R = t (mod m)
        Mpz r;
        mpz_ui_pow_ui(r.get(), 2, 32 * n);
        mpz_mul(check.get(), check.get(), r.get());
        // window * R - t equals u m for a correct reduction, so divisibility by m is tested
        // without knowing u.
        mpz_sub(check.get(), check.get(), t_value.get());
        EXPECT_TRUE(mpz_divisible_p(check.get(), Mpz(m).get()));
        // r now holds 2m instead of R. With t < m R and u < R, (t + u m) / R is below 2m, so a
        // single subtraction of m is enough to finish a reduction.
        mpz_mul_ui(r.get(), Mpz(m).get(), 2);
        EXPECT_LT(mpz_cmp(Mpz(window).get(), r.get()), 0) << "below 2m";
      }
    }
  }
}

}  // namespace
