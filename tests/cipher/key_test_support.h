// Test helper for the asymmetric-key tests: hex text, a software context,
// and keys imported from DER.
#ifndef KELMO_TESTS_CIPHER_KEY_TEST_SUPPORT_H
#define KELMO_TESTS_CIPHER_KEY_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipher/asn1_bytes.h"
#include "cipher/reference_tools.h"
#include "cipher/vrisk.h"

namespace kelmo_test {

using Bytes = std::vector<unsigned char>;

inline Bytes from_hex(const std::string& hex) {
  return der(hex);
}

inline std::string to_hex(const unsigned char* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}
inline std::string to_hex(const Bytes& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

inline Bytes from_string(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A handle that is disposed of at the end of the scope.
struct Handle {
  void* object = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Vrisk_dispose(&object); }
  void** address() { return &object; }
  operator void*() const { return object; }
};

// The seeded default context, made once per test.
struct SoftwareContext : Handle {
  SoftwareContext() { EXPECT_EQ(Vrisk_getDefaultContext(address()), 0); }
};

// Bytes of a file written by a reference tool.
inline Bytes file_bytes(const ReferenceTools& tools, const std::string& name) {
  const std::string text = tools.read(name);
  return Bytes(text.begin(), text.end());
}
inline void write_bytes(const ReferenceTools& tools, const std::string& name, const Bytes& bytes) {
  tools.write(name, std::string(bytes.begin(), bytes.end()));
}

// Imports DER into a handle; the result code.
inline int import_der(Handle& key, void* context, int format, const Bytes& der) {
  return Vrisk_importKey(key.address(), context, format, der.data(), static_cast<int>(der.size()));
}

// An exported encoding (measured first).
inline Bytes export_der(void* key, int format) {
  const int needed = -Vrisk_exportKey(key, format, nullptr, 0);
  Bytes out(needed > 0 ? static_cast<size_t>(needed) : 0);
  const int written = Vrisk_exportKey(key, format, out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(written, needed) << "format " << format;
  return out;
}

// The items of a decoded key as hex, for arithmetic in Python.
inline std::vector<std::string> decoded_hex(const Bytes& der, int expectedCode) {
  Vrisk_item_t items[9] = {};
  EXPECT_EQ(Vrisk_key_decodeMaterial(der.data(), static_cast<int>(der.size()), items),
            expectedCode);
  std::vector<std::string> hex;
  for (const Vrisk_item_t& item : items) {
    hex.push_back(item.data != nullptr && item.len > 0
                      ? to_hex(item.data, static_cast<size_t>(item.len))
                      : "00");
  }
  return hex;
}

}  // namespace kelmo_test

#endif
