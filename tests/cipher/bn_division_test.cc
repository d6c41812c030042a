// Division, modular multiplication, inverses and coprimality against GMP.
#include <gtest/gtest.h>

#include "cipher/bn_internal.h"
#include "cipher/vrisk.h"
#include "tests/cipher/gmp_reference.h"

namespace {

using cipher_test::Digits;
using cipher_test::Mpz;
using cipher_test::Operands;
using cipher_test::Shape;
using cipher_test::to_digits;

// Divides with both libraries and compares. It needs nu >= nv and a nonzero v. The quotient has nu
// - nv + 1 digits and the remainder nv, and zero digits at the top must be written too, or the
// filler would show up in the value.
void expect_division(const Digits& u, const Digits& v) {
  const int nu = static_cast<int>(u.size());
  const int nv = static_cast<int>(v.size());
  Mpz q, r;
  mpz_fdiv_qr(q.get(), r.get(), Mpz(u).get(), Mpz(v).get());
  // One digit more than each result needs; the last one must keep the filler, which shows that
  // nothing was written past the end.
  Digits quotient(nu - nv + 2, 0xdeadbeef), remainder(nv + 1, 0xdeadbeef);
  ASSERT_EQ(bn_div_qr(quotient.data(), remainder.data(), u.data(), nu, v.data(), nv), 0);
  EXPECT_EQ(Mpz(quotient.data(), nu - nv + 1), q);
  EXPECT_EQ(Mpz(remainder.data(), nv), r);
  EXPECT_EQ(quotient.back(), 0xdeadbeefu);
  EXPECT_EQ(remainder.back(), 0xdeadbeefu);
}

// 10 lengths, 5 surpluses and 16 shape pairs make 800 divisions. The divisor's shape decides how
// far it must be shifted to bring its top bit up, the dividend's how the quotient digits come out.
TEST(BnDivide, MatchesGmpAcrossLengthsShapesAndNormalisation) {
  Operands operands(20);
  const int lengths[] = {1, 2, 3, 4, 8, 17, 32, 33, 64, 130};
  const Shape shapes[] = {Shape::kRandom, Shape::kAllOnes, Shape::kTopBitOnly, Shape::kSmallTop};
  for (int nv : lengths) {
    for (int extra : {0, 1, 2, 9, 64}) {
      const int nu = nv + extra;
      for (Shape divisor_shape : shapes) {
        for (Shape dividend_shape : shapes) {
          SCOPED_TRACE(testing::Message() << "nu=" << nu << " nv=" << nv
                                          << " shapes=" << static_cast<int>(divisor_shape) << ","
                                          << static_cast<int>(dividend_shape));
          expect_division(operands.make(nu, dividend_shape), operands.make(nv, divisor_shape));
        }
      }
    }
  }
}

TEST(BnDivide, EstimateCorrections) {
  // Normalised divisor, dividend top digit below the divisor's: no shift,
  // and quotient digits whose first estimate is too large.
  expect_division({0, 0, 0x7fffffff}, {0xffffffff, 0x80000000});
  // The two upper digits equal the divisor, so the quotient is 2^32 and the remainder 0xffffffff.
  expect_division({0xffffffff, 0xffffffff, 0x80000000}, {0xffffffff, 0x80000000});
  // The top digits alone suggest 2^32 - 1, but that times the divisor exceeds the dividend by 2^32
  // - 1, so the quotient is 2^32 - 2. The divisor's lowest digit decides this.
  expect_division({0, 0, 0x80000000, 0x7fffffff}, {1, 0, 0x80000000});
  // Window top equal to the divisor's top: the estimate is 2^32 - 1.
  expect_division({0, 0xfffffffe, 0x80000000}, {0xffffffff, 0x80000000});
  // A dividend smaller than the divisor: the quotient is 0 and the remainder is 5.
  expect_division({5}, {7});
  expect_division({0, 0}, {3, 1});
}

TEST(BnDivide, OperandsMayBeTheResultVectors) {
  Operands operands(21);
  const Digits u = operands.make(10);
  const Digits v = operands.make(4);
  Mpz q, r;
  mpz_fdiv_qr(q.get(), r.get(), Mpz(u).get(), Mpz(v).get());
  Digits shared = u;  // quotient into the dividend, remainder into the divisor
  Digits divisor = v;
  ASSERT_EQ(bn_div_qr(shared.data(), divisor.data(), shared.data(), 10, divisor.data(), 4), 0);
  // Only 10 - 4 + 1 = 7 digits belong to the quotient; what the rest of shared holds is not
  // checked.
  EXPECT_EQ(Mpz(shared.data(), 7), q);
  EXPECT_EQ(Mpz(divisor), r);
}

TEST(BnDivide, RefusesCountsBeyondTheBound) {
  Digits u(bn_MAX_DIVIDEND_DIGITS + 1, 1), v(bn_MAX_DIGITS + 1, 1);
  Digits r(bn_MAX_DIGITS + 1, 7);
  // One digit too many in the dividend, then in the divisor. The quotient pointer may be null when
  // only the remainder is wanted.
  EXPECT_EQ(bn_div_qr(nullptr, r.data(), u.data(), bn_MAX_DIVIDEND_DIGITS + 1, v.data(), 4), -1);
  EXPECT_EQ(bn_div_qr(nullptr, r.data(), u.data(), 600, v.data(), bn_MAX_DIGITS + 1), -1);
  EXPECT_EQ(r, Digits(bn_MAX_DIGITS + 1, 7));
  // Both counts exactly at their bounds are still accepted.
  EXPECT_EQ(bn_div_qr(nullptr, r.data(), u.data(), bn_MAX_DIVIDEND_DIGITS, v.data(), bn_MAX_DIGITS),
            0);
}

TEST(BnMulmod, MatchesGmpWithAndWithoutDivision) {
  Operands operands(22);
  struct Case {
    int na, nb, nm;
  } cases[] = {{1, 1, 3}, {2, 3, 6}, {3, 3, 6}, {16, 16, 16}, {33, 5, 32}, {0, 4, 4}, {7, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.na << "x" << c.nb << " mod " << c.nm);
    const Digits a = operands.make(c.na), b = operands.make(c.nb), m = operands.make(c.nm);
    Mpz expected;
    mpz_mul(expected.get(), Mpz(a).get(), Mpz(b).get());
    mpz_mod(expected.get(), expected.get(), Mpz(m).get());
    Digits out(c.nm, 0xeeeeeeee);
    ASSERT_EQ(bn_mulmod(out.data(), a.data(), c.na, b.data(), c.nb, m.data(), c.nm), 0);
    EXPECT_EQ(Mpz(out), expected);
  }
}

// The plain extended Euclid of bn_modinv and the Lehmer form that the RSA
// blinding uses give the same answers.
using Inverse = int (*)(bn_digit*, const bn_digit*, int, const bn_digit*, int);
// Both tests below loop over this table, so the two forms must share one contract: the result is
// the length of the inverse in digits, or 0 with the output cleared when there is none.
const struct {
  const char* name;
  Inverse inverse;
} kInverses[] = {{"bn_modinv", bn_modinv}, {"modinv_lehmer", vrisk::modinv_lehmer}};

TEST(BnModinv, SmallCasesAndTheDigitInverse) {
  for (const auto& form : kInverses) {
    SCOPED_TRACE(form.name);
    const Digits three{3}, seven{7}, two{2}, four{4};
    Digits out{0xeeeeeeee};
    EXPECT_EQ(form.inverse(out.data(), three.data(), 1, seven.data(), 1), 1);
    // 3 * 5 = 15, which is 1 modulo 7.
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(form.inverse(out.data(), two.data(), 1, four.data(), 1), 0);
    EXPECT_EQ(out[0], 0u);
    const Digits zero{0};
    EXPECT_EQ(form.inverse(out.data(), zero.data(), 1, seven.data(), 1), 0);

    // The modulus 2^32 takes two digits, so the output does as well, though the inverse fits in
    // the lower one.
    const Digits two_to_32{0, 1};
    for (bn_digit odd : {1u, 3u, 0xffffffffu, 0x9e3779b9u}) {
      Digits inverse(2, 0xeeeeeeee);
      EXPECT_EQ(form.inverse(inverse.data(), &odd, 1, two_to_32.data(), 2), 1);
      EXPECT_EQ(inverse[1], 0u);
      // The cast keeps the product modulo 2^32: for 3 the inverse is 0xaaaaaaab and the product
      // 0x200000001.
      EXPECT_EQ(static_cast<bn_digit>(inverse[0] * odd), 1u) << odd;
    }
  }
}

TEST(BnModinv, MatchesGmpOnRandomOperands) {
  Operands operands(23);
  for (const auto& form : kInverses) {
    for (int nm : {1, 2, 5, 16, 32, 64, 65}) {
      for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(testing::Message() << form.name << " nm=" << nm << " trial=" << trial);
        const Digits m = operands.make(nm, trial % 2 ? Shape::kAllOnes : Shape::kRandom);
        Digits a = operands.below(Mpz(m), nm);
        if (trial == 5) a = m;  // a sharing every factor with m
        if (trial == 7) a = to_digits(Mpz("1"), nm);
        Mpz expected;
        const bool exists = mpz_invert(expected.get(), Mpz(a).get(), Mpz(m).get()) != 0;
        // The output starts as the operand, to test the call in place; a itself must survive for
        // the gcd check below.
        Digits out = a;  // out is a
        const int length = form.inverse(out.data(), out.data(), nm, m.data(), nm);
        // expected is read only if an inverse exists, since GMP leaves it undefined otherwise. An
        // inverse of 0, possible only for modulus 1, counts as none.
        if (exists && mpz_sgn(expected.get()) != 0) {
          EXPECT_EQ(Mpz(out), expected);
          EXPECT_EQ(length, bn_trimDigits(out.data(), nm));
        } else {
          EXPECT_EQ(length, 0);
          EXPECT_EQ(out, Digits(nm, 0));
        }
        Mpz gcd;
        mpz_gcd(gcd.get(), Mpz(a).get(), Mpz(m).get());
        EXPECT_EQ(bn_gcdEq1(a.data(), nm, m.data(), nm), mpz_cmp_ui(gcd.get(), 1) == 0 ? 1 : 0);
      }
    }
  }
}

// The lengths may differ and top digits may be zero. Zero is coprime to 1 alone, as gcd(0, n) is
// n, and 4 shares the factor 4 with 2^32.
TEST(BnGcd, CoprimeAndSharedFactors) {
  struct Case {
    Digits a, b;
    int coprime;
  } cases[] = {
      {{3}, {7}, 1}, {{6}, {9}, 0},       {{1}, {0, 1}, 1}, {{0}, {1}, 1},
      {{0}, {5}, 0}, {{4, 0}, {0, 1}, 0}, {{9}, {4, 0}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bn_gcdEq1(c.a.data(), static_cast<int>(c.a.size()), c.b.data(),
                        static_cast<int>(c.b.size())),
              c.coprime);
  }
}

}  // namespace
