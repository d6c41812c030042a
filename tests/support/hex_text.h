// Test helper: bytes as lower-case hex text and back ("0x" prefix allowed).
#ifndef KELMO_TESTS_SUPPORT_HEX_TEXT_H
#define KELMO_TESTS_SUPPORT_HEX_TEXT_H

#include <string>

namespace kelmo_test {

inline std::string hexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0xf];
  }
  return text;
}

inline std::string bytesOfHex(const std::string& hex) {
  std::string digits = hex.rfind("0x", 0) == 0 ? hex.substr(2) : hex;
  std::string bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace kelmo_test

#endif
