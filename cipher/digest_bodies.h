// Bodies of the digest and HMAC state objects, and the shared machinery of
// the one-shot digest contract that every algorithm goes through.
#ifndef KELMO_CIPHER_DIGEST_BODIES_H
#define KELMO_CIPHER_DIGEST_BODIES_H

#include <cstddef>
#include <cstdint>

#include "byte_order.h"
#include "cipher/vrisk.h"

namespace vrisk {

// Chaining words in host order, then the absorbed byte count, low word first.
struct Md5Body {
  uint32_t h[4];
  uint32_t count[2];
};
struct Sha1Body {
  uint32_t h[5];
  uint32_t count[2];
};
struct Sha256Body {
  uint32_t h[8];
  uint32_t count[2];
};
struct Sha512Body {  // SHA-384 and SHA-512
  uint64_t h[8];
  uint32_t count[2];
};
static_assert(sizeof(Md5Body) == 24 && sizeof(Sha1Body) == 28 && sizeof(Sha256Body) == 40 &&
              sizeof(Sha512Body) == 72);

// MD5 and SHA-1 pair (type 33): two owned inner states.
struct Md5ShaBody {
  void* md5;
  void* sha1;
};

// HMAC state (types 39 to 44): two owned states and the one-shot function.
struct HmacBody {
  void* inner;
  void* outer;
  Vrisk_hashFunction hash;
};

// Compression functions over whole blocks, straight from the caller's data.
// SHA-1 and SHA-256 take the processor's SHA extensions when it has them,
// SHA-384 and SHA-512 its vector schedule and BMI2 rotations.
void md5_blocks(void* h, const unsigned char* data, size_t blocks);
void sha1_blocks(void* h, const unsigned char* data, size_t blocks);
void sha256_blocks(void* h, const unsigned char* data, size_t blocks);
void sha512_blocks(void* h, const unsigned char* data, size_t blocks);

// The two forms behind sha1_blocks and sha256_blocks. The SHA-extension
// forms may only run when cpu_has_sha_extensions() says so; it asks the CPU
// once.
bool cpu_has_sha_extensions();
void sha1_blocks_portable(void* h, const unsigned char* data, size_t blocks);
void sha1_blocks_x86(void* h, const unsigned char* data, size_t blocks);
void sha256_blocks_portable(void* h, const unsigned char* data, size_t blocks);
void sha256_blocks_x86(void* h, const unsigned char* data, size_t blocks, const uint32_t* k);

// The forms behind sha512_blocks: the vector kernels (x86-64 only) may run
// only when the processor has their instruction sets (cpu_features.h).
// The 80 round constants of FIPS 180-2 that the kernels take.
extern const uint64_t SHA512_K[80];
void sha512_blocks_portable(void* h, const unsigned char* data, size_t blocks);
void sha512_blocks_avx2(void* h, const unsigned char* data, size_t blocks, const uint64_t* k);
void sha512_blocks_avx512(void* h, const unsigned char* data, size_t blocks, const uint64_t* k);

// What the one-shot contract needs to know of one algorithm.
struct DigestAlgorithm {
  int type;
  int altType;  // a second accepted state type, or the same as type
  int blockSize;
  int digestSize;
  int wordBytes;    // 4 or 8
  int stateWords;   // chaining words kept in the state
  int lengthBytes;  // size of the bit-length field in the last block
  bool bigEndian;
  const void* initial;  // stateWords chaining words
  void (*blocks)(void* h, const unsigned char* data, size_t blocks);
};

// The one-shot contract: (state or null, data, length, output or null).
int digest_one_shot(const DigestAlgorithm& algorithm, void* state, const unsigned char* data,
                    int length, unsigned char* out);
// Makes or resets *handle as a state of the algorithm; the digest size or
// Vrisk_ERR_NO_MEMORY.
int digest_init(const DigestAlgorithm& algorithm, void** handle, void* context);

// SHA-384 and SHA-512 share one routine that emits digestBytes (48 or 64).
int sha512(void* state, const unsigned char* data, int length, unsigned char* out, int digestBytes);

inline uint32_t rotl32(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}
inline uint32_t rotr32(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}
inline uint64_t rotr64(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}
using byte_order::load_be32;
using byte_order::load_be64;
using byte_order::load_le32;

}  // namespace vrisk

#endif
