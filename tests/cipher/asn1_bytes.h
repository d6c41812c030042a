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

// An element of the tag around the content (short form, or two length
// bytes).
inline Der element(int tag, const Der& content) {
  Der out{static_cast<unsigned char>(tag)};
  if (content.size() < 128) {
    out.push_back(static_cast<unsigned char>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(content.size() >> 8));
    out.push_back(static_cast<unsigned char>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A Name from (type OID content hex, value tag, value bytes) triples, one RDN
// each unless joined with the previous one.
struct Attribute {
  const char* oid;
  int tag;
  std::string value;
  bool same_rdn = false;
};

inline Der name_of(const std::vector<Attribute>& attributes) {
  std::vector<Der> rdns;
  for (const Attribute& a : attributes) {
    Der atv = element(0x06, der(a.oid));
    const Der value = element(a.tag, Der(a.value.begin(), a.value.end()));
    atv.insert(atv.end(), value.begin(), value.end());
    atv = element(0x30, atv);
    if (a.same_rdn && !rdns.empty()) {
      rdns.back().insert(rdns.back().end(), atv.begin(), atv.end());
    } else {
      rdns.push_back(atv);
    }
  }
  Der content;
  for (const Der& rdn : rdns) {
    const Der set = element(0x31, rdn);
    content.insert(content.end(), set.begin(), set.end());
  }
  return element(0x30, content);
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
