// Additions, shifts, lengths, byte conversion and random fill of digit
// vectors, against GMP where a value is computed and against the stated
// byte layouts where bytes are.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher/vrisk.h"
#include "tests/cipher/gmp_reference.h"

namespace {

using cipher_test::Digits;
using cipher_test::Mpz;
using cipher_test::Operands;
using cipher_test::Shape;
using Bytes = std::vector<unsigned char>;

// value + carry * 2^(32 n)
Mpz with_top(const Digits& digits, bn_digit top) {
  // Digits are stored least significant first, so appending adds a new top digit: {5} with a carry
  // of 1 becomes 2^32 + 5.
  Digits wide = digits;
  wide.push_back(top);
  return Mpz(wide);
}

// Covers each pair with nb no greater than na, as the forms with two lengths take the longer
// operand first.
TEST(BnAddSub, VectorFormsMatchGmpWithCarryAndBorrow) {
  Operands operands(10);
  const int lengths[] = {1, 2, 7, 16, 33};
  for (int na : lengths) {
    for (int nb : lengths) {
      if (nb > na) continue;
      for (Shape shape : {Shape::kRandom, Shape::kAllOnes}) {
        SCOPED_TRACE(testing::Message() << "na=" << na << " nb=" << nb);
        const Digits a = operands.make(na, shape);
        // With a all ones, any nonzero b carries out of the top digit; b stays random so that the
        // sum is not the same fixed value each time.
        const Digits b = operands.make(nb, shape == Shape::kAllOnes ? Shape::kRandom : shape);
        Digits out(na);
        Mpz expected;
        mpz_add(expected.get(), Mpz(a).get(), Mpz(b).get());
        // out is filled while the arguments are evaluated, and with_top reads it only afterwards
        // because it takes a reference. Taken by value, out could be copied before the addition
        // ran.
        EXPECT_EQ(with_top(out, bn_add_nm(out.data(), a.data(), na, b.data(), nb)), expected);

        // Both orders when the lengths agree, so that borrows occur.
        for (bool swapped : {false, true}) {
          if (swapped && na != nb) continue;
          const Digits& x = swapped ? b : a;
          const Digits& y = swapped ? a : b;
          const bn_digit borrow = na == nb ? bn_sub_n(out.data(), x.data(), y.data(), na)
                                           : bn_sub_nm(out.data(), x.data(), na, y.data(), nb);
          mpz_sub(expected.get(), Mpz(x).get(), Mpz(y).get());
          // The sign has to be read before the next line reduces the difference and makes it
          // non-negative.
          EXPECT_EQ(borrow, mpz_sgn(expected.get()) < 0 ? 1u : 0u);
          // Rounding down turns a negative difference into the wrapped value that the digits hold:
          // for one digit, 3 - 5 = -2 becomes 2^32 - 2.
          mpz_fdiv_r_2exp(expected.get(), expected.get(), 32 * na);
          EXPECT_EQ(Mpz(out), expected);
        }
        if (na == nb) {
          // The sum is computed again because the subtraction loop has overwritten expected.
          mpz_add(expected.get(), Mpz(a).get(), Mpz(b).get());
          EXPECT_EQ(with_top(out, bn_add_n(out.data(), a.data(), b.data(), na)), expected);
        }
      }
    }
  }
}

// The three rows are a carry that stops at the third digit, one that runs out of the top, and an
// addition of zero.
TEST(BnAddSub, SingleDigitFormsStopTheChainAndCopyTheRest) {
  struct Case {
    Digits src;
    bn_digit d;
    Digits sum;
    bn_digit carry;
  } cases[] = {
      {{0xffffffff, 0xffffffff, 5}, 1, {0, 0, 6}, 0},
      {{0xffffffff, 0xffffffff}, 1, {0, 0}, 1},
      {{7, 9}, 0, {7, 9}, 0},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.src.size());
    // The filler shows whether digits beyond the end of the carry chain are really copied: a
    // routine that stopped early would leave 0x55555555 there.
    Digits out(n, 0x55555555);
    EXPECT_EQ(bn_add_1(out.data(), c.src.data(), n, c.d), c.carry);
    EXPECT_EQ(out, c.sum);
    Digits back(n, 0x55555555);
    // Undoing the sum borrows exactly when the addition carried: {0, 0} minus 1 gives back all
    // ones and a borrow of 1.
    EXPECT_EQ(bn_sub_1(back.data(), out.data(), n, c.d), c.carry);
    EXPECT_EQ(back, c.src);
    Digits in_place = c.src;
    bn_add_1(in_place.data(), in_place.data(), n, c.d);
    EXPECT_EQ(in_place, c.sum);
  }
  const Digits zero{0, 0};
  Digits out(2);
  EXPECT_EQ(bn_sub_1(out.data(), zero.data(), 2, 1), 1u);
  EXPECT_EQ(out, (Digits{0xffffffff, 0xffffffff}));
}

TEST(BnCompare, OrdersFromTheTopDigit) {
  const Digits a{5, 1}, b{4, 2}, c{5, 1};
  EXPECT_EQ(bn_cmp(a.data(), b.data(), 2), -1);
  EXPECT_EQ(bn_cmp(b.data(), a.data(), 2), 1);
  EXPECT_EQ(bn_cmp(a.data(), c.data(), 2), 0);
  // With a count of one only the low digits 5 and 4 are compared, so the order is the reverse of
  // the two-digit result.
  EXPECT_EQ(bn_cmp(a.data(), b.data(), 1), 1);
}

// The shift counts stay within 1 to 31, and a count of zero digits is included, where nothing is
// lost.
TEST(BnShift, BothDirectionsMatchGmpAndReturnTheLostBits) {
  Operands operands(11);
  for (int n : {0, 1, 2, 5}) {
    for (int s : {1, 13, 31}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " s=" << s);
      const Digits a = operands.make(n);
      Digits out(n);
      const bn_digit lost_right = bn_rshift(out.data(), a.data(), n, s);
      Mpz expected;
      mpz_fdiv_q_2exp(expected.get(), Mpz(a).get(), s);
      EXPECT_EQ(Mpz(out), expected);
      // The bits shifted out on the right come back at the top of a digit: for s = 13 they are the
      // low 13 bits of a[0], moved up by 19. The test for n == 0 avoids reading a[0] of an empty
      // vector.
      EXPECT_EQ(lost_right, n == 0 ? 0u : a[0] << (32 - s));

      const bn_digit lost_left = bn_lshift(out.data(), a.data(), n, s);
      mpz_mul_2exp(expected.get(), Mpz(a).get(), s);
      // The bits lost on the left come back at the bottom of the result, ready to serve as the
      // next higher digit.
      EXPECT_EQ(with_top(out, lost_left), expected);

      // In place, the direction each one allows.
      Digits in_place = a;
      bn_lshift(in_place.data(), in_place.data(), n, s);
      EXPECT_EQ(in_place, out);
      in_place = a;
      bn_rshift(in_place.data(), in_place.data(), n, s);
      mpz_fdiv_q_2exp(expected.get(), Mpz(a).get(), s);
      EXPECT_EQ(Mpz(in_place), expected);
    }
  }
}

TEST(BnDigits, LengthsBitsAndCopies) {
  struct Case {
    Digits a;
    // Zero digits at the top do not count. {0, 1} is 2^32, which takes 33 bits, 5 bytes and 2
    // digits; {0x100} takes 9 bits and 2 bytes.
    int bits, bytes, trimmed;
  } cases[] = {
      {{0, 0}, 0, 0, 0},  {{1, 0, 0}, 1, 1, 1}, {{0x80, 0}, 8, 1, 1},
      {{0x100}, 9, 2, 1}, {{0, 1}, 33, 5, 2},   {{0xffffffff, 0x80000000}, 64, 8, 2},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.a.size());
    EXPECT_EQ(bn_bitLen(c.a.data(), n), c.bits);
    EXPECT_EQ(bn_byteLen(c.a.data(), n), c.bytes);
    EXPECT_EQ(bn_trimDigits(c.a.data(), n), c.trimmed);
  }

  Digits a(3, 0);
  // The return value is the index of the digit touched: 70 = 2 * 32 + 6, so digit 2 gets the value
  // 64.
  EXPECT_EQ(bn_putBit(a.data(), 70, 1), 2);
  EXPECT_EQ(bn_putBit(a.data(), 0, 1), 0);
  EXPECT_EQ(a, (Digits{1, 0, 64}));
  bn_putBit(a.data(), 70, 0);
  EXPECT_EQ(a, (Digits{1, 0, 0}));

  Digits overlap{1, 2, 3, 4, 5};
  bn_move(overlap.data() + 1, overlap.data(), 4);
  EXPECT_EQ(overlap, (Digits{1, 1, 2, 3, 4}));
  bn_move(overlap.data(), overlap.data() + 1, 4);
  EXPECT_EQ(overlap, (Digits{1, 2, 3, 4, 4}));
  // The destination overlaps the source one digit higher. Copying from the bottom up one digit at
  // a time would repeat the first digit and give {1, 1, 1, 1, 4}.
  bn_copy(overlap.data() + 1, overlap.data(), 3);
  EXPECT_EQ(overlap, (Digits{1, 1, 2, 3, 4}));
  bn_clear(overlap.data(), 5);
  EXPECT_EQ(overlap, Digits(5, 0));

  for (int i = 0; i < 256; ++i) {
    // Zero has no lowest set bit, so the table holds 8 for it, and it is kept away from
    // __builtin_ctz, which is undefined there. For 12 the entry is 2.
    EXPECT_EQ(byte_lszb[i], i == 0 ? 8 : __builtin_ctz(i)) << i;
  }
}

TEST(BnBytes, WriteFixedAndBackwards) {
  struct Case {
    Digits a;
    Bytes der;  // backwards mode: the content of a non-negative INTEGER
  } cases[] = {
      {{0}, {0x00}},
      {{127}, {0x7f}},
      {{128}, {0x00, 0x80}},
      {{0x0102}, {0x01, 0x02}},
      {{0x89abcdef, 0x01234567, 0}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {{0, 0x80000000}, {0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Sixteen bytes leave room before the longest result of nine, so the byte just ahead of the
    // start can be checked.
    Bytes buffer(16, 0xee);
    unsigned char* end = buffer.data() + buffer.size();
    // A length of 0 selects backwards mode: the pointer is the end of the output and the return
    // value its start. 128 needs a leading 00, since 80 alone would read as a negative INTEGER,
    // and zero still takes one byte.
    unsigned char* start = bn_writeData(end, 0, c.a.data(), static_cast<int>(c.a.size()));
    EXPECT_EQ(Bytes(start, end), c.der);
    EXPECT_EQ(buffer[buffer.size() - c.der.size() - 1], 0xee) << "nothing before the start";
  }

  const Digits value{0x0102};
  Bytes fixed(4, 0xee);
  EXPECT_EQ(bn_writeData(fixed.data(), 4, value.data(), 1), fixed.data());
  EXPECT_EQ(fixed, (Bytes{0, 0, 1, 2}));
  const Digits too_big{0, 1};  // 2^32 needs five bytes
  Bytes untouched(4, 0xee);
  // The refusal must come before the first write, as the buffer has to stay as it was.
  EXPECT_EQ(bn_writeData(untouched.data(), 4, too_big.data(), 2), nullptr);
  EXPECT_EQ(untouched, Bytes(4, 0xee));
}

TEST(BnBytes, ReadSkipsLeadingZerosAndRefusesWhatDoesNotFit) {
  Digits a(2, 0xeeeeeeee);
  const Bytes one{0, 0, 1};
  // Returns the number of digits in use, not the capacity, and clears the rest, which is why the
  // second digit ends as 0.
  EXPECT_EQ(bn_readData(a.data(), 2, one.data(), 3), 1);
  EXPECT_EQ(a, (Digits{1, 0}));

  const Bytes five{1, 2, 3, 4, 5};
  Digits single{0xeeeeeeee};
  // Five significant bytes need two digits. With room for one the call returns -1 and leaves the
  // vector alone.
  EXPECT_EQ(bn_readData(single.data(), 1, five.data(), 5), -1);
  EXPECT_EQ(single[0], 0xeeeeeeeeu);
  EXPECT_EQ(bn_readData(a.data(), 2, five.data(), 5), 2);
  EXPECT_EQ(a, (Digits{0x02030405, 0x01}));

  const Bytes zeros{0, 0};
  EXPECT_EQ(bn_readData(a.data(), 2, zeros.data(), 2), 0);
  EXPECT_EQ(a, (Digits{0, 0}));
  EXPECT_EQ(bn_readData(a.data(), 2, nullptr, 0), 0);

  // Round trip through both writers.
  Operands operands(12);
  const Digits value = operands.make(9);
  Bytes fixed(36);
  bn_writeData(fixed.data(), 36, value.data(), 9);
  Digits back(9);
  EXPECT_EQ(bn_readData(back.data(), 9, fixed.data(), 36), 9);
  EXPECT_EQ(back, value);
}

// A byte source that counts up from 1.
int counting_byte(void* context) {
  // The value is not cut to a byte: after 0xff comes 0x100, so bn_random has to use the low eight
  // bits only.
  return ++*static_cast<int*>(context);
}

TEST(BnRandom, FillsFromTheTopWithTheFirstByteMostSignificant) {
  Digits a(3, 0xeeeeeeee);
  int counter = 0;
  bn_random(a.data(), 3, 33, counting_byte, &counter);
  // Digit 1 takes bytes 1..4 (0x01020304), shifted right by 31; digit 0 takes
  // bytes 5..8.
  EXPECT_EQ(a, (Digits{0x05060708, 0, 0}));
  // Whole digits are drawn even though only one bit of the upper one is kept, so 33 bits cost
  // eight bytes.
  EXPECT_EQ(counter, 8);

  counter = 0xfe;  // bytes wrap to 0xff, 0x00, ...
  bn_random(a.data(), 3, 33, counting_byte, &counter);
  EXPECT_EQ(a[1], 1u) << "0xff000102 >> 31";
  EXPECT_EQ(a[2], 0u);

  counter = 0;
  // A bit count of 0 fills the whole vector, here 96 bits from twelve bytes.
  bn_random(a.data(), 3, 0, counting_byte, &counter);
  EXPECT_EQ(a, (Digits{0x090a0b0c, 0x05060708, 0x01020304}));
  counter = 0;
  // 64 is a multiple of 32, so no digit is shifted; the digit above the count is set to zero.
  bn_random(a.data(), 3, 64, counting_byte, &counter);
  EXPECT_EQ(a, (Digits{0x05060708, 0x01020304, 0}));
}

TEST(BnRemainder, SingleDigitModulusMatchesGmp) {
  Operands operands(13);
  for (int n : {1, 2, 9}) {
    // The moduli run from 1, where the remainder is always 0, to just below 2^32, where partial
    // remainders nearly fill a digit.
    for (bn_digit d : {1u, 3u, 8171u, 0xfffffffbu}) {
      const Digits a = operands.make(n, Shape::kAllOnes);
      EXPECT_EQ(bn_mod_1(a.data(), n, d), mpz_fdiv_ui(Mpz(a).get(), d));
    }
  }
}

}  // namespace
