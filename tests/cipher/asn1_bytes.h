// Test helpers for the ASN.1 codec: byte strings written as hex text.
#ifndef KELMO_TESTS_CIPHER_ASN1_BYTES_H
#define KELMO_TESTS_CIPHER_ASN1_BYTES_H

#include <string>
#include <vector>

#include "cipher/vrisk.h"

namespace kelmo_test {

using Der = std::vector<unsigned char>;

// "30 06 02 01 05" (blanks optional) to bytes.
inline Der der(const std::string& hex) {
  Der bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (i) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

inline std::string hex(const Der& bytes) {
  return hex(bytes.data(), bytes.size());
}

// The RFC 2253 text of a DER Name, or "error N".
inline std::string x500_text(const unsigned char* name) {
  const int size = Vrisk_x500name_utf8(name, nullptr, 0);
  if (size < 0) return "error " + std::to_string(size);
  std::string text(static_cast<size_t>(size), '\0');
  if (Vrisk_x500name_utf8(name, text.data(), size) != size) return "error on writing";
  text.pop_back();
  return text;
}

}  // namespace kelmo_test

#endif
