// Typed keys of the security library: the marshalled form read back, the
// key file written whole at 0600, and the forms and paths it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "quelt/cu/error.h"
#include "quelt/sec/qzseclib_msg.h"
#include "quelt/sec/sec.h"
#include "support/temp_root.h"

namespace {

// The path as the library is given it; the file itself lies under the temporary root, at
// root.at(kKeyFile).
constexpr const char* kKeyFile = "/etc/opt/kelmo/system_config/.mardokey";

// Puts the highest byte first whatever the machine's own order: 0x12345 gives the bytes 00 01 23
// 45.
std::string bigEndian32(uint32_t value) {
  std::string out;
  // The cast keeps the low eight bits of each shifted value. The counter must be signed, since the
  // loop ends when it drops to -8.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

// Builds a header of twelve bytes, then the value. The length is a separate argument so that a
// test can make it disagree with the value.
std::string form(uint32_t type, int32_t version, uint32_t length, const std::string& value) {
  return bigEndian32(type) + bigEndian32(static_cast<uint32_t>(version)) + bigEndian32(length) +
         value;
}

// Borrows the string's memory, so the string must outlive the descriptor.
sec_buffer_desc view(const std::string& s) {
  return sec_buffer_desc{static_cast<uint32_t>(s.size()), const_cast<char*>(s.data())};
}

// Fetches the last error and hands it to the owner, which frees it on return, after the number has
// been read. Gives -1 when there is no error.
int lastMessageNumber() {
  cu_error_t* last = nullptr;
  cu_get_error_1(&last);
  quelt_cu::ErrorPtr owner(last);
  return last ? cu_error_msg_num(last) : -1;
}

TEST(SecTypedKey, WrittenWholeAt0600AndReadBackFromTheFile) {
  kelmo_test::TempRoot root;
  const std::string value(16, '\x5a');
  // Type, version and length differ from one another, so header fields read in the wrong order
  // would show.
  const std::string marshalled = form(SEC_KEY_TYPE_AES_128, 3, 16, value);
  sec_buffer_desc in = view(marshalled);
  sec_key_desc key{};
  ASSERT_EQ(sec_unmarshal_typed_key(&in, &key), SEC_E_OK);
  EXPECT_EQ(key.type, SEC_KEY_TYPE_AES_128);
  EXPECT_EQ(key.version, 3);
  ASSERT_EQ(key.length, 16);
  EXPECT_EQ(std::string(static_cast<char*>(key.value), 16), value);

  // A file is already there, so the write has to replace it; none of the older text may remain in
  // the comparison below.
  root.write(kKeyFile, "an older key file");
  ASSERT_EQ(sec_write_typed_key(kKeyFile, &key), SEC_E_OK);
  // The file holds the same marshalled bytes that were read in, header included.
  EXPECT_EQ(root.read(kKeyFile), marshalled);
  struct stat info {};
  ASSERT_EQ(::stat(root.at(kKeyFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the key file is left in its directory.
  size_t entries = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(root.at("/etc/opt/kelmo/system_config"))) {
    (void)entry;
    ++entries;
  }
  // A second entry would be a working file that the write left behind.
  EXPECT_EQ(entries, 1u);

  // The value's memory came from sec_unmarshal_typed_key, so the key goes back through its own
  // release call.
  sec_release_typed_key(&key);
  EXPECT_EQ(key.value, nullptr);
  EXPECT_EQ(key.length, 0);
  EXPECT_EQ(key.type, 0u);
}

TEST(SecTypedKey, RefusesFormsThatDoNotHoldOneWholeKey) {
  // The value is 32 bytes long, so stated lengths of 31 and 33 miss it by one on either side. In
  // the same way the first case, with 11 bytes, is one short of the header.
  const std::string aes(32, '\x01');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"shorter than its header", std::string(11, '\0')},
      {"value longer than its length", form(SEC_KEY_TYPE_AES_256, 0, 31, aes)},
      {"value shorter than its length", form(SEC_KEY_TYPE_AES_256, 0, 33, aes)},
      {"unknown type", form(0x12345u, 0, 32, aes)},
      {"symmetric key of the wrong length", form(SEC_KEY_TYPE_DES, 0, 32, aes)},
      {"empty value", form(SEC_KEY_TYPE_RSA_1024, 0, 0, "")},
      {"longer than any key", form(SEC_KEY_TYPE_RSA_1024, 0, 4097, std::string(4097, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sec_buffer_desc in = view(c.bytes);
    // Filled with sevens so that the zeros checked below must have been written by the refused
    // call.
    sec_key_desc key{7, 7, 7, nullptr, nullptr};
    EXPECT_EQ(sec_unmarshal_typed_key(&in, &key), SEC_E_ARGUMENT);
    EXPECT_EQ(lastMessageNumber(), QZSECLIB_MSG_BAD_KEY_TYPE);
    EXPECT_EQ(key.type, 0u);
    EXPECT_EQ(key.length, 0);
    EXPECT_EQ(key.value, nullptr);
  }
  sec_key_desc key{};
  EXPECT_EQ(sec_unmarshal_typed_key(nullptr, &key), SEC_E_ARGUMENT);
  // A null argument has its own message number, apart from the one for a malformed key.
  EXPECT_EQ(lastMessageNumber(), QZSECLIB_MSG_BAD_PARAMETER);
}

TEST(SecTypedKey, AKeyFileThatCannotBeWrittenIsReportedAndNothingIsLeft) {
  kelmo_test::TempRoot root;
  std::string value(24, '\x33');
  sec_key_desc key{SEC_KEY_TYPE_3DES, 0, 24, value.data(), nullptr};
  EXPECT_EQ(sec_write_typed_key("relative/.mardokey", &key), SEC_E_ARGUMENT);
  // The buffer holds 24 bytes but the length says 16, which does not fit the key type, so the
  // write must refuse it before making a file.
  sec_key_desc wrong{SEC_KEY_TYPE_3DES, 0, 16, value.data(), nullptr};
  EXPECT_EQ(sec_write_typed_key(kKeyFile, &wrong), SEC_E_ARGUMENT);
  EXPECT_FALSE(std::filesystem::exists(root.at(kKeyFile)));

  // Its directory's place is taken by a plain file.
  root.write("/etc/opt/kelmo/system_config", "not a directory");
  // The arguments are good this time, so the status must be the storage one.
  EXPECT_EQ(sec_write_typed_key(kKeyFile, &key), SEC_E_STORAGE);
  cu_error_t* last = nullptr;
  cu_get_error_1(&last);
  // Holds the error to the end of the test, because the checks below still read it through last.
  quelt_cu::ErrorPtr owner(last);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(cu_error_msg_num(last), QZSECLIB_MSG_KEY_FILE);
  const std::string text = quelt_cu::errorMessage(last);
  // The message names the path as the caller gave it.
  EXPECT_NE(text.find(kKeyFile), std::string::npos) << text;
  // The bytes of the key must not appear in the error text.
  EXPECT_EQ(text.find(value), std::string::npos);
}

}  // namespace
