// DES and two- and three-key triple DES in EDE form: the key schedule and the
// block function over the combined S-box and permutation tables.
#include <array>
#include <cstring>

#include "cipher/byte_order.h"
#include "cipher/object_block.h"
#include "cipher/symmetric_bodies.h"
#include "cipher/vrisk.h"

namespace vrisk {
namespace {

// Permuted choices 1 and 2 as 0-based bit positions (bit 0 is the most
// significant bit of the first key byte).
constexpr uint8_t PC1[56] = {56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17,
                             9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35,
                             62, 54, 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21,
                             13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};
constexpr uint8_t PC2[48] = {13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
                             25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
                             50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};
// Cumulative left rotations of the two 28-bit key halves before each round.
constexpr uint8_t TOTROT[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// The eight S-boxes, row by row (row from the outer input bits, column from
// the inner four).
constexpr uint8_t kSboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// The permutation P after the S-boxes, 1-based source bit of each output bit.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// SP1 to SP8: S-box j's output for a 6-bit input, through P, in the round's
// representation of a half block (rotated left by one bit).
constexpr std::array<std::array<uint32_t, 64>, 8> make_sp_tables() {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int box = 0; box < 8; ++box) {
    for (int input = 0; input < 64; ++input) {
      int row = ((input >> 4) & 2) | (input & 1);
      int col = (input >> 1) & 0xF;
      uint32_t raw = uint32_t{kSboxes[box][16 * row + col]} << (28 - 4 * box);
      uint32_t permuted = 0;
      for (int bit = 0; bit < 32; ++bit)
        if (raw & (0x80000000u >> (kP[bit] - 1))) permuted |= 0x80000000u >> bit;
      sp[box][input] = (permuted << 1) | (permuted >> 31);
    }
  }
  return sp;
}

constexpr auto SP = make_sp_tables();

// 16 round keys of one 8-byte key, each as the two words of 6-bit groups.
void des_schedule(const unsigned char* key, uint32_t (*roundKeys)[2]) {
  uint8_t pc1[56];
  for (int i = 0; i < 56; ++i) pc1[i] = (key[PC1[i] >> 3] >> (7 - (PC1[i] & 7))) & 1;
  for (int round = 0; round < 16; ++round) {
    uint8_t halves[56];
    for (int i = 0; i < 28; ++i) {
      halves[i] = pc1[(i + TOTROT[round]) % 28];
      halves[28 + i] = pc1[28 + (i + TOTROT[round]) % 28];
    }
    uint8_t groups[8] = {};
    for (int i = 0; i < 48; ++i)
      groups[i / 6] = static_cast<uint8_t>(groups[i / 6] << 1 | halves[PC2[i]]);
    roundKeys[round][0] = (uint32_t{groups[0]} << 24) | (uint32_t{groups[2]} << 16) |
                          (uint32_t{groups[4]} << 8) | groups[6];
    roundKeys[round][1] = (uint32_t{groups[1]} << 24) | (uint32_t{groups[3]} << 16) |
                          (uint32_t{groups[5]} << 8) | groups[7];
    secure_zero(halves, sizeof halves);
  }
  secure_zero(pc1, sizeof pc1);
}

inline uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline uint32_t feistel(uint32_t right, const uint32_t* key) {
  uint32_t work = rotr(right, 4) ^ key[0];
  uint32_t f = SP[6][work & 0x3F] | SP[4][(work >> 8) & 0x3F] | SP[2][(work >> 16) & 0x3F] |
               SP[0][(work >> 24) & 0x3F];
  work = right ^ key[1];
  return f | SP[7][work & 0x3F] | SP[5][(work >> 8) & 0x3F] | SP[3][(work >> 16) & 0x3F] |
         SP[1][(work >> 24) & 0x3F];
}

// Exchanges the bits of a selected by mask after shifting with those of b.
inline void swap_bits(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
  uint32_t work = ((a >> shift) ^ b) & mask;
  b ^= work;
  a ^= work << shift;
}

inline void initial_permutation(uint32_t& left, uint32_t& right) {
  swap_bits(left, right, 4, 0x0F0F0F0F);
  swap_bits(left, right, 16, 0x0000FFFF);
  swap_bits(right, left, 2, 0x33333333);
  swap_bits(right, left, 8, 0x00FF00FF);
  right = rotr(right, 31);
  uint32_t work = (left ^ right) & 0xAAAAAAAA;
  left ^= work;
  right ^= work;
  left = rotr(left, 31);
}

// The inverse of the initial permutation, undoing its steps in reverse order.
inline void final_permutation(uint32_t& left, uint32_t& right) {
  left = rotr(left, 1);
  uint32_t work = (left ^ right) & 0xAAAAAAAA;
  left ^= work;
  right ^= work;
  right = rotr(right, 1);
  swap_bits(right, left, 8, 0x00FF00FF);
  swap_bits(right, left, 2, 0x33333333);
  swap_bits(left, right, 16, 0x0000FFFF);
  swap_bits(left, right, 4, 0x0F0F0F0F);
}

// One DES pass over the two halves (left, right) in the permuted domain.
inline void des_pass(uint32_t& left, uint32_t& right, const uint32_t (*keys)[2], bool decrypt) {
  if (!decrypt) {
    for (int r = 0; r < 16; r += 2) {
      left ^= feistel(right, keys[r]);
      right ^= feistel(left, keys[r + 1]);
    }
  } else {
    for (int r = 15; r > 0; r -= 2) {
      left ^= feistel(right, keys[r]);
      right ^= feistel(left, keys[r - 1]);
    }
  }
  // The halves swap after the last round.
  uint32_t t = left;
  left = right;
  right = t;
}

}  // namespace
}  // namespace vrisk

using vrisk::DesKeyBody;

int Vrisk_desKey(void** handle, void* context, int, const unsigned char* key, int keyLength) {
  if ((keyLength != 8 && keyLength != 16 && keyLength != 24) || key == nullptr)
    return Vrisk_ERR_UNSUPPORTED;
  auto* body = static_cast<DesKeyBody*>(
      Vrisk_new(handle, context, Vrisk_T_DES_KEY, static_cast<int>(sizeof(DesKeyBody))));
  if (body == nullptr) return Vrisk_ERR_NO_MEMORY;
  std::memset(body, 0, sizeof *body);
  body->keyCount = keyLength / 8;
  for (int k = 0; k < body->keyCount; ++k) vrisk::des_schedule(key + 8 * k, body->roundKeys[k]);
  return 0;
}

int Vrisk_des(void* key, int decrypt, unsigned char* iv, const unsigned char* in,
              unsigned char* out, int length) {
  auto* body = vrisk::body_if<DesKeyBody>(key, Vrisk_T_DES_KEY);
  if (body == nullptr || body->keyCount < 1 || body->keyCount > 3) return Vrisk_ERR_UNSUPPORTED;
  if (length < 0 || length % 8 != 0) return Vrisk_ERR_UNSUPPORTED;
  const int k = body->keyCount;
  const bool backwards = decrypt != 0;
  // Key passes: one, or three alternating in direction, K1 K2 K3 forwards and
  // K3 K2 K1 backwards with indexes modulo the key count.
  const int passes = k == 1 ? 1 : 3;
  const uint32_t(*passKeys[3])[2];
  bool passDecrypt[3];
  for (int p = 0; p < passes; ++p) {
    passKeys[p] = body->roundKeys[(backwards ? 2 - p : p) % k];
    passDecrypt[p] = backwards != (p == 1);
  }
  uint32_t chainLeft = 0, chainRight = 0;
  if (iv != nullptr) {
    chainLeft = vrisk::byte_order::load_be32(iv);
    chainRight = vrisk::byte_order::load_be32(iv + 4);
  }
  for (int offset = 0; offset < length; offset += 8) {
    const uint32_t inLeft = vrisk::byte_order::load_be32(in + offset);
    const uint32_t inRight = vrisk::byte_order::load_be32(in + offset + 4);
    uint32_t left = inLeft, right = inRight;
    if (iv != nullptr && !backwards) {
      left ^= chainLeft;
      right ^= chainRight;
    }
    vrisk::initial_permutation(left, right);
    for (int p = 0; p < passes; ++p) vrisk::des_pass(left, right, passKeys[p], passDecrypt[p]);
    vrisk::final_permutation(left, right);
    if (iv != nullptr) {
      if (backwards) {
        left ^= chainLeft;
        right ^= chainRight;
        chainLeft = inLeft;
        chainRight = inRight;
      } else {
        chainLeft = left;
        chainRight = right;
      }
    }
    if (out != nullptr) {
      vrisk::byte_order::store_be32(out + offset, left);
      vrisk::byte_order::store_be32(out + offset + 4, right);
    }
  }
  if (iv != nullptr) {
    vrisk::byte_order::store_be32(iv, chainLeft);
    vrisk::byte_order::store_be32(iv + 4, chainRight);
  }
  return 8;
}
