// Shared pieces of the X.500 name writers.
#ifndef KELMO_CIPHER_X500_NAME_TEXT_H
#define KELMO_CIPHER_X500_NAME_TEXT_H

#include "cipher/text_internal.h"

// Element tags of the string types a name value may carry.
inline constexpr int asn1_TAG_UTF8STRING = 0x0C;
inline constexpr int asn1_TAG_UNIVERSALSTRING = 0x1C;
inline constexpr int asn1_TAG_BMPSTRING = 0x1E;

// Steps through the characters of a string value: UTF8String content as
// UTF-8 (a sequence cut by the end is taken byte by byte), BMPString as
// big-endian 16-bit units with surrogate pairs joined, UniversalString as
// big-endian 32-bit units (a trailing partial unit is dropped), every other
// type one character per byte (U+0000-U+00FF). A lone surrogate, or a value
// above U+10FFFF, comes out as U+FFFD. Never reads past the content.
class name_value_chars {
 public:
  name_value_chars(int tag, const unsigned char* content, int length)
      : tag_(tag), content_(content), end_(length & ~(unit_size(tag) - 1)) {}
  bool done() const { return next_ >= end_; }
  // The next code point; done() then tells whether it was the last one.
  uint32_t next();

 private:
  static int unit_size(int tag) {
    return tag == asn1_TAG_BMPSTRING ? 2 : tag == asn1_TAG_UNIVERSALSTRING ? 4 : 1;
  }
  uint32_t next_bmp();
  uint32_t next_utf8();

  int tag_;
  const unsigned char* content_;
  int end_;
  int next_ = 0;
};

// The RFC 2253 text of the DER Name within length bytes, appended to out
// (no NUL). Returns 0 or the scan error code.
int x500name_text(const unsigned char* name, int length, text_cursor* out);

// Vrisk_x500name_component_utf8 over a Name within length bytes.
int x500name_component(const unsigned char* name, int length, const char* type, int n, char* buffer,
                       int capacity);

#endif
