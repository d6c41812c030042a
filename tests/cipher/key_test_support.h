// Test helper for the asymmetric-key tests: hex text, a software context,
// and keys imported from DER.
#ifndef KELMO_TESTS_CIPHER_KEY_TEST_SUPPORT_H
#define KELMO_TESTS_CIPHER_KEY_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipher/asn1_bytes.h"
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

}  // namespace kelmo_test

#endif
