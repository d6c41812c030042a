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

template <int R1, int R2, int S>
inline __attribute__((always_inline, target(VRISK_SHA512_TARGET))) __m256i small_sigma(__m256i x) {
  const __m256i right =
      _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(x, R1), _mm256_srli_epi64(x, R2)),
                       _mm256_srli_epi64(x, S));
  return _mm256_xor_si256(
      right, _mm256_xor_si256(_mm256_slli_epi64(x, 64 - R1), _mm256_slli_epi64(x, 64 - R2)));
}

#include "cipher/sha512_vector_rounds.h"

#undef VRISK_SHA512_TARGET

}  // namespace

void sha512_blocks_avx2(void* state, const unsigned char* data, size_t blocks, const uint64_t* k) {
  compress(static_cast<uint64_t*>(state), data, blocks, k);
}

}  // namespace vrisk

#endif
