/*
 * Checks how command-line text becomes typed values and how these are written out again, as text
 * and as JSON. One table sends good text through parseValue and formatValue in turn, and another
 * holds text that must end in ValueSyntaxError. The last test builds structured data from
 * type:text elements and checks the stored types and values before their JSON form.
 */
#include "value_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qzrsrc::formatValue;
using qzrsrc::parseTypedElement;
using qzrsrc::parseValue;

TEST(ValueTextTest, ValuesReadAsTheirTypeAndPrintBack) {
  struct Case {
    qz_data_type_t type;
    const char* text;
    const char* printed;
  };
  // The printed text is a normal form and may differ from the input: 0x1f comes back as 31. A
  // backslash keeps a comma inside its element, so a,b\,c, gives three strings, the last one
  // empty.
  const Case cases[] = {
      {QZ_INT32, "-1", "-1"},
      {QZ_UINT32, "0x1f", "31"},
      {QZ_UINT64, "18446744073709551615", "18446744073709551615"},
      {QZ_INT64, "-9223372036854775808", "-9223372036854775808"},
      {QZ_FLOAT64, "1.5", "1.5"},
      {QZ_CHAR_PTR, "a b,c", "a b,c"},
      {QZ_BINARY_PTR, "0x0aff", "0x0aff"},
      {QZ_CHAR_PTR_ARRAY, "a,b\\,c,", "{\"a\", \"b,c\", \"\"}"},
      {QZ_UINT32_ARRAY, "1,0x10", "{1, 16}"},
      {QZ_UINT32_ARRAY, "", "{}"},
      {QZ_SD_PTR, "u32:5,str:x", "[u32:5, str:\"x\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    quelt_cu::OwnedValue value = parseValue(c.type, c.text);
    EXPECT_EQ(value.type(), c.type);
    EXPECT_EQ(formatValue(value.type(), value.value()), c.printed);
  }
}

TEST(ValueTextTest, MalformedTextIsASyntaxError) {
  struct Case {
    qz_data_type_t type;
    const char* text;
  };
  // Out of range counts as malformed: 2147483648 is one above the largest int32. An empty element
  // is refused among numbers, as in 1,,2, though the string array above accepts one.
  const Case cases[] = {
      {QZ_INT32, "2147483648"}, {QZ_UINT32, "-1"},         {QZ_UINT32, "5x"},
      {QZ_INT64, ""},           {QZ_FLOAT64, "one"},       {QZ_BINARY_PTR, "abc"},
      {QZ_BINARY_PTR, "zz"},    {QZ_UINT32_ARRAY, "1,,2"}, {QZ_RSRC_HANDLE_PTR, "0x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW(parseValue(c.type, c.text), qzrsrc::ValueSyntaxError);
  }
}

TEST(ValueTextTest, TypedElementsNameTheirType) {
  quelt_cu::OwnedValue sd = qzrsrc::parseStructuredData(
      {"u32:5", "str:text", "u64:0x1f", "i32:-1", "str[]:a,b", "bin:00"});
  ASSERT_EQ(sd.type(), QZ_SD_PTR);
  const qz_structured_data_t* data = sd.value().ptr_sd;
  ASSERT_EQ(data->element_count, 6u);
  EXPECT_EQ(data->elements[0].data_type, QZ_UINT32);
  EXPECT_EQ(data->elements[0].value.val_uint32, 5u);
  EXPECT_STREQ(data->elements[1].value.ptr_char, "text");
  EXPECT_EQ(data->elements[2].value.val_uint64, 0x1fu);
  EXPECT_EQ(data->elements[3].value.val_int32, -1);
  EXPECT_EQ(data->elements[4].data_type, QZ_CHAR_PTR_ARRAY);
  EXPECT_EQ(data->elements[5].data_type, QZ_BINARY_PTR);
  // In turn: no colon, an unknown type, no digits for a number, and no type name.
  for (const char* bad : {"5", "u33:5", "u32:", ":x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseTypedElement(bad), qzrsrc::ValueSyntaxError);
  }
  nlohmann::json json = qzrsrc::jsonValue(sd.type(), sd.value());
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(json[0], (nlohmann::json{{"type", "u32"}, {"value", 5}}));
  EXPECT_EQ(json[4]["value"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ(json[5]["value"], "0x00");
}

}  // namespace
