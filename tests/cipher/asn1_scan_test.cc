// The template scanner: slots, optional and catch-all elements, diagnostics,
// the indefinite-length form, and the bounds every header read keeps.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher/asn1_bytes.h"
#include "cipher/asn1_internal.h"
#include "cipher/vrisk.h"

namespace {

using kelmo_test::der;
using kelmo_test::Der;
using kelmo_test::hex;

// Gathers what the diagnosing scan reports, so a test can check the slots, the position in the
// template, the position in the data and the message after one call. The positions point into the
// caller's template and buffer, which must stay alive and unchanged while they are examined.
struct Scan {
  Vrisk_asn1elem_t slots[8] = {};
  int result = 0;
  const char* format_position = nullptr;
  unsigned char* data_position = nullptr;
  const char* text = nullptr;
  int diagnose(const char* format, Der& data, int length) {
    // This variant returns the small diagnostic number, -1 to -10 in the table below, where
    // Vrisk_asn1_scan turns the same faults into public error codes.
    result = Vrisk_asn1_scan_diags(format, data.data(), length, slots, &format_position,
                                   &data_position, &text);
    return result;
  }
};

TEST(Asn1Scan, SequenceOfTwoIntegersFillsBothSlots) {
  Der data = der("30 06 02 01 05 02 01 07");
  Vrisk_asn1elem_t slots[2] = {};
  EXPECT_EQ(Vrisk_asn1_scan("30(02[0]02[1])", data.data(), 8, slots), 8);
  EXPECT_EQ(slots[0].tag, 0x02);
  EXPECT_EQ(slots[0].len, 1);
  // Slots point into the scanned data rather than holding copies. The first value follows two
  // headers of two bytes, hence offset 4.
  EXPECT_EQ(slots[0].value, data.data() + 4);
  EXPECT_EQ(slots[1].tag, 0x02);
  EXPECT_EQ(slots[1].len, 1);
  EXPECT_EQ(slots[1].value, data.data() + 7);
  // A negative length takes the element's own size.
  EXPECT_EQ(Vrisk_asn1_scan("30(02[0]02[1])", data.data(), -1, slots), 8);

  // Growing the vector may move it, which would leave the earlier slots pointing at freed memory.
  // The checks below therefore scan again into new ones.
  data.push_back(0x00);
  Scan extra;
  EXPECT_EQ(extra.diagnose("30(02[0]02[1])", data, 9), -2);
  EXPECT_STREQ(extra.text, "Extra data beyond format string");
  EXPECT_EQ(extra.data_position, data.data() + 8);
  EXPECT_EQ(Vrisk_asn1_scan("30(02[0]02[1])", data.data(), 9, extra.slots),
            Vrisk_ERR_TEMPLATE_MISMATCH);
}

TEST(Asn1Scan, MissingOptionalElementIsAbsentAndNextMatchesSamePosition) {
  Der data = der("30 03 02 01 09");
  Vrisk_asn1elem_t slots[4] = {};
  // A value left over from before, to show that the scanner itself marks the slot as absent.
  slots[3].tag = 5;
  // The data has no A0, so the group is passed over with its inner 02[2], and 02[1] is tried at
  // the same byte.
  EXPECT_EQ(Vrisk_asn1_scan("30(A0?[3](02[2])02[1])", data.data(), 5, slots), 5);
  EXPECT_EQ(slots[3].tag, -1);
  EXPECT_EQ(slots[3].len, -1);
  EXPECT_EQ(slots[3].value, nullptr);
  EXPECT_EQ(slots[1].len, 1);
  EXPECT_EQ(slots[1].value[0], 0x09);
}

TEST(Asn1Scan, WholeElementSlotAndCatchAll) {
  Der data = der("30 03 02 01 05 04 02 AA BB");
  Vrisk_asn1elem_t slots[3] = {};
  // With "+" the slot covers the header as well, five bytes here. The catch-all then takes the
  // remaining four without parsing them.
  EXPECT_EQ(Vrisk_asn1_scan("30[0+]*[2]", data.data(), 9, slots), 9);
  EXPECT_EQ(slots[0].value, data.data());
  EXPECT_EQ(slots[0].len, 5);
  EXPECT_EQ(slots[2].value, data.data() + 5);
  EXPECT_EQ(slots[2].len, 4);
  // Literal bytes, "X" for any tag, ":" matched without recording.
  slots[1].len = 77;
  EXPECT_EQ(Vrisk_asn1_scan("30 03 020105 X:[1] ", data.data(), 9, slots), 9);
  // The earlier 77 is still there, so the colon really kept the scanner from writing the slot.
  EXPECT_EQ(slots[1].len, 77);
  Der oid = der("06 09 2A 86 48 86 F7 0D 01 07 02");
  // Parentheses work on a primitive element too: eight content bytes are matched literally and the
  // catch-all gets the ninth.
  EXPECT_EQ(Vrisk_asn1_scan("06(2A864886F70D0107*[0])", oid.data(), 11, slots), 11);
  EXPECT_EQ(slots[0].len, 1);
  EXPECT_EQ(slots[0].value[0], 0x02);
}

TEST(Asn1Scan, DiagnosticsTable) {
  struct Case {
    const char* format;
    const char* data;
    int length;
    int diagnostic;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"30(02[0]", "30 03 02 01 05", 5, -1, Vrisk_ERR_BAD_TEMPLATE,
       "Unexpected end of format string"},
      {"02[0])", "02 01 05", 3, -1, Vrisk_ERR_BAD_TEMPLATE, "Unexpected end of format string"},
      {"3G[0]", "30 00", 2, -3, Vrisk_ERR_BAD_TEMPLATE, "Invalid tag definition character"},
      {"30[0", "30 00", 2, -4, Vrisk_ERR_BAD_TEMPLATE, "Tag index \"[...]\" not closed"},
      {"*[2]02[0]", "02 01 05", 3, -5, Vrisk_ERR_BAD_TEMPLATE, "Catch-all tag not last in format"},
      {"30[0]02[1]", "30 00", 2, -6, Vrisk_ERR_TEMPLATE_MISMATCH,
       "Tag/len field ends beyond buffer"},
      {"02[0]", "02", 1, -6, Vrisk_ERR_TEMPLATE_MISMATCH, "Tag/len field ends beyond buffer"},
      {"02[0]", "02 82 01", 3, -6, Vrisk_ERR_TEMPLATE_MISMATCH, "Tag/len field ends beyond buffer"},
      {"31[0]", "30 00", 2, -7, Vrisk_ERR_TEMPLATE_MISMATCH, "Data does not match expected tag"},
      {"30?[0](02[1]", "31 00", 2, -8, Vrisk_ERR_BAD_TEMPLATE, "Grouping parenthesis mismatch"},
      {"30[0]", "30 80 00 00", 4, -9, Vrisk_ERR_TEMPLATE_MISMATCH,
       "Unexpected indefinite encoding"},
      {"04[0]", "04 05 01 02", 4, -10, Vrisk_ERR_TEMPLATE_MISMATCH,
       "Value field ends beyond buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Der data = der(c.data);
    Scan scan;
    EXPECT_EQ(scan.diagnose(c.format, data, c.length), c.diagnostic);
    EXPECT_STREQ(scan.text, c.text);
    // On failure the diagnostic number is also left in the length of slot 0, where callers of the
    // plain scan can find it.
    EXPECT_EQ(scan.slots[0].len, c.diagnostic);
    ASSERT_NE(scan.format_position, nullptr);
    // Diagnostics about the template and those about the data map to different public codes, so a
    // programming error can be told from bad input.
    EXPECT_EQ(Vrisk_asn1_scan(c.format, data.data(), c.length, scan.slots), c.code);
    // Messages are stored by diagnostic number from -1 downwards, so -1 is at index 0 and -10 at
    // index 9. Their length is held to 32 characters.
    EXPECT_LT(std::strlen(vrisk::errors[-c.diagnostic - 1]), 33u);
  }
  // The mismatch records the expected tag and where the element stands.
  Der data = der("30 03 04 01 05");
  Scan scan;
  const char* format = "30(02[0])";
  EXPECT_EQ(scan.diagnose(format, data, 5), -7);
  EXPECT_EQ(scan.slots[0].tag, 0x02);
  EXPECT_EQ(scan.data_position, data.data() + 2);
  // Offset 3 is the "02" after "30(", the template item that failed to match.
  EXPECT_EQ(scan.format_position, format + 3);
}

TEST(Asn1Scan, IndefiniteLengthNeedsAtAndDefragmentsInPlace) {
  // OCTET STRING in three pieces, one inside a nested indefinite piece.
  Der data = der("24 80 04 02 AA BB 24 80 04 01 CC 00 00 04 01 DD 00 00 02 01 07");
  Vrisk_asn1elem_t slots[3] = {};
  // This failing scan has to run first, because the next one joins the pieces inside the buffer
  // and so changes the data.
  EXPECT_EQ(Vrisk_asn1_scan("24[0]*", data.data(), static_cast<int>(data.size()), slots),
            Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(Vrisk_asn1_scan("24@[0](*[1])02[2]", data.data(), static_cast<int>(data.size()), slots),
            static_cast<int>(data.size()));
  EXPECT_EQ(hex(slots[0].value, slots[0].len), "AA BB CC DD");
  // The catch-all inside the parentheses sees the four joined bytes, not the separate pieces with
  // their headers.
  EXPECT_EQ(slots[1].len, 4);
  EXPECT_EQ(slots[2].value[0], 0x07);

  Der whole = der("30 80 02 01 05 00 00 05 00");
  EXPECT_EQ(Vrisk_asn1_scan("30@[0+]05[1]", whole.data(), 9, slots), 9);
  EXPECT_EQ(slots[0].value, whole.data());
  // With "+" the slot includes the end-of-contents pair: two bytes of header, three of content and
  // two of ending.
  EXPECT_EQ(slots[0].len, 7);
  // No end-of-contents before the data ends.
  Der cut = der("30 80 02 01 05");
  EXPECT_EQ(Vrisk_asn1_scan("30@[0+]", cut.data(), 5, slots), Vrisk_ERR_TEMPLATE_MISMATCH);
}

TEST(Asn1Scan, HeaderReadsStayInsideTheData) {
  struct Case {
    const char* data;
    int length;  // what the caller says it holds
  };
  // Overlong, huge, "all ones", non-minimal and high-tag headers.
  const Case cases[] = {
      {"04 84 7F FF FF FF 00", 7},
      {"04 84 FF FF FF FF 00", 7},
      {"04 85 00 00 00 00 01 00", 8},
      {"04 81 05 00 00 00 00 00", 8},
      {"04 82 00 05 00 00 00 00 00", 9},
      {"04 FF 00", 3},
      {"1F 01 00", 3},
      {"04 05 00 00 00 00", 6},
  };
  // Some of these would fit the data: 04 81 05 with five bytes takes 3 + 5 = 8, and 04 82 00 05
  // takes 4 + 5 = 9. They are refused for the form of their length, not for running past the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Der data = der(c.data);
    Vrisk_asn1elem_t slots[1] = {};
    EXPECT_EQ(Vrisk_asn1_scan("X[0]", data.data(), c.length, slots), Vrisk_ERR_TEMPLATE_MISMATCH);
    EXPECT_EQ(Vrisk_asn1_scan("X@[0]", data.data(), c.length, slots), Vrisk_ERR_TEMPLATE_MISMATCH);
  }
  // 0xFFFFFFFF is a (far too long) definite length, not an indefinite one.
  const unsigned char ones[] = {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Vrisk_asn1_size(ones), Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(asn1_elementSize(ones, 6), Vrisk_ERR_TEMPLATE_MISMATCH);
  const unsigned char indefinite[] = {0x30, 0x80};
  EXPECT_EQ(Vrisk_asn1_size(indefinite), Vrisk_ERR_INDEFINITE_LENGTH);
  Vrisk_asn1elem_t slots[1] = {};
  // Length -1 asks for the size in the header, which an indefinite element does not state, so this
  // has an error code of its own.
  EXPECT_EQ(Vrisk_asn1_scan("30[0]", const_cast<unsigned char*>(indefinite), -1, slots),
            Vrisk_ERR_INDEFINITE_LENGTH);
  const unsigned char long_form[] = {0x04, 0x82, 0x01, 0x00};
  // Vrisk_asn1_size is given no bound and answers from the header alone, 4 + 256. The bounded
  // asn1_elementSize below refuses the same bytes, since the content is not there.
  EXPECT_EQ(Vrisk_asn1_size(long_form), 260);
  EXPECT_EQ(asn1_elementSize(long_form, 4), Vrisk_ERR_TEMPLATE_MISMATCH);
}

TEST(Asn1Scan, DeepIndefiniteNestingIsRefusedNotRecursedWithoutBound) {
  Der data;
  // The matching end-of-contents pairs follow below, so the data is well formed and the nesting
  // depth is the reason for the refusal.
  for (int i = 0; i < 100000; ++i) {
    data.push_back(0x30);
    data.push_back(0x80);
  }
  for (int i = 0; i < 100000; ++i) {
    data.push_back(0x00);
    data.push_back(0x00);
  }
  Vrisk_asn1elem_t slots[1] = {};
  const int length = static_cast<int>(data.size());
  EXPECT_EQ(Vrisk_asn1_scan("30@[0](*)", data.data(), length, slots), Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(Vrisk_isIndefiniteEnc(data.data(), length), Vrisk_ERR_TEMPLATE_MISMATCH);
  int size = 0;
  EXPECT_EQ(Vrisk_asn1_structure(data.data(), length, nullptr, &size, 0),
            Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(asn1_cntElements(data.data(), data.data() + length), -1);
}

TEST(Asn1Scan, RegionsAndCounts) {
  Der data = der("30 03 02 01 05 05 00");
  unsigned char* content = nullptr;
  EXPECT_EQ(tagRegion(data.data(), 7, &content), 3);
  EXPECT_EQ(content, data.data() + 2);
  Der ndef = der("30 80 02 01 05 00 00");
  // For the indefinite form the region includes the closing pair, three bytes of INTEGER plus two.
  // The definite form above gives the content alone.
  EXPECT_EQ(tagRegion(ndef.data(), 7, &content), 5);
  EXPECT_EQ(tagRegion(ndef.data(), 1, &content), Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(asn1_cntElements(data.data(), data.data() + 7), 2);
  EXPECT_EQ(asn1_cntElements(ndef.data(), ndef.data() + 7), 1);
  // The cut leaves just the tag of the second element, which makes the whole count fail instead of
  // giving 1.
  EXPECT_EQ(asn1_cntElements(data.data(), data.data() + 6), -1);
  const unsigned char runs[] = {'a', 'b', 0, 'c', 0, 0, 'd'};
  // The field ends with the first two zeros in a row and the result includes them, so the single
  // zero at index 2 does not end it. With five bytes allowed, the second zero of the pair is out
  // of reach.
  EXPECT_EQ(ndefFieldLen(runs, 7), 6);
  EXPECT_EQ(ndefFieldLen(runs, 5), Vrisk_ERR_BAD_ARGUMENT);
  EXPECT_EQ(ndefFieldLen(nullptr, 5), Vrisk_ERR_BAD_ARGUMENT);
  const unsigned char* cursor = data.data();
  EXPECT_EQ(asn1_rdLen(&cursor, data.data() + 7), 3);
  // Reading a length moves the cursor past tag and length to the first content byte.
  EXPECT_EQ(cursor, data.data() + 2);
}

}  // namespace
