// Primality tests and prime searches, checked against GMP.
#include <gtest/gtest.h>

#include "cipher/vrisk.h"
#include "tests/cipher/gmp_reference.h"

namespace {

using cipher_test::Digits;
using cipher_test::engine_byte;
using cipher_test::Mpz;
using cipher_test::Operands;
using cipher_test::to_digits;

// The digit count is the bit length rounded up to whole 32-bit digits, so the vector has no spare
// top digit: 2^61 - 1 gives (61 + 31) / 32 = 2. GMP reports one bit for zero, so zero would still
// get one digit.
Digits digits_of(const char* number) {
  const Mpz value(number);
  const int n = static_cast<int>((mpz_sizeinbase(value.get(), 2) + 31) / 32);
  return to_digits(value, n);
}

bool gmp_says_prime(const Digits& n) {
  // GMP returns 2 for a certain prime, 1 for a probable one and 0 for a composite, so both nonzero
  // answers count as prime.
  return mpz_probab_prime_p(Mpz(n).get(), 40) != 0;
}

// The engine is seeded afresh in each call, so a given number, certainty and seed draw the same
// bases every time and a failure can be reproduced.
int miller_rabin(const Digits& n, int certainty, uint64_t seed = 7) {
  std::mt19937_64 engine(seed);
  return bn_isProbablePrime(certainty, n.data(), static_cast<int>(n.size()), engine_byte, &engine);
}

TEST(SmallPrimes, TableHoldsTheOddPrimesUpTo8171) {
  int index = 0;
  for (unsigned candidate = 3; candidate <= 8171; candidate += 2) {
    if (mpz_probab_prime_p(Mpz(std::to_string(candidate).c_str()).get(), 30) != 0) {
      // Stops before the read below could run past the table. The count check after the loop
      // catches the opposite case, a table with entries left over.
      ASSERT_LT(index, bn_SMALL_PRIME_COUNT);
      EXPECT_EQ(smallPrimes[index++], candidate);
    }
  }
  EXPECT_EQ(index, bn_SMALL_PRIME_COUNT);
}

TEST(Fermat, PseudoprimesPassAndOtherCompositesFail) {
  struct Case {
    const char* n;
    bn_digit base;
    int expected;
  } cases[] = {
      {"341", 2, 1},  // 11 * 31, a base-2 pseudoprime
      {"343", 2, 0},
      {"561", 2, 1},  // Carmichael
      {"561", 3, 0},  // 3 divides 561
      {"1105", 2, 1},
      {"8171", 2, 1},
      {"170141183460469231731687303715884105727", 3, 1},
      {"170141183460469231731687303715884105729", 2, 0},
  };
  for (const Case& c : cases) {
    const Digits n = digits_of(c.n);
    // The expected value says whether base^(n-1) mod n is 1. For 341, 2^10 = 1024 = 3 * 341 + 1,
    // and 10 divides 340, so base 2 passes. For 561 with base 3, every power stays a multiple of 3
    // and can't be 1.
    EXPECT_EQ(bn_isPseudoPrime(c.base, n.data(), static_cast<int>(n.size())), c.expected)
        << c.n << " base " << c.base;
  }
}

// Known primes, Carmichael numbers and strong pseudoprimes to the first
// prime bases (each passes the strong test for every base up to the one
// named).
const char* const kPrimes[] = {
    "5",
    "7",
    "8171",
    "2305843009213693951",                      // 2^61 - 1
    "170141183460469231731687303715884105727",  // 2^127 - 1
    "0x"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff6b1b",  // 2^512 - 38117
};
// The last entry is 2^127 + 1, a multiple of 3 and so an ordinary composite, one place value away
// from the prime 2^127 - 1 above.
const char* const kComposites[] = {
    "9",
    "561",
    "1105",
    "1729",
    "41041",
    "825265",
    "321197185",
    "5394826801",
    "232250619601",
    "9746347772161",  // Carmichael numbers
    "2047",           // strong pseudoprime to base 2
    "1373653",
    "25326001",
    "3215031751",  // to 2, 3; 2, 3, 5; 2, 3, 5, 7
    "2152302898747",
    "3474749660383",              // to 2 .. 11; 2 .. 13
    "341550071728321",            // to 2 .. 17
    "3825123056546413051",        // to 2 .. 23
    "318665857834031151167461",   // to 2 .. 37
    "3317044064679887385961981",  // to 2 .. 41
    "170141183460469231731687303715884105729",
};

TEST(MillerRabin, AgreesWithGmpOnKnownPrimesAndPseudoprimes) {
  for (const char* number : kPrimes) {
    const Digits n = digits_of(number);
    ASSERT_TRUE(gmp_says_prime(n)) << number;
    // A true prime passes for every base, so the answer must be 1 however many rounds the
    // certainty asks for.
    for (int certainty : {0, 12, 80}) EXPECT_EQ(miller_rabin(n, certainty), 1) << number;
  }
  for (const char* number : kComposites) {
    const Digits n = digits_of(number);
    ASSERT_FALSE(gmp_says_prime(n)) << number;
    // A composite can pass a round by chance, with at most one base in four, so the fixed default
    // seed matters here: it keeps the result the same from run to run.
    EXPECT_EQ(miller_rabin(n, 12), 0) << number;
  }
}

TEST(MillerRabin, AgreesWithGmpOnRandomOddNumbers) {
  Operands operands(40);
  int primes_seen = 0;
  for (int digits : {2, 3, 8, 16}) {
    for (int trial = 0; trial < 200; ++trial) {
      Digits n = operands.make(digits);
      n[0] |= 1;
      // Skip most multiples of small primes so that primes turn up often.
      if (bn_mod_1(n.data(), digits, 3 * 5 * 7 * 11 * 13) % 3 == 0) continue;
      const bool prime = gmp_says_prime(n);
      primes_seen += prime;
      // The trial number is the seed, so the bases vary between trials yet stay repeatable.
      EXPECT_EQ(miller_rabin(n, 12, trial), prime ? 1 : 0) << Mpz(n);
    }
  }
  // Without this, a run that met almost no primes would check only the composite answer and still
  // pass.
  EXPECT_GT(primes_seen, 5);
}

struct CountingSource {
  int calls = 0;
  static int next(void* context) {
    ++static_cast<CountingSource*>(context)->calls;
    return 0x5a;
  }
};

TEST(MillerRabin, RoundsFollowTheCertainty) {
  // 2^61 - 1: bases of 60 bits, two digits, eight bytes per round.
  const Digits n = digits_of("2305843009213693951");
  // The rounds are half the certainty, rounded up, with at least one: 3 gives 2, 80 gives 40, and
  // 0 still gives 1.
  for (auto [certainty, rounds] : {std::pair{0, 1}, {1, 1}, {2, 1}, {3, 2}, {12, 6}, {80, 40}}) {
    CountingSource source;
    EXPECT_EQ(bn_isProbablePrime(certainty, n.data(), 2, CountingSource::next, &source), 1);
    // The exact count also shows that no base is drawn twice: certainty 12 must take 8 * 6 = 48
    // bytes.
    EXPECT_EQ(source.calls, 8 * rounds) << "certainty " << certainty;
  }
}

int zero_byte(void*) {
  return 0;
}

TEST(MillerRabin, ASourceThatOnlyGivesZerosStillEnds) {
  // Every draw is 0, so each round falls back to base 2: 2047 is a strong
  // pseudoprime to base 2, 561 is not.
  const Digits pseudoprime = digits_of("2047");
  const Digits carmichael = digits_of("561");
  // 2^11 = 2048 is 1 mod 2047, and 2046 = 2 * 1023 with 1023 = 11 * 93, so 2^1023 is 1 and every
  // round passes. The answer 1 for this composite is therefore expected.
  EXPECT_EQ(bn_isProbablePrime(12, pseudoprime.data(), 1, zero_byte, nullptr), 1);
  EXPECT_EQ(bn_isProbablePrime(12, carmichael.data(), 1, zero_byte, nullptr), 0);
}

Mpz next_prime_after(const Digits& start) {
  Mpz next;
  mpz_nextprime(next.get(), Mpz(start).get());
  return next;
}

TEST(FindPrime, ReturnsTheNextPrimeAboveAnEvenStart) {
  Operands operands(41);
  for (int digits : {2, 4, 8}) {
    for (int test : {-12, 2}) {
      SCOPED_TRACE(testing::Message() << "digits=" << digits << " test=" << test);
      Digits n = operands.make(digits);
      n[0] &= ~1u;
      n.back() &= 0x7fffffff;  // room to move up
      // Must be computed before the search, which overwrites n with the prime it finds.
      const Mpz expected = next_prime_after(n);
      std::mt19937_64 engine(digits);
      ASSERT_EQ(bn_findPrime(n.data(), digits, 32 * digits, test, 0, engine_byte, &engine), 1);
      EXPECT_EQ(Mpz(n), expected);
    }
  }
}

TEST(FindPrime, StopsAtTheBitLimitAndAtTheEndOfTheVector) {
  // The largest prime below 2^64 is 2^64 - 59; above 2^64 - 58 the next one
  // needs 65 bits.
  std::mt19937_64 engine(5);
  Digits n = digits_of("18446744073709551558");  // 2^64 - 58
  EXPECT_EQ(bn_findPrime(n.data(), 2, 64, -12, 0, engine_byte, &engine), 0);
  n = digits_of("18446744073709551558");
  // The bit limit is now far beyond the 64 bits that two digits hold, so the end of the vector has
  // to stop the search.
  EXPECT_EQ(bn_findPrime(n.data(), 2, 4096, -12, 0, engine_byte, &engine), 0);
  // This is 2^32 - 4, just above 2^32 - 5, the largest 32-bit prime.
  Digits one_digit{0xfffffffc};
  EXPECT_EQ(bn_findPrime(one_digit.data(), 1, 32, 2, 0, engine_byte, &engine), 0);

  // A prime just inside the limit is found.
  n = digits_of("18446744073709551556");  // 2^64 - 60
  ASSERT_EQ(bn_findPrime(n.data(), 2, 64, -12, 0, engine_byte, &engine), 1);
  EXPECT_EQ(Mpz(n), Mpz("18446744073709551557"));
}

TEST(FindPrime, SafeModeFindsAPrimeWhoseHalfIsPrime) {
  Operands operands(42);
  for (int digits : {2, 4}) {
    Digits n = operands.make(digits);
    n.back() &= 0x7fffffff;
    const Mpz start(n);
    std::mt19937_64 engine(9);
    ASSERT_EQ(bn_findPrime(n.data(), digits, 32 * digits, -12, 1, engine_byte, &engine), 1);
    EXPECT_TRUE(gmp_says_prime(n)) << Mpz(n);
    Mpz half(n);
    // The prime is odd, so shifting right by one bit gives (p - 1) / 2 exactly.
    mpz_fdiv_q_2exp(half.get(), half.get(), 1);
    EXPECT_NE(mpz_probab_prime_p(half.get(), 40), 0) << Mpz(n);
    EXPECT_GE(mpz_cmp(Mpz(n).get(), start.get()), 0);
    // With p = 2q + 1 and q odd, p is 3 mod 4; for example q = 5 gives p = 11.
    EXPECT_EQ(n[0] & 3, 3u);
  }
}

TEST(FindPrime2, FindsAPrimePairQAndQTimesMPlusOne) {
  Operands operands(43);
  Digits q = operands.make(5);
  q[4] &= 0x7fffffff;  // a 159-bit start, limited to 160 bits
  const Mpz start(q);
  Digits m = operands.make(4);
  m[0] &= ~1u;  // even, so that q m + 1 is odd
  // Nine digits hold any product of five by four digits plus one. The filler makes a digit left
  // unwritten show up in the comparison with expected_p.
  Digits p(9, 0xeeeeeeee);
  std::mt19937_64 engine(11);
  ASSERT_EQ(bn_findPrime2(q.data(), 5, 160, m.data(), 4, p.data(), 12, 80, engine_byte, &engine),
            1);
  EXPECT_TRUE(gmp_says_prime(q));
  EXPECT_GE(mpz_cmp(Mpz(q).get(), start.get()), 0);
  Mpz expected_p;
  mpz_mul(expected_p.get(), Mpz(q).get(), Mpz(m).get());
  mpz_add_ui(expected_p.get(), expected_p.get(), 1);
  EXPECT_EQ(Mpz(p), expected_p);
  EXPECT_TRUE(gmp_says_prime(p));
  EXPECT_LE(bn_bitLen(q.data(), 5), 160);

  // From 2^160 - 16 the few odd values left within 160 bits hold no pair.
  Digits top = digits_of("0xfffffffffffffffffffffffffffffffffffffff0");
  // Only eight odd values remain, 2^160 - 15 to 2^160 - 1, and none is prime, so the search fails
  // on q whatever m is.
  EXPECT_EQ(bn_findPrime2(top.data(), 5, 160, m.data(), 4, p.data(), 12, 80, engine_byte, &engine),
            0);
}

}  // namespace
