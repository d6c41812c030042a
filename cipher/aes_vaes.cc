// CBC and ECB decryption of 16-byte blocks with the processor's vector AES
// instructions: each instruction runs a round on two blocks in one 256-bit
// register, sixteen blocks a group. Decryption has no chain between the
// blocks of a group (each block's plaintext needs only the ciphertext before
// it), so the whole group runs at once. The caller has checked the processor
// (cpu_has_vaes_avx2).
#include "cipher/aes_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace vrisk {
namespace {

#define VRISK_VAES_TARGET __attribute__((target("vaes,avx2,aes,ssse3")))

constexpr int kMaxRounds = 14;
constexpr size_t kPairs = 8;  // registers of two blocks in a group

VRISK_VAES_TARGET inline __m256i load_pair(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VRISK_VAES_TARGET inline void store_pair(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// A group of sixteen blocks through every round; keys[r] holds round key r
// in both halves.
VRISK_VAES_TARGET inline void decrypt_group(__m256i* b, const __m256i* keys, int rounds) {
  for (size_t i = 0; i < kPairs; ++i) b[i] = _mm256_xor_si256(b[i], keys[0]);
  for (int r = 1; r < rounds; ++r)
    for (size_t i = 0; i < kPairs; ++i) b[i] = _mm256_aesdec_epi128(b[i], keys[r]);
  for (size_t i = 0; i < kPairs; ++i) b[i] = _mm256_aesdeclast_epi128(b[i], keys[rounds]);
}

}  // namespace

VRISK_VAES_TARGET size_t aes128_vaes_decrypt(const uint32_t* schedule, int rounds, uint8_t* iv,
                                             const uint8_t* in, size_t blocks, uint8_t* out) {
  // The decryption round keys: the reversed schedule keeps each round key's
  // words last to first, so every 16 bytes are reversed whole.
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i keys[kMaxRounds + 1];
  for (int r = 0; r <= rounds; ++r) {
    const __m128i key = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 4 * r)), reverse);
    keys[r] = _mm256_broadcastsi128_si256(key);
  }
  constexpr size_t kGroup = 2 * kPairs;
  size_t done = 0;
  __m128i chain = iv != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)) : __m128i{};
  for (; done + kGroup <= blocks; done += kGroup) {
    const uint8_t* group = in + 16 * done;
    // Every ciphertext block of the group, and the one before each, is read
    // before any output of the group is written, so the output may be the
    // input.
    __m256i b[kPairs], previous[kPairs];
    for (size_t i = 0; i < kPairs; ++i) b[i] = load_pair(group + 32 * i);
    if (iv != nullptr) {
      previous[0] =
          _mm256_inserti128_si256(_mm256_castsi128_si256(chain),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(group)), 1);
      for (size_t i = 1; i < kPairs; ++i) previous[i] = load_pair(group + 32 * i - 16);
      chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * (kGroup - 1)));
    }
    decrypt_group(b, keys, rounds);
    for (size_t i = 0; i < kPairs; ++i) {
      const __m256i plain = iv != nullptr ? _mm256_xor_si256(b[i], previous[i]) : b[i];
      store_pair(out + 16 * done + 32 * i, plain);
    }
  }
  if (iv != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
  volatile __m256i* wipe = keys;
  for (int r = 0; r <= rounds; ++r) wipe[r] = _mm256_setzero_si256();
  return done;
}

}  // namespace vrisk

#endif
