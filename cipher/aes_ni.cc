// The 16-byte-block Rijndael core on the processor's AES instructions. The
// functions carry their own target attribute so that the library builds
// without extra compiler flags; the caller runs them only after checking the
// processor (aes_cpu_has_instructions).
#include "cipher/aes_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace vrisk {
namespace {

#define VRISK_AES_TARGET __attribute__((target("aes,ssse3")))

constexpr int kMaxRounds = 14;

// Encryption round keys: the schedule's big-endian words as bytes in order.
VRISK_AES_TARGET inline void load_encrypt_keys(const uint32_t* schedule, int rounds,
                                               __m128i* keys) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (int r = 0; r <= rounds; ++r)
    keys[r] =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 4 * r)), swap);
}

// Decryption round keys: the reversed schedule keeps each round key's words
// last to first, so every 16 bytes are reversed whole.
VRISK_AES_TARGET inline void load_decrypt_keys(const uint32_t* schedule, int rounds,
                                               __m128i* keys) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int r = 0; r <= rounds; ++r)
    keys[r] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 4 * r)),
                               reverse);
}

VRISK_AES_TARGET inline __m128i encrypt_one(__m128i block, const __m128i* keys, int rounds) {
  block = _mm_xor_si128(block, keys[0]);
  for (int r = 1; r < rounds; ++r) block = _mm_aesenc_si128(block, keys[r]);
  return _mm_aesenclast_si128(block, keys[rounds]);
}

VRISK_AES_TARGET inline __m128i decrypt_one(__m128i block, const __m128i* keys, int rounds) {
  block = _mm_xor_si128(block, keys[0]);
  for (int r = 1; r < rounds; ++r) block = _mm_aesdec_si128(block, keys[r]);
  return _mm_aesdeclast_si128(block, keys[rounds]);
}

// Eight independent blocks at once keep the AES unit's pipeline full.
constexpr size_t kLanes = 8;

template <bool Decrypt>
VRISK_AES_TARGET inline void run_lanes(__m128i* b, const __m128i* keys, int rounds) {
  for (size_t i = 0; i < kLanes; ++i) b[i] = _mm_xor_si128(b[i], keys[0]);
  for (int r = 1; r < rounds; ++r)
    for (size_t i = 0; i < kLanes; ++i)
      b[i] = Decrypt ? _mm_aesdec_si128(b[i], keys[r]) : _mm_aesenc_si128(b[i], keys[r]);
  for (size_t i = 0; i < kLanes; ++i)
    b[i] = Decrypt ? _mm_aesdeclast_si128(b[i], keys[rounds])
                   : _mm_aesenclast_si128(b[i], keys[rounds]);
}

VRISK_AES_TARGET inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

VRISK_AES_TARGET inline void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// ECB: groups of eight blocks, then one at a time. A group is read whole
// before it is written, so the output may be the input.
template <bool Decrypt>
VRISK_AES_TARGET void ecb_blocks(const __m128i* keys, int rounds, const uint8_t* in, size_t blocks,
                                 uint8_t* out) {
  size_t i = 0;
  for (; i + kLanes <= blocks; i += kLanes) {
    __m128i b[kLanes];
    for (size_t j = 0; j < kLanes; ++j) b[j] = load(in + 16 * (i + j));
    run_lanes<Decrypt>(b, keys, rounds);
    for (size_t j = 0; j < kLanes; ++j) store(out + 16 * (i + j), b[j]);
  }
  for (; i < blocks; ++i) {
    __m128i block = load(in + 16 * i);
    store(out + 16 * i,
          Decrypt ? decrypt_one(block, keys, rounds) : encrypt_one(block, keys, rounds));
  }
}

VRISK_AES_TARGET void wipe(__m128i* keys, int count) {
  volatile __m128i* target = keys;
  for (int i = 0; i < count; ++i) target[i] = _mm_setzero_si128();
}

}  // namespace

VRISK_AES_TARGET void aes128_hw_encrypt(const uint32_t* schedule, int rounds, uint8_t* iv,
                                        const uint8_t* in, size_t blocks, uint8_t* out) {
  __m128i keys[kMaxRounds + 1];
  load_encrypt_keys(schedule, rounds, keys);
  if (iv != nullptr) {
    // Each block depends on the one before: no parallelism in CBC encryption.
    __m128i chain = load(iv);
    for (size_t i = 0; i < blocks; ++i) {
      chain = encrypt_one(_mm_xor_si128(load(in + 16 * i), chain), keys, rounds);
      if (out != nullptr) store(out + 16 * i, chain);
    }
    store(iv, chain);
  } else if (out != nullptr) {
    ecb_blocks<false>(keys, rounds, in, blocks, out);
  }
  wipe(keys, rounds + 1);
}

VRISK_AES_TARGET void aes128_hw_decrypt(const uint32_t* schedule, int rounds, uint8_t* iv,
                                        const uint8_t* in, size_t blocks, uint8_t* out) {
  __m128i keys[kMaxRounds + 1];
  load_decrypt_keys(schedule, rounds, keys);
  if (iv == nullptr) {
    if (out != nullptr) ecb_blocks<true>(keys, rounds, in, blocks, out);
  } else if (out == nullptr) {
    // Only the chaining value changes: it ends as the last ciphertext block.
    if (blocks > 0) store(iv, load(in + 16 * (blocks - 1)));
  } else {
    __m128i chain = load(iv);
    size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
      // Every ciphertext block is read before any output of the group is
      // written, so the output may be the input.
      __m128i c[kLanes], b[kLanes];
      for (size_t j = 0; j < kLanes; ++j) b[j] = c[j] = load(in + 16 * (i + j));
      run_lanes<true>(b, keys, rounds);
      store(out + 16 * i, _mm_xor_si128(b[0], chain));
      for (size_t j = 1; j < kLanes; ++j) store(out + 16 * (i + j), _mm_xor_si128(b[j], c[j - 1]));
      chain = c[kLanes - 1];
    }
    for (; i < blocks; ++i) {
      __m128i c = load(in + 16 * i);
      store(out + 16 * i, _mm_xor_si128(decrypt_one(c, keys, rounds), chain));
      chain = c;
    }
    store(iv, chain);
  }
  wipe(keys, rounds + 1);
}

}  // namespace vrisk

#endif
