// The SHA-512 vector kernel for processors with AVX-512 (F and VL) and
// BMI2: the schedule's rotations and three-way exclusive-or are single
// instructions.
#include "cipher/digest_bodies.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vrisk {
namespace {

#define VRISK_SHA512_TARGET "avx2,avx512f,avx512vl,bmi2"

template <int R1, int R2, int S>
inline __attribute__((always_inline, target(VRISK_SHA512_TARGET))) __m256i small_sigma(__m256i x) {
  constexpr int kThreeWayXor = 0x96;
  return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, R1), _mm256_ror_epi64(x, R2),
                                   _mm256_srli_epi64(x, S), kThreeWayXor);
}

#include "cipher/sha512_vector_rounds.h"

#undef VRISK_SHA512_TARGET

}  // namespace

void sha512_blocks_avx512(void* state, const unsigned char* data, size_t blocks,
                          const uint64_t* k) {
  compress(static_cast<uint64_t*>(state), data, blocks, k);
}

}  // namespace vrisk

#endif
