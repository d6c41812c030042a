// The padded blocks of RSA signatures: PKCS#1 v1.5 block type 1 with its
// DigestInfo prefix, and ISO/IEC 9796:1991 with its shadow bytes. Signing
// builds them before the private operation, verification rebuilds them from
// the message and compares.
#include <cstring>

#include "cipher/rsa_internal.h"

const unsigned char Vrisk_RSA_PUB_EXP_3[3] = {0x02, 0x01, 0x03};
const unsigned char Vrisk_RSA_PUB_EXP_FERMAT4[5] = {0x02, 0x03, 0x01, 0x00, 0x01};

// pi(0..15) = E 3 5 8 9 4 2 F 0 D B 6 7 A C 1, each times 0x11.
const unsigned char PERM[16] = {0xee, 0x33, 0x55, 0x88, 0x99, 0x44, 0x22, 0xff,
                                0x00, 0xdd, 0xbb, 0x66, 0x77, 0xaa, 0xcc, 0x11};

namespace vrisk {
namespace {

unsigned char shadow(unsigned char byte) {
  return static_cast<unsigned char>((PERM[byte >> 4] & 0xf0) | (PERM[byte & 0xf] & 0x0f));
}

}  // namespace

void iso9796_block(unsigned char* block, int k, int bits, const unsigned char* message,
                   int length) {
  // From the end: message bytes (repeated from the message's end) at the
  // odd positions, their shadows at the even ones.
  for (int j = 0; k - 1 - 2 * j >= 0; ++j) {
    const unsigned char byte = message[length - 1 - (j % length)];
    block[k - 1 - 2 * j] = byte;
    if (k - 2 - 2 * j >= 0) block[k - 2 - 2 * j] = shadow(byte);
  }
  if (k - 2 * length >= 0) block[k - 2 * length] ^= 1;
  // Keep bits 0 to ks - 1 (ks = bits - 1) and set the top one of them.
  const int ks = bits - 1;
  const int top_byte = k - 1 - ks / 8;
  for (int i = 0; i < top_byte && i < k; ++i) block[i] = 0;
  if (top_byte >= 0 && top_byte < k) {
    block[top_byte] &= static_cast<unsigned char>((1u << (ks % 8)) - 1);
  }
  const int marker = ks - 1;
  if (marker >= 0) block[k - 1 - marker / 8] |= static_cast<unsigned char>(1u << (marker % 8));
  block[k - 1] = static_cast<unsigned char>(((message[length - 1] & 0x0f) << 4) | 6);
}

int pkcs1_signature_block(unsigned char* block, int k, const unsigned char* prefix,
                          int prefixLength, const unsigned char* data, int length,
                          int minimumFill) {
  const int fill = k - 3 - prefixLength - length;
  if (fill < minimumFill) return Vrisk_ERR_DATA_LENGTH;
  block[0] = 0;
  block[1] = 1;
  std::memset(block + 2, 0xff, static_cast<size_t>(fill));
  block[2 + fill] = 0;
  if (prefixLength > 0) std::memcpy(block + 3 + fill, prefix, static_cast<size_t>(prefixLength));
  move_bytes(block + 3 + fill + prefixLength, data, length);
  return 0;
}

int rsa_signature_input(int mode, const unsigned char* message, int length, unsigned char* scratch,
                        const unsigned char** input) {
  if ((mode & kHashFirst) == 0) {
    *input = message;
    return length;
  }
  const Vrisk_hashFunction hash = HASH_ALGS[mode & kHashIdMask];
  if (hash == nullptr) return Vrisk_ERR_UNSUPPORTED;
  *input = scratch;
  return hash(nullptr, message, length, scratch);
}

}  // namespace vrisk
