// The template formatter and its callbacks (integers, OIDs), the length
// utilities, indefinite-length conversions and the structure picture.
#include <gtest/gtest.h>

#include <string>

#include "cipher/asn1_bytes.h"
#include "cipher/asn1_internal.h"
#include "cipher/vrisk.h"

namespace {

using kelmo_test::der;
using kelmo_test::Der;
using kelmo_test::hex;

// Measures, then formats into a buffer of exactly that size.
Der format_exactly(const char* format, Vrisk_asn1elem_t* slots) {
  // The measuring pass returns zero or minus the needed size.
  const int measured = Vrisk_asn1_format(format, nullptr, 0, slots);
  EXPECT_LE(measured, 0) << format;
  // Error codes are negative as well, so they must be told apart from a size before the sign is
  // turned. Otherwise a code would be taken for a buffer length.
  if (measured > 0 || asn1_isErrorCode(measured)) return {};
  Der out(static_cast<size_t>(-measured));
  EXPECT_EQ(Vrisk_asn1_format(format, out.data(), -measured, slots), 0) << format;
  return out;
}

// The slot borrows the bytes without copying them, so the Der has to outlive it and must not be
// resized meanwhile. The cast is needed because slots carry a non-const pointer, shared with the
// scanner.
Vrisk_asn1elem_t bytes_slot(const Der& bytes, Vrisk_asn1_formatFunc func = nullptr) {
  Vrisk_asn1elem_t slot{};
  slot.value = const_cast<unsigned char*>(bytes.data());
  slot.len = static_cast<int>(bytes.size());
  slot.func = func;
  return slot;
}

TEST(Asn1Format, BigNumbersMeasureThenWrite) {
  // Words are stored with the least significant first.
  bn_digit high[2] = {0x00000000, 0x80};  // 0x80_00000000: a top byte with its high bit
  bn_digit zero[1] = {0};
  Vrisk_asn1elem_t slots[2] = {};
  slots[0].value = reinterpret_cast<unsigned char*>(high);
  slots[0].len = 2;
  slots[0].func = asn1_encodeInt;
  slots[1].value = reinterpret_cast<unsigned char*>(zero);
  slots[1].len = 1;
  slots[1].func = asn1_encodeInt;
  const char* format = "30(02[0&]02[1&])";
  // The first integer needs 8 bytes, two of header, a zero for the sign and five of value. The
  // second needs 3, and the SEQUENCE header 2, which makes 13.
  EXPECT_EQ(Vrisk_asn1_format(format, nullptr, 0, slots), -13);
  Der out = format_exactly(format, slots);
  EXPECT_EQ(hex(out), "30 0B 02 06 00 80 00 00 00 00 02 01 00");
  // A buffer that is too small gets what fits and the room still missing; an
  // integer that does not fit whole is not written at all.
  Der small(5, 0xEE);
  // Of 13 bytes 5 are available, so 8 are missing. Output is placed from the end of the buffer
  // towards its start, which is why the last integer is there and the first two bytes keep their
  // fill.
  EXPECT_EQ(Vrisk_asn1_format(format, small.data(), 5, slots), -8);
  EXPECT_EQ(hex(small), "EE EE 02 01 00");
}

TEST(Asn1Format, IntegerFromBytesDropsLeadingZerosAndPadsTheSignBit) {
  struct Case {
    const char* bytes;
    const char* encoding;
  };
  const Case cases[] = {
      {"", "02 01 00"},      {"00 00", "02 01 00"},          {"7F", "02 01 7F"},
      {"80", "02 02 00 80"}, {"00 00 01 00", "02 02 01 00"},
  };
  for (const Case& c : cases) {
    Der magnitude = der(c.bytes);
    Vrisk_asn1elem_t slots[1] = {bytes_slot(magnitude, asn1_encodeIntFromBytes)};
    // The data pointer of an empty vector may be null, and the formatter skips an element with a
    // null value. Any other address will do, as the length is 0.
    if (magnitude.empty()) slots[0].value = reinterpret_cast<unsigned char*>(&slots[0]);
    EXPECT_EQ(hex(format_exactly("02(X[0&+])", slots)), c.encoding) << c.bytes;
  }
  Der element = der("02 02 FF 7F");
  // Content is read as two's complement: FF 7F is 65407, less 65536 gives -129.
  EXPECT_EQ(asn1_rdInt(element.data()), -129);
  EXPECT_EQ(asn1_rdInt(der("02 04 7F FF FF FF").data()), 0x7FFFFFFF);
  EXPECT_EQ(asn1_rdInt(der("02 01 80").data()), -128);
  int value = 0;
  // Refused in turn are five content bytes, which exceed an int, then an empty content, a tag
  // other than INTEGER, and an element of four bytes of which only three are offered.
  EXPECT_EQ(asn1_rdIntChecked(der("02 05 01 00 00 00 00").data(), 7, &value),
            Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(asn1_rdIntChecked(der("02 00").data(), 2, &value), Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(asn1_rdIntChecked(der("04 01 05").data(), 3, &value), Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(asn1_rdIntChecked(element.data(), 3, &value), Vrisk_ERR_TEMPLATE_MISMATCH);
  Vrisk_item_t item{element.data(), 0};
  Der padded = der("00 00 01 02 03 04 05");
  item = {padded.data(), 7};
  // Two leading zeros go and five bytes remain, which fill two 32-bit words. The item's pointer
  // and length move while the buffer stays as it was.
  EXPECT_EQ(asn1_ckInt(&item), 2);
  EXPECT_EQ(item.len, 5);
  EXPECT_EQ(item.data, padded.data() + 2);
}

TEST(Asn1Format, LengthsAndTags) {
  // Up to 127 the length is its own single byte. Beyond that a count byte comes first, so 128
  // takes two bytes (81 80) and 0x1000000 takes five.
  EXPECT_EQ(lenbytes(127), 1);
  EXPECT_EQ(lenbytes(128), 2);
  EXPECT_EQ(lenbytes(256), 3);
  EXPECT_EQ(lenbytes(0x1000000), 5);
  // These sizes lie on both sides of the step from one length byte to two, and at the step to
  // three.
  for (int length : {127, 128, 256}) {
    Der content(static_cast<size_t>(length), 0x5A);
    Vrisk_asn1elem_t slots[1] = {bytes_slot(content)};
    Der out = format_exactly("04[0]", slots);
    const std::string header = hex(out.data(), out.size() - static_cast<size_t>(length));
    EXPECT_EQ(header, length == 127 ? "04 7F" : length == 128 ? "04 81 80" : "04 82 01 00");
    EXPECT_EQ(Vrisk_asn1_size(out.data()), static_cast<int>(out.size()));
  }
  unsigned char buffer[8] = {};
  // The header is written so that it ends just before offset 8, and the result is its new start.
  // Length 300 is 0x012C, so the header takes four bytes and begins at 4.
  EXPECT_EQ(asn1_prependTag(buffer, 8, 300, 0x30), 4);
  EXPECT_EQ(hex(buffer + 4, 4), "30 82 01 2C");
  // A negative position is passed through unchanged, so a chain of prepends can be checked once at
  // its end.
  EXPECT_EQ(asn1_prependTag(buffer, Vrisk_ERR_BAD_TEMPLATE, 3, 0x30), Vrisk_ERR_BAD_TEMPLATE);
}

TEST(Asn1Format, EveryTemplateConstructRoundTrips) {
  // Each template formats from slots and scans back to the same slots.
  Der integer = der("05");
  Der octets = der("AA BB CC");
  Der whole = der("30 03 02 01 09");
  Der rest = der("05 00 01 01 FF");
  // Slot 5 stays empty on purpose, so the optional A0 group in the template is left out together
  // with the 04[1] inside it.
  Vrisk_asn1elem_t slots[6] = {bytes_slot(integer), bytes_slot(octets), bytes_slot(whole),
                               bytes_slot(rest)};
  // "X" in the template names no tag, so the formatter takes it from the slot: 81 02 AA BB.
  slots[4].tag = 0x81;
  slots[4].value = octets.data();
  slots[4].len = 2;
  // Digits without a slot, such as 020100, are copied as they stand, and blanks are ignored. The
  // parts take 3, 3, 5, 4, 5 and 9 bytes, together 29, which is the 1D in the outer header.
  const char* format = "30(020100 02[0] A0?[5](04[1]) 04[1] X[4] 30[2+] A1(30(*[3])))";
  Der out = format_exactly(format, slots);
  EXPECT_EQ(hex(out),
            "30 1D 02 01 00 02 01 05 04 03 AA BB CC 81 02 AA BB 30 03 02 01 09 "
            "A1 07 30 05 05 00 01 01 FF");
  Vrisk_asn1elem_t back[6] = {};
  EXPECT_EQ(Vrisk_asn1_scan(format, out.data(), static_cast<int>(out.size()), back),
            static_cast<int>(out.size()));
  EXPECT_EQ(hex(back[0].value, back[0].len), "05");
  EXPECT_EQ(hex(back[1].value, back[1].len), "AA BB CC");
  EXPECT_EQ(hex(back[2].value, back[2].len), "30 03 02 01 09");
  EXPECT_EQ(hex(back[3].value, back[3].len), "05 00 01 01 FF");
  EXPECT_EQ(back[4].tag, 0x81);
  // The scanner marks the optional group that was not there with tag -1.
  EXPECT_EQ(back[5].tag, -1);

  // Skipped elements: an empty optional slot, a null value, "&" without func.
  Vrisk_asn1elem_t empty[2] = {};
  empty[1] = bytes_slot(integer);
  // Just the last element is written: slot 0 is empty for the first two, and slot 1 has no
  // callback for the third.
  EXPECT_EQ(hex(format_exactly("30(04?[0] 02[0] 02[1&] 02[1])", empty)), "30 03 02 01 05");
}

TEST(Asn1Format, TemplateFaults) {
  Der integer = der("05");
  Vrisk_asn1elem_t slots[2] = {bytes_slot(integer), bytes_slot(integer)};
  // Among these are a bad hex digit, an open index, a tag of one digit, "X" and "*" without a slot
  // to supply their bytes, a "?" without a fixed tag, and parentheses that do not pair up. They
  // are found in the measuring pass, before a buffer is involved.
  for (const char* format : {"3G[0]", "30[0", "0[0]", "X", "*", "X(02[0])", "02[0]]", "?[0]",
                             "X?[0]", "(02[0])", "30(02[0]", "30 02[0])"}) {
    EXPECT_EQ(Vrisk_asn1_format(format, nullptr, 0, slots), Vrisk_ERR_BAD_TEMPLATE) << format;
  }
  EXPECT_EQ(Vrisk_asn1_format(nullptr, nullptr, 0, slots), Vrisk_ERR_BAD_ARGUMENT);
}

TEST(Asn1Format, OidFromDottedText) {
  struct Case {
    const char* text;
    const char* content;
  };
  // The first two arcs share one value, 40 times the first plus the second. For 2.999 that is
  // 1079, or 8 times 128 plus 55, written in base 128 as 88 37.
  const Case cases[] = {
      {"2.5.4.3", "55 04 03"},
      {"1.2.840.113549", "2A 86 48 86 F7 0D"},
      {"1.2.0", "2A 00"},
      {"2.999.3", "88 37 03"},
      {"0.9.2342.19200300.100.1.25", "09 92 26 89 93 F2 2C 64 01 19"},
      {"2.25.340282366920938463463374607431768211455", nullptr},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    Vrisk_asn1elem_t slots[1] = {};
    slots[0].value = reinterpret_cast<unsigned char*>(const_cast<char*>(c.text));
    slots[0].func = Vrisk_asn1_encodeOID;
    if (c.content == nullptr) {
      EXPECT_EQ(Vrisk_asn1_format("06(X[0&+])", nullptr, 0, slots), Vrisk_ERR_BAD_ARGUMENT);
      continue;
    }
    Der out = format_exactly("06(X[0&+])", slots);
    // Keeps the subtraction below from wrapping around on a result shorter than a header.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(hex(out.data() + 2, out.size() - 2), c.content) << c.text;
  }
  // Apart from malformed text, the list has a lone arc, a first arc above 2, second arcs of 40
  // under 0 and 1, and 2 to the power of 64, one more than an arc can hold.
  for (const char* bad : {"", "1", "3.1", "1.40", "0.40.1", "1..2", "1.2.", ".1.2", "1.2a", "1.-2",
                          "1.18446744073709551616"}) {
    Vrisk_asn1elem_t slot{};
    slot.value = reinterpret_cast<unsigned char*>(const_cast<char*>(bad));
    unsigned char buffer[32];
    EXPECT_EQ(Vrisk_asn1_encodeOID(buffer, 32, &slot), Vrisk_ERR_BAD_ARGUMENT) << bad;
  }
  // The library's OID keys, and exact comparison beside them.
  const Der email = der("2A 86 48 86 F7 0D 01 09 01");
  // The key is computed over the OID's content, without tag and length.
  EXPECT_EQ(asn1_oidcrc(email.data(), 9), 0xCC8300CBu);
  EXPECT_EQ(asn1_oidcrc(der("09 92 26 89 93 F2 2C 64 01 01").data(), 10), 0x498B6D90u);
  EXPECT_EQ(asn1_oidEquals(email.data(), 9, email.data(), 9, 0xCC8300CBu), 1);
  const Der other = der("2A 86 48 86 F7 0D 01 09 02");
  EXPECT_EQ(asn1_oidEquals(other.data(), 9, email.data(), 9), 0);
  Vrisk_asn1elem_t slot{0x06, 9, const_cast<unsigned char*>(email.data()), nullptr, nullptr};
  Der element = der("06 09 2A 86 48 86 F7 0D 01 09 01");
  // Three outcomes are told apart: 1 for equal elements, 0 for a different tag, and -1 for the
  // same tag with different content. The last is nonzero, so the result must not be used as a
  // plain yes or no.
  EXPECT_EQ(asn1_cmp(&slot, element.data()), 1);
  element[0] = 0x04;
  EXPECT_EQ(asn1_cmp(&slot, element.data()), 0);
  element = der("06 09 2A 86 48 86 F7 0D 01 09 02");
  EXPECT_EQ(asn1_cmp(&slot, element.data()), -1);
}

TEST(Asn1Indefinite, NestedIndefiniteConvertsToMinimalDefinite) {
  Der ber = der("30 80 31 80 02 01 05 04 81 01 AA 00 00 02 01 07 00 00");
  const int length = static_cast<int>(ber.size());
  EXPECT_EQ(Vrisk_isIndefiniteEnc(ber.data(), length), 1);
  const int size = Vrisk_definiteSize(ber.data(), length);
  // The inner SET holds 3 + 3 bytes, since 04 81 01 AA shrinks to 04 01 AA, and takes 8 with its
  // header. With the last integer that makes 11, and 13 with the outer header.
  ASSERT_EQ(size, 13);
  Der out(static_cast<size_t>(size));
  EXPECT_EQ(Vrisk_expandIndefinite(ber.data(), length, out.data()), size);
  EXPECT_EQ(hex(out), "30 0B 31 06 02 01 05 04 01 AA 02 01 07");
  EXPECT_EQ(Vrisk_isIndefiniteEnc(out.data(), size), 0);
  // No data is a valid input of size 0, not an error.
  EXPECT_EQ(Vrisk_definiteSize(out.data(), 0), 0);

  int count = 0;
  int back_size = 0;
  EXPECT_EQ(def2ndef(out.data(), size, nullptr, &back_size, 0, 0), size);
  Der back(static_cast<size_t>(back_size));
  // Cleared so that the writing pass counts from 0 as the measuring pass did.
  back_size = 0;
  EXPECT_EQ(def2ndef(out.data(), size, back.data(), &back_size, 0, 0), size);
  EXPECT_EQ(hex(back), "30 80 31 80 02 01 05 04 01 AA 00 00 02 01 07 00 00");
  int definite = 0;
  EXPECT_EQ(ndef2def(back.data(), back_size, nullptr, &definite, 0, &count), back_size);
  // Both the outer SEQUENCE and the SET inside it were indefinite.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(definite, size);

  // An element with tag 0 would become an end-of-contents pair once its
  // length is written minimally, so it is refused.
  for (const char* bad :
       {"00 00", "04 80 01 00 00", "30 80 02 01 05", "30 03 02 01", "00 81 00 40 00"}) {
    Der data = der(bad);
    // The other inputs are a lone end-of-contents pair, a primitive with an indefinite length, an
    // indefinite element that is not closed, and a value cut short.
    EXPECT_EQ(Vrisk_definiteSize(data.data(), static_cast<int>(data.size())),
              Vrisk_ERR_TEMPLATE_MISMATCH)
        << bad;
  }
}

TEST(Asn1Structure, Picture) {
  struct Case {
    const char* data;
    int options;
    const char* picture;
    bool ok;
  };
  // A "!" stands where reading stopped. An outer length that exceeds the data gives "!" alone,
  // whereas a fault in a nested element leaves the outer part in the picture, as in "30(!".
  const Case cases[] = {
      {"30 03 02 01 05", 1, "30(02[1])", true},
      {"30 03 02 01 05", 0, "30(02[])", true},
      {"9F 01 05", 1, "9f[1]", true},
      {"30 80 04 02 AA BB 00 00 05 00", 1, "30#(04[2])05[0]", true},
      {"00 00", 0, "00!", false},
      {"30 05 02 01 05", 0, "!", false},
      {"30 03 02 02 05", 0, "30(!", false},
      {"04 80 00 00", 0, "04#!", false},
  };
  for (const Case& c : cases) {
    Der data = der(c.data);
    const int length = static_cast<int>(data.size());
    int size = 0;
    const int measured = Vrisk_asn1_structure(data.data(), length, nullptr, &size, c.options);
    // The size is reported for faulty data too and counts the terminator, so a caller can still
    // fetch the partial picture.
    EXPECT_EQ(size, static_cast<int>(std::string(c.picture).size()) + 1) << c.data;
    // The filler shows that the function writes the terminating zero itself.
    std::string text(static_cast<size_t>(size), '?');
    EXPECT_EQ(Vrisk_asn1_structure(data.data(), length, text.data(), &size, c.options), measured);
    EXPECT_STREQ(text.c_str(), c.picture);
    EXPECT_EQ(measured, c.ok ? size : Vrisk_ERR_TEMPLATE_MISMATCH) << c.data;
  }
  EXPECT_EQ(Vrisk_asn1_structure(nullptr, 0, nullptr, nullptr, 0), Vrisk_ERR_BAD_ARGUMENT);
  char digits[12];
  // The smallest int is the longest text fmtInt has to produce, 11 characters. It is written as a
  // subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(fmtInt(digits, -2147483647 - 1), 11);
  EXPECT_EQ(std::string(digits, 11), "-2147483648");
  // Without a buffer the function only counts the characters.
  EXPECT_EQ(fmtInt(nullptr, 1000), 4);
}

}  // namespace
