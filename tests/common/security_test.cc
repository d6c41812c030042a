// Signed structured data: the marshalled form byte for byte, signing and
// checking through the security library, and key text.
#include "common/security.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KELMO_COMMON;

qz_sd_element_t element(qz_data_type_t type, qz_value_t value) {
  return qz_sd_element_t{type, value};
}
qz_sd_element_t i32(int32_t v) {
  qz_value_t value{};
  value.val_int32 = v;
  return element(QZ_INT32, value);
}
qz_sd_element_t u32(uint32_t v) {
  qz_value_t value{};
  value.val_uint32 = v;
  return element(QZ_UINT32, value);
}
qz_sd_element_t i64(int64_t v) {
  qz_value_t value{};
  value.val_int64 = v;
  return element(QZ_INT64, value);
}
qz_sd_element_t u64(uint64_t v) {
  qz_value_t value{};
  value.val_uint64 = v;
  return element(QZ_UINT64, value);
}
// Keeps the pointer without copying, so s has to outlive the element.
qz_sd_element_t str(const char* s) {
  qz_value_t value{};
  value.ptr_char = const_cast<char*>(s);
  return element(QZ_CHAR_PTR, value);
}

// A binary value the test owns.
struct Binary {
  explicit Binary(const std::string& bytes) : block(cu_new_binary(bytes.data(), bytes.size())) {}
  ~Binary() { free(block); }
  // The element borrows the block, so it must not be used after this Binary is gone.
  qz_sd_element_t sd() const {
    qz_value_t value{};
    value.ptr_binary = block;
    return element(QZ_BINARY_PTR, value);
  }
  qz_binary_t* block;
};

std::string marshalled(const std::vector<qz_sd_element_t>& elements, int* rc = nullptr) {
  sec_buffer_s out{0, nullptr};
  int code = marshalSD(elements.data(), static_cast<int32_t>(elements.size()), &out);
  if (rc) *rc = code;
  // Built from the length, not a terminator, because the marshalled form may hold zero bytes; the
  // copy is made before the buffer is freed.
  std::string bytes(static_cast<const char*>(out.value), out.length);
  free(out.value);
  return bytes;
}

TEST(MarshalSD, BuildsThePublishedExampleAndEachTypesText) {
  Binary binary(std::string("\x01\x02", 2));
  // 5 gives 35, ab gives 61 62, the binary goes in raw as 01 02, and -7 gives 2D 37: seven bytes
  // in all.
  EXPECT_EQ(marshalled({u64(5), str("ab"), binary.sd(), i32(-7)}),
            std::string("\x35\x61\x62\x01\x02\x2D\x37", 7));
  // The extreme values show that width and sign follow the element's type: 4294967295 would come
  // out as -1 if it were read as a signed 32-bit number.
  struct Case {
    qz_sd_element_t element;
    std::string text;
  } cases[] = {
      {i32(-1), "-1"},
      {i32(INT32_MIN), "-2147483648"},
      {u32(4294967295u), "4294967295"},
      {u64(0), "0"},
      {u64(UINT64_MAX), "18446744073709551615"},
      {i64(INT64_MIN), "-9223372036854775808"},
      {str("caf\xc3\xa9"), "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(marshalled({c.element}), c.text);
  // No separators: (ab, c) and (a, bc) give the same bytes.
  EXPECT_EQ(marshalled({str("ab"), str("c")}), marshalled({str("a"), str("bc")}));
}

TEST(MarshalSD, RefusesNullListsAndEmptyForms) {
  // The buffer starts with stale content, so a null value afterwards shows that marshalSD resets
  // it even when it refuses the list.
  sec_buffer_s out{7, &out};
  EXPECT_EQ(marshalSD(nullptr, 1, &out), 1);
  EXPECT_EQ(out.value, nullptr);
  qz_sd_element_t one = u32(1);
  EXPECT_EQ(marshalSD(&one, 0, &out), 1);
  Binary empty_binary("");
  qz_value_t handle{};
  qz_value_t floating{};
  floating.val_float64 = 1.5;
  int rc = 0;
  // None of the six elements contributes a byte, whether empty, null or of a type without a text
  // form here, and that gives 3, unlike the 1 for a missing list.
  marshalled(
      {str(""), empty_binary.sd(), element(QZ_FLOAT64, floating),
       element(QZ_RSRC_HANDLE_PTR, handle), element(QZ_CHAR_PTR_ARRAY, handle), str(nullptr)},
      &rc);
  EXPECT_EQ(rc, 3);
}

TEST(SignSD, SignsAndVerifiesAndRejectsTamperingAndOtherKeys) {
  std::string key_text = "cec-key-A", other_text = "cec-key-B";
  sec_buffer_s key{static_cast<uint32_t>(key_text.size()), key_text.data()};
  sec_buffer_s other{static_cast<uint32_t>(other_text.size()), other_text.data()};
  Binary public_key("PUBKEY");
  std::vector<qz_sd_element_t> request = {str("lpar1"), str("9117-MMA*10ABCDE"), public_key.sd(),
                                          str("node1")};
  sec_buffer_s signature{0, nullptr};
  ASSERT_EQ(signSD(request.data(), 4, &key, &signature), 0);
  EXPECT_EQ(verifySD(request.data(), 4, &key, &signature), 0);
  EXPECT_EQ(verifySD(request.data(), 4, &other, &signature), 5);

  std::vector<qz_sd_element_t> tampered = request;
  tampered[3] = str("node2");
  EXPECT_EQ(verifySD(tampered.data(), 4, &key, &signature), 5);
  // The same bytes split otherwise still verify: the form has no separators.
  std::vector<qz_sd_element_t> resplit = {str("lpar19117-MMA*10ABCDE"), public_key.sd(),
                                          str("node1")};
  // The first two texts are joined into one element here, so three elements marshal to the same
  // bytes that were signed from four.
  EXPECT_EQ(verifySD(resplit.data(), 3, &key, &signature), 0);

  sec_buffer_s none{0, nullptr};
  EXPECT_EQ(verifySD(request.data(), 4, &key, &none), 5);
  EXPECT_EQ(verifySD(request.data(), 4, &key, nullptr), 5);
  sec_release_buffer(&signature);

  // The marshalling codes show through: 1 for a null list becomes -1 and 3 for an empty form
  // becomes -3 in signSD, while verifySD returns 3 as it is.
  EXPECT_EQ(signSD(nullptr, 0, &key, &signature), -1);
  qz_sd_element_t empty = str("");
  EXPECT_EQ(signSD(&empty, 1, &key, &signature), -3);
  EXPECT_EQ(verifySD(&empty, 1, &key, &signature), 3);
}

TEST(SecBinary, CopiesIntoABinaryAndViewsItBack) {
  std::string bytes("\x00\x01\xff", 3);
  sec_buffer_s source{3, bytes.data()};
  qz_binary_t* binary = nullptr;
  ASSERT_EQ(sec2binary(&source, binary), 0);
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->length, 3u);
  EXPECT_EQ(std::memcmp(binary->data, bytes.data(), 3), 0);
  sec_buffer_s view{0, nullptr};
  binary2sec(binary, &view);
  EXPECT_EQ(view.length, 3u);
  // The view points into the binary and owns nothing, so the free below ends both.
  EXPECT_EQ(view.value, binary->data);
  free(binary);
}

TEST(SecBufferConvert, WritesLowerCaseHexAndReadsOnlyWholePairs) {
  SecBufferConvert convert;
  const unsigned char key[] = {0x0a, 0xff, 0x00, 0x7b};
  char* text = convert.convertKeyToASCII(key, 4);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "0aff007b");
  // The text comes from new[], eight digits and a terminator for four bytes; the zero byte appears
  // as 00 and does not end it.
  delete[] text;
  EXPECT_EQ(convert.convertKeyToASCII(key, 0), nullptr);
  EXPECT_EQ(convert.convertKeyToASCII(key, -1), nullptr);

  unsigned char* bytes = convert.convertASCIIToKey("0AfF");
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0x0a);
  EXPECT_EQ(bytes[1], 0xff);
  delete[] bytes;
  // abc has an odd length, 0g and zz11 hold characters that are no hex digits, and the last text
  // checks that a leading blank is not skipped the way strtol would.
  for (const char* bad : {"abc", "0g", "zz11", "", " 1"})
    EXPECT_EQ(convert.convertASCIIToKey(bad), nullptr) << bad;
}

}  // namespace
