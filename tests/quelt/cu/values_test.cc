/*
 * Checks the type table, deep copy, equality, freeing and the text form of resource handles. The
 * tests build values through OwnedValue or sampleValue and call the cu_ functions on the
 * qz_value_t inside. Several reach into the sample structured data, whose elements[2] is itself
 * structured data, to alter one part and see whether comparison or copying notices. Where such a
 * change would mislead the later free, the test undoes it before the OwnedValue is destroyed.
 */
#include "quelt/cu/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "quelt/cu/owned_value.h"
#include "quelt/cu/sample_values.h"

namespace {

using kelmo_test::sampleValue;
using quelt_cu::OwnedValue;

TEST(DataTypeTable, DescribesEveryCode) {
  EXPECT_STREQ(cu_dtc_table_1[QZ_CHAR_PTR_ARRAY].name, "CharPtrArray");
  EXPECT_FALSE(cu_dtc_valid(QZ_UNKNOWN));
  EXPECT_TRUE(cu_dtc_valid(QZ_NONE));
  EXPECT_FALSE(cu_dtc_valid(12));
  EXPECT_FALSE(cu_dtc_valid(QZ_DATA_TYPE_COUNT));
  EXPECT_FALSE(cu_dtc_valid(-1));
  EXPECT_EQ(cu_dtc_flags(99), 0u);

  // Codes 2 to 11 are the element types and their arrays sit at 13 to 22, which leaves 12 unused.
  // The expected split at QZ_CHAR_PTR holds only while the numeric codes come first.
  for (int code = QZ_INT32; code <= QZ_SD_PTR; ++code) {
    const bool pointer = code >= QZ_CHAR_PTR;
    EXPECT_EQ((cu_dtc_flags(code) & CU_DTC_POINTER) != 0, pointer) << code;
    EXPECT_EQ((cu_dtc_flags(code) & CU_DTC_NUMERIC) != 0, !pointer) << code;
    EXPECT_FALSE(cu_dtc_flags(code) & CU_DTC_ARRAY) << code;
    EXPECT_EQ(cu_dtc_element_type(code), QZ_UNKNOWN) << code;

    // Every array type is a pointer to an array of its element type.
    qz_data_type_t array = cu_dtc_array_type(code);
    ASSERT_EQ(array, code + 11) << code;
    // Compared for exact equality: even an array of numbers does not carry CU_DTC_NUMERIC.
    EXPECT_EQ(cu_dtc_flags(array), CU_DTC_VALID | CU_DTC_ARRAY | CU_DTC_POINTER) << array;
    EXPECT_EQ(cu_dtc_element_type(array), code) << array;
    EXPECT_EQ(cu_dtc_table_1[array].element_type, code) << array;
    // For a plain type the table names the type itself, while cu_dtc_element_type above answers
    // QZ_UNKNOWN.
    EXPECT_EQ(cu_dtc_table_1[code].element_type, code) << code;
  }
  EXPECT_EQ(cu_dtc_array_type(QZ_NONE), QZ_UNKNOWN);
  EXPECT_EQ(cu_dtc_array_type(QZ_INT32_ARRAY), QZ_UNKNOWN);
}

TEST(Values, DeepCopyIsEqualAndIndependent) {
  for (qz_data_type_t type : kelmo_test::everyType()) {
    SCOPED_TRACE(cu_dtc_table_1[type].name);
    OwnedValue original = sampleValue(type);
    OwnedValue copy = original;  // cu_copy_value
    EXPECT_TRUE(cu_value_equal(type, &original.value(), &copy.value()));
    // Numbers sit in the value itself, so only pointer types have an address that a shallow copy
    // would share.
    if (cu_dtc_flags(type) & CU_DTC_POINTER) {
      EXPECT_NE(copy.value().ptr, original.value().ptr);
    }
    // Freeing the original first leaves the copy whole (ASan checks the reads).
    original = OwnedValue();
    OwnedValue again = OwnedValue::copyOf(type, copy.value());
    EXPECT_TRUE(cu_value_equal(type, &again.value(), &copy.value()));
  }
}

TEST(Values, EqualityLooksAtEveryLevel) {
  OwnedValue a = sampleValue(QZ_SD_PTR);
  OwnedValue b = a;
  qz_structured_data_t* inner = b.value().ptr_sd->elements[2].value.ptr_sd;
  // Change one byte deep inside: a string of the string array in the inner SD.
  inner->elements[0].value.ptr_array->elements[2].ptr_char[0] = 'z';  // was "c"
  EXPECT_FALSE(cu_value_equal(QZ_SD_PTR, &a.value(), &b.value()));

  OwnedValue c = a;
  // This needs no undoing: neither type owns memory, so freeing c is the same for both.
  c.value().ptr_sd->elements[0].data_type = QZ_UINT32;  // same bits, other type
  EXPECT_FALSE(cu_value_equal(QZ_SD_PTR, &a.value(), &c.value()));

  OwnedValue s1 = OwnedValue::ofString("x");
  qz_value_t null_string;
  null_string.ptr = nullptr;
  EXPECT_FALSE(cu_value_equal(QZ_CHAR_PTR, &s1.value(), &null_string));
  EXPECT_TRUE(cu_value_equal(QZ_CHAR_PTR, &null_string, &null_string));

  OwnedValue b1 = OwnedValue::ofBinary("ab", 2);
  // Both start with the same byte; the stored lengths, 2 and 1, tell them apart.
  OwnedValue b2 = OwnedValue::ofBinary("ab", 1);
  EXPECT_FALSE(cu_value_equal(QZ_BINARY_PTR, &b1.value(), &b2.value()));

  OwnedValue list1 = OwnedValue::ofStringArray({"a", "b"});
  // list1 is a prefix of list2, so comparing just the shared elements would call them equal.
  OwnedValue list2 = OwnedValue::ofStringArray({"a", "b", "c"});
  EXPECT_FALSE(cu_value_equal(QZ_CHAR_PTR_ARRAY, &list1.value(), &list2.value()));

  qz_value_t nan1, nan2;
  nan1.val_float64 = std::nan("");
  nan2.val_float64 = std::nan("");
  // A plain == on doubles is false for NaN. Here two NaNs must compare equal, or a copied NaN
  // would differ from its original.
  EXPECT_TRUE(cu_value_equal(QZ_FLOAT64, &nan1, &nan2));
}

TEST(Values, CopyRefusesUnknownTypesAnywhere) {
  qz_value_t out;
  // Preset to a nonzero value so that the 0 below shows the refused copy cleared out.
  out.val_uint64 = 77;
  qz_value_t in;
  in.val_uint64 = 1;
  EXPECT_EQ(cu_copy_value(QZ_UNKNOWN, &in, &out), 1);
  EXPECT_EQ(out.val_uint64, 0u);

  // An element of an unknown type deep inside: nothing half-copied is left.
  OwnedValue sd = sampleValue(QZ_SD_PTR);
  qz_structured_data_t* inner = sd.value().ptr_sd->elements[2].value.ptr_sd;
  inner->elements[3].value.ptr_sd->elements[0].data_type = static_cast<qz_data_type_t>(12);
  EXPECT_EQ(cu_copy_value(QZ_SD_PTR, &sd.value(), &out), 1);
  EXPECT_EQ(out.ptr, nullptr);
  // Restored so that the destructor of sd meets known types only.
  inner->elements[3].value.ptr_sd->elements[0].data_type = QZ_UINT64;
}

TEST(Values, FreeZeroesAndToleratesNull) {
  OwnedValue list = OwnedValue::ofStringArray({"one", "two"});
  // release() passes ownership to value and leaves list as QZ_NONE, so the destructor of list does
  // not free the array a second time.
  qz_value_t value = list.release();
  EXPECT_EQ(list.type(), QZ_NONE);
  cu_free_value(QZ_CHAR_PTR_ARRAY, &value);
  EXPECT_EQ(value.ptr, nullptr);
  cu_free_value(QZ_CHAR_PTR_ARRAY, &value);  // null array
  cu_free_value(QZ_SD_PTR, nullptr);
}

TEST(OwnedValues, BuildersHoldWhatTheyWereGiven) {
  EXPECT_EQ(OwnedValue::ofInt32(-4).value().val_int32, -4);
  EXPECT_EQ(OwnedValue::ofUint32(4u).value().val_uint32, 4u);
  EXPECT_EQ(OwnedValue::ofInt64(-5).value().val_int64, -5);
  EXPECT_EQ(OwnedValue::ofUint64(5).value().val_uint64, 5u);
  EXPECT_STREQ(OwnedValue::ofString("s").value().ptr_char, "s");

  OwnedValue binary = OwnedValue::ofBinary("a\0b", 3);
  ASSERT_EQ(binary.value().ptr_binary->length, 3u);
  // Compared with memcmp, since a string comparison would stop at the NUL in the middle.
  EXPECT_EQ(std::memcmp(binary.value().ptr_binary->data, "a\0b", 3), 0);

  qz_resource_handle_t h = kelmo_test::sampleHandle(3);
  EXPECT_TRUE(cu_handle_equal(OwnedValue::ofHandle(h).value().ptr_rsrc_handle, &h));

  OwnedValue strings = OwnedValue::ofStringArray({"p", "q"});
  EXPECT_EQ(strings.type(), QZ_CHAR_PTR_ARRAY);
  ASSERT_EQ(strings.value().ptr_array->element_count, 2u);
  EXPECT_STREQ(strings.value().ptr_array->elements[1].ptr_char, "q");

  OwnedValue numbers = OwnedValue::ofUint64Array({});
  EXPECT_EQ(numbers.type(), QZ_UINT64_ARRAY);
  EXPECT_EQ(numbers.value().ptr_array->element_count, 0u);

  // Moving hands over the pointer; the source is left empty.
  OwnedValue moved = std::move(strings);
  EXPECT_EQ(moved.type(), QZ_CHAR_PTR_ARRAY);
  EXPECT_EQ(strings.type(), QZ_NONE);
}

TEST(Handles, TextFormRoundTripsAndRefusesMalformedText) {
  qz_resource_handle_t h = kelmo_test::sampleHandle(0xABCDEF);
  char text[CU_HANDLE_TEXT_SIZE];
  cu_handle_to_text(&h, text);
  // Widths are fixed: 8 digits for the first two fields, 16 for the other three, making 78
  // characters plus the NUL. The argument of sampleHandle lands in the fourth field.
  EXPECT_STREQ(text,
               "0x00000001 0xC0FFEE01 0x0102030405060708 0x0000000000ABCDEF 0x00060A2418202240");
  qz_resource_handle_t parsed{};
  ASSERT_EQ(cu_handle_from_text(text, &parsed), 0);
  EXPECT_TRUE(cu_handle_equal(&parsed, &h));
  EXPECT_FALSE(cu_handle_is_null(&parsed));

  ASSERT_EQ(cu_handle_from_text("0x0 0x0 0x0 0x0 0x0", &parsed), 0);
  EXPECT_TRUE(cu_handle_is_null(&parsed));
  EXPECT_TRUE(cu_handle_is_null(nullptr));

  // Five fields parted by exactly one space, each with 0x and at least one digit, and none too
  // wide: nine digits overrun a 32-bit field, seventeen a 64-bit one.
  const char* malformed[] = {
      "",
      "0x1 0x2 0x3 0x4",
      "0x1 0x2 0x3 0x4 0x5 0x6",
      "0x1 0x2 0x3 0x4 0x5 ",
      "1 0x2 0x3 0x4 0x5",
      "0x 0x2 0x3 0x4 0x5",
      "0x1  0x2 0x3 0x4 0x5",
      "0x123456789 0x2 0x3 0x4 0x5",
      "0x1 0x2 0x3 0x4 0x5g",
      "0x1 0x2 0x3 0x4 0x12345678901234567",
  };
  for (const char* bad : malformed) EXPECT_EQ(cu_handle_from_text(bad, &parsed), 1) << bad;
}

}  // namespace
