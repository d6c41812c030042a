// The SHA-512 vector kernel for processors with AVX2 and BMI2: the
// schedule's rotations built from shifts.
#include "cipher/digest_bodies.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vrisk {
namespace {

#define VRISK_SHA512_TARGET "avx2,bmi2"

inline __attribute__((always_inline, target(VRISK_SHA512_TARGET))) __m256i small_sigma(__m256i x,
                                                                                       int r1,
                                                                                       int r2,
                                                                                       int s) {
  const __m256i right =
      _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(x, r1), _mm256_srli_epi64(x, r2)),
                       _mm256_srli_epi64(x, s));
  return _mm256_xor_si256(
      right, _mm256_xor_si256(_mm256_slli_epi64(x, 64 - r1), _mm256_slli_epi64(x, 64 - r2)));
}

#include "cipher/sha512_vector_rounds.h"

#undef VRISK_SHA512_TARGET

}  // namespace

void sha512_blocks_avx2(void* state, const unsigned char* data, size_t blocks, const uint64_t* k) {
  compress(static_cast<uint64_t*>(state), data, blocks, k);
}

}  // namespace vrisk

#endif
