/*
 * Checks that values survive encoding to bytes and decoding back, and that damaged bytes end in a
 * DecodeError. Sample values from kelmo_test feed the round trips, while bytes() spells out exact
 * encodings for the layout and refusal cases. Decoded pointer values go into an OwnedValue, which
 * frees them. An encoding opens with its type code; strings, binaries, arrays and structured data
 * follow it with a presence byte and, if present, a four-byte count or length.
 */
#include "quelt/cu/value_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "quelt/cu/owned_value.h"
#include "quelt/cu/sample_values.h"

namespace {

using quelt_cu::DecodeError;
using quelt_cu::decodeValue;
using quelt_cu::encodeValue;
using quelt_cu::OwnedValue;

// Takes int so that values above 127, such as 0xFE, can be listed without a narrowing error; the
// cast keeps the low eight bits.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(ValueCodec, EveryTypeRoundTrips) {
  for (qz_data_type_t type : kelmo_test::everyType()) {
    SCOPED_TRACE(cu_dtc_table_1[type].name);
    OwnedValue original = kelmo_test::sampleValue(type);
    std::string encoded = encodeValue(type, original.value());
    OwnedValue decoded(type, decodeValue(type, encoded));
    EXPECT_TRUE(cu_value_equal(type, &original.value(), &decoded.value()));
    // The decoded value is the caller's own, not a view of the input.
    EXPECT_EQ(encodeValue(type, decoded.value()), encoded);
  }
}

TEST(ValueCodec, NullPointersAndEmptyPartsRoundTrip) {
  qz_value_t null_value;
  null_value.ptr = nullptr;
  for (qz_data_type_t type : {QZ_CHAR_PTR, QZ_SD_PTR, QZ_UINT64_ARRAY, QZ_RSRC_HANDLE_PTR}) {
    OwnedValue decoded(type, decodeValue(type, encodeValue(type, null_value)));
    EXPECT_EQ(decoded.value().ptr, nullptr) << type;
  }
  OwnedValue empty = OwnedValue::ofStringArray({});
  OwnedValue decoded(QZ_CHAR_PTR_ARRAY,
                     decodeValue(QZ_CHAR_PTR_ARRAY, encodeValue(QZ_CHAR_PTR_ARRAY, empty.value())));
  ASSERT_NE(decoded.value().ptr_array, nullptr);
  EXPECT_EQ(decoded.value().ptr_array->element_count, 0u);
}

TEST(ValueCodec, LayoutIsTypeCodeThenLittleEndianBody) {
  qz_value_t null_value;
  null_value.ptr = nullptr;
  // -2 is 0xFFFFFFFE in two's complement, so after type code 2 the low byte FE comes first.
  EXPECT_EQ(encodeValue(QZ_INT32, OwnedValue::ofInt32(-2).value()),
            bytes({2, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encodeValue(QZ_UINT64, OwnedValue::ofUint64(0x0102030405060708ull).value()),
            bytes({5, 8, 7, 6, 5, 4, 3, 2, 1}));
  // Type code 8, presence 1, length 2 in four bytes, then the text without a terminating NUL. The
  // temporary OwnedValue lives until encodeValue has returned.
  EXPECT_EQ(encodeValue(QZ_CHAR_PTR, OwnedValue::ofString("ab").value()),
            bytes({8, 1, 2, 0, 0, 0, 'a', 'b'}));
  EXPECT_EQ(encodeValue(QZ_CHAR_PTR, null_value), bytes({8, 0}));
  EXPECT_EQ(encodeValue(QZ_UINT64_ARRAY, OwnedValue::ofUint64Array({1}).value()),
            bytes({16, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // Elements of a string array carry their own presence byte and length but no type code; the
  // uint64 element above is just its eight bytes.
  EXPECT_EQ(encodeValue(QZ_CHAR_PTR_ARRAY, OwnedValue::ofStringArray({"x"}).value()),
            bytes({19, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 'x'}));
}

TEST(ValueCodec, DecodesOneValueFromTheFrontAndAdvances) {
  // 11 bytes for "first" (6 of header, 5 of text) and 5 for the int32. The string_view form moves
  // input past what it read, so the second call starts at byte 11 and leaves nothing.
  std::string two = encodeValue(QZ_CHAR_PTR, OwnedValue::ofString("first").value()) +
                    encodeValue(QZ_INT32, OwnedValue::ofInt32(9).value());
  std::string_view input(two);
  OwnedValue first(QZ_CHAR_PTR, decodeValue(QZ_CHAR_PTR, input));
  EXPECT_STREQ(first.value().ptr_char, "first");
  EXPECT_EQ(decodeValue(QZ_INT32, input).val_int32, 9);
  EXPECT_TRUE(input.empty());
  // The whole-string form wants exactly one value.
  EXPECT_THROW(decodeValue(QZ_CHAR_PTR, two), DecodeError);
}

TEST(ValueCodec, EveryTruncationOfANestedValueIsRefused) {
  OwnedValue sd = kelmo_test::sampleValue(QZ_SD_PTR_ARRAY);
  std::string encoded = encodeValue(QZ_SD_PTR_ARRAY, sd.value());
  for (size_t length = 0; length < encoded.size(); ++length)
    EXPECT_THROW(decodeValue(QZ_SD_PTR_ARRAY, encoded.substr(0, length)), DecodeError) << length;
}

TEST(ValueCodec, RefusesHostileInput) {
  // A count is refused for itself, before anything is allocated for it.
  const char* kCount = "count";
  // The count cases declare far more than follows: E8 03 00 00 is 1000 elements, or 8000 bytes,
  // with only 8 left.
  struct Case {
    const char* what;
    qz_data_type_t type;
    std::string input;
    const char* reason = nullptr;  // part of the error text, when it matters
  } cases[] = {
      {"string array count beyond the input", QZ_CHAR_PTR_ARRAY,
       bytes({19, 1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0}), kCount},
      {"uint64 array count beyond the input", QZ_UINT64_ARRAY,
       bytes({16, 1, 0xE8, 0x03, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), kCount},
      {"sd array count beyond the input", QZ_SD_PTR_ARRAY,
       bytes({22, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0}), kCount},
      {"sd count beyond the input", QZ_SD_PTR, bytes({11, 1, 0xFF, 0xFF, 0xFF, 0x7F, 1}), kCount},
      {"binary length beyond the input", QZ_BINARY_PTR, bytes({9, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0}),
       kCount},
      {"unused type code in sd", QZ_SD_PTR, bytes({11, 1, 1, 0, 0, 0, 12})},
      {"unknown type code in sd", QZ_SD_PTR, bytes({11, 1, 1, 0, 0, 0, 0})},
      {"type code past the table", QZ_SD_PTR, bytes({11, 1, 1, 0, 0, 0, 23})},
      {"another top-level type", QZ_INT32, bytes({3, 1, 0, 0, 0})},
      {"bad presence byte", QZ_CHAR_PTR, bytes({8, 2, 0, 0, 0, 0})},
      {"NUL inside a string", QZ_CHAR_PTR, bytes({8, 1, 2, 0, 0, 0, 'a', 0})},
      {"trailing bytes", QZ_INT32, bytes({2, 1, 0, 0, 0, 0})},
      {"empty input", QZ_NONE, ""},
  };
  for (const Case& c : cases) {
    try {
      qz_value_t value = decodeValue(c.type, c.input);
      // Frees the value if a decode succeeds after all, so that the reported failure does not also
      // leak.
      cu_free_value(c.type, &value);
      ADD_FAILURE() << c.what << ": decoded";
    } catch (const DecodeError& e) {
      // Asking for the word keeps a later out-of-bytes error from passing for the count check.
      if (c.reason) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what;
      }
    }
  }
}

TEST(ValueCodec, NestingDepthIsBounded) {
  // depth structured data nested in one another, the innermost empty.
  auto nested = [](int depth) {
    std::string out;
    // Six bytes a level: type 11, presence 1, count 1. The next level's type code is that one
    // element's own, so nested(20) has 21 levels and nested(40) has 41.
    for (int i = 0; i < depth; ++i) out += bytes({11, 1, 1, 0, 0, 0});
    return out + bytes({11, 1, 0, 0, 0, 0});
  };
  OwnedValue ok(QZ_SD_PTR, decodeValue(QZ_SD_PTR, nested(20)));
  EXPECT_EQ(ok.value().ptr_sd->element_count, 1u);
  EXPECT_THROW(decodeValue(QZ_SD_PTR, nested(40)), DecodeError);
}

TEST(ValueCodec, EncodingAnUnknownTypeIsAnError) {
  qz_value_t value;
  value.val_uint64 = 0;
  EXPECT_THROW(encodeValue(QZ_UNKNOWN, value), std::invalid_argument);
  OwnedValue sd = kelmo_test::sampleValue(QZ_SD_PTR);
  sd.value().ptr_sd->elements[0].data_type = static_cast<qz_data_type_t>(12);
  EXPECT_THROW(encodeValue(QZ_SD_PTR, sd.value()), std::invalid_argument);
  // Back to a known type before the destructor of sd frees the elements.
  sd.value().ptr_sd->elements[0].data_type = QZ_INT32;
}

}  // namespace
