// Base64 with the RFC 4648 alphabet: encoding without line breaks, and a
// decoder that skips every character outside the alphabet.
#include <cstring>

#include "cipher/text_internal.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of the characters "+" (43) to "z" (122); 255 outside the
// alphabet.
constexpr int kInverseFirst = '+';
constexpr int kInverseSize = 80;
constexpr auto kInverse = [] {
  struct Table {
    unsigned char value[kInverseSize];
  } table{};
  for (int i = 0; i < kInverseSize; ++i) table.value[i] = 255;
  for (int i = 0; i < 64; ++i)
    table.value[kAlphabet[i] - kInverseFirst] = static_cast<unsigned char>(i);
  return table;
}();

int sextet(unsigned char c) {
  const int index = c - kInverseFirst;
  if (index < 0 || index >= kInverseSize) return -1;
  const int value = kInverse.value[index];
  return value == 255 ? -1 : value;
}

int text_length(const char* text, int length) {
  return length < 0 ? static_cast<int>(std::strlen(text)) : length;
}

}  // namespace

int Vrisk_encodeBase64(const unsigned char* bytes, int length, char* text) {
  if (length < 0 || length > (0x7FFFFFFF / 4) * 3) return Vrisk_ERR_BAD_LENGTH;
  const int size = 4 * ((length + 2) / 3);
  if (text == nullptr) return size;
  int out = 0;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text[out++] = kAlphabet[group >> 18];
    text[out++] = kAlphabet[(group >> 12) & 63];
    text[out++] = kAlphabet[(group >> 6) & 63];
    text[out++] = kAlphabet[group & 63];
  }
  if (i < length) {
    const uint32_t group = (bytes[i] << 16) | (i + 1 < length ? bytes[i + 1] << 8 : 0);
    text[out++] = kAlphabet[group >> 18];
    text[out++] = kAlphabet[(group >> 12) & 63];
    text[out++] = i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=';
    text[out++] = '=';
  }
  return out;
}

int base64_decode_into(const char* text, int length, unsigned char* bytes, int capacity) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  uint32_t bits = 0;
  int pending = 0;
  int out = 0;
  for (int i = 0; i < length; ++i) {
    const int value = sextet(in[i]);
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      if (bytes != nullptr && out < capacity)
        bytes[out] = static_cast<unsigned char>(bits >> pending);
      ++out;
    }
  }
  return out;
}

int Vrisk_decodeBase64(const char* text, int length, unsigned char* bytes, int capacity) {
  if (text == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  length = text_length(text, length);
  if (bytes != nullptr) return base64_decode_into(text, length, bytes, capacity);
  // The customary estimate from the text length and its padding. Characters
  // outside the alphabet can make it too small (three letters without
  // padding, "=" inside the text), so it never answers below what the
  // decoder would really write.
  int estimate = 0;
  if (length >= 4) {
    estimate = 3 * ((length + 3) / 4);
    if (text[length - 2] == '=') {
      estimate -= 2;
    } else if (text[length - 1] == '=') {
      estimate -= 1;
    }
  }
  const int exact = base64_decode_into(text, length, nullptr, 0);
  return exact > estimate ? exact : estimate;
}
