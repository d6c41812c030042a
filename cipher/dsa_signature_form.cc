// DSA signatures as 40 raw bytes or as a DER SEQUENCE of two INTEGERs, and
// the digest that signing and verification take.
#include "cipher/dsa_signature_form.h"

#include <cstring>

namespace vrisk {
namespace {

// Converts the pair r, s to signature bytes and back, and prepares the 20-byte digest that signing
// and verification share. Raw form is two fixed 20-byte halves; DER goes through integer_content
// when writing and read_integer when reading. The reader accepts only the minimal encoding that
// the writer produces, so a pair has a single DER form. Comparing r and s with q is left to the
// caller.
constexpr int kValueBytes = 20;
constexpr int kMaxIntegerBytes = kValueBytes + 1;

// The DER INTEGER content of a 160-bit value: minimal, with a zero byte in
// front when the top bit is set.
int integer_content(const bn_digit* value, unsigned char* content) {
  unsigned char bytes[kValueBytes];
  bn_writeData(bytes, kValueBytes, value, 5);
  // The last byte is never skipped, so zero becomes the single byte 00. The value 0x80 is written
  // as 00 80, length 2, while 0x7f stays one byte.
  int first = 0;
  while (first < kValueBytes - 1 && bytes[first] == 0) ++first;
  int length = 0;
  if ((bytes[first] & 0x80) != 0) content[length++] = 0;
  std::memcpy(content + length, bytes + first, static_cast<size_t>(kValueBytes - first));
  return length + kValueBytes - first;
}

bool read_integer(const unsigned char* element, int available, bn_digit* value, int* used) {
  if (available < 3 || element[0] != 0x02) return false;
  const int length = element[1];
  if (length < 1 || length > kMaxIntegerBytes || length + 2 > available) return false;
  const unsigned char* content = element + 2;
  if ((content[0] & 0x80) != 0) return false;                                   // negative
  if (length > 1 && content[0] == 0 && (content[1] & 0x80) == 0) return false;  // not minimal
  if (bn_readData(value, 5, content, length) < 0) return false;
  *used = length + 2;
  return true;
}

}  // namespace

int dsa_digest(int flags, const unsigned char* message, int length, unsigned char* digest) {
  switch (flags & 3) {
    case 1:
      if (length < 0 || (message == nullptr && length > 0)) return -1;
      Vrisk_sha(nullptr, message, length, digest);
      return 0;
    case 0:
      if (length != kValueBytes || message == nullptr) return -1;
      std::memcpy(digest, message, kValueBytes);
      return 0;
    default:
      return -1;
  }
}

int dsa_write_signature(bool der, const bn_digit* r, const bn_digit* s, unsigned char* out) {
  if (!der) {
    bn_writeData(out, kValueBytes, r, 5);
    bn_writeData(out + kValueBytes, kValueBytes, s, 5);
    return kDsaRawLength;
  }
  unsigned char r_content[kMaxIntegerBytes], s_content[kMaxIntegerBytes];
  const int r_length = integer_content(r, r_content);
  const int s_length = integer_content(s, s_content);
  int at = 0;
  out[at++] = 0x30;
  // The 4 counts the two INTEGER headers. The total is at most 21 + 21 + 4 = 46, below 128, so one
  // length byte is enough.
  out[at++] = static_cast<unsigned char>(r_length + s_length + 4);
  out[at++] = 0x02;
  out[at++] = static_cast<unsigned char>(r_length);
  std::memcpy(out + at, r_content, static_cast<size_t>(r_length));
  at += r_length;
  out[at++] = 0x02;
  out[at++] = static_cast<unsigned char>(s_length);
  std::memcpy(out + at, s_content, static_cast<size_t>(s_length));
  return at + s_length;
}

bool dsa_read_signature(bool der, const unsigned char* signature, int length, bn_digit* r,
                        bn_digit* s) {
  if (signature == nullptr) return false;
  if (!der) {
    if (length != kDsaRawLength) return false;
    bn_readData(r, 5, signature, kValueBytes);
    bn_readData(s, 5, signature + kValueBytes, kValueBytes);
    return true;
  }
  if (length < 8 || signature[0] != 0x30) return false;
  const int body = signature[1];
  if (body < 6 || body > 46 || length != body + 2) return false;
  int r_used = 0, s_used = 0;
  if (!read_integer(signature + 2, body, r, &r_used)) return false;
  // For r = 1, s = 2 the input is 30 06 02 01 01 02 01 02: r uses 3 of the 6 body bytes and s may
  // use the other 3. A sum short of the body length means trailing bytes.
  if (!read_integer(signature + 2 + r_used, body - r_used, s, &s_used)) return false;
  return r_used + s_used == body;
}

}  // namespace vrisk
