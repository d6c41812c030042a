// SHA-1 and SHA-256 compression with the processor's SHA extensions, used in
// place of the portable rounds when the CPU has them (checked once). Both
// forms give the same chaining values; the portable ones stay the reference.
#include "cipher/digest_bodies.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

#include <utility>
#endif

namespace vrisk {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Compresses SHA-1 and SHA-256 blocks with the x86 SHA instructions, or hands them to the portable
// functions when built for another architecture. On x86 the block functions run these instructions
// without checking for them, so cpu_has_sha_extensions must have returned true first. Each block
// function reorders the chaining words into the lanes the instructions expect, then loads each
// 64-byte block into four registers. A compile-time sequence of four-round groups follows,
// extending the message schedule in place. The state saved before the block is then added, and the
// usual word order is restored once after the last block.
bool detect_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // The second query overwrites ecx, so these bits are kept first. SSSE3 supplies the byte shuffle
  // and alignr, SSE4.1 the blend and the lane extract.
  const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ssse3 && sse41 && (ebx & (1u << 29));
}

// One group of four SHA-1 rounds; the message schedule rotates through four
// registers and the E value through two.
template <int I>
__attribute__((target("sha,sse4.1,ssse3"))) inline void sha1_group(__m128i& abcd, __m128i* e,
                                                                   __m128i* m) {
  // Five groups share a round function: groups 0 to 4 give 0, groups 15 to 19 give 3. The
  // instruction takes it as an immediate, so it must be a compile-time constant.
  constexpr int kFunction = I / 5;
  __m128i& current = e[I % 2];
  // Saved before the rounds change it, because the next group derives its E from this A.
  e[(I + 1) % 2] = abcd;
  // The first group has the real E in the top lane and just adds it. Later groups hold an older
  // abcd there, whose A sha1nexte rotates left by 30 to make E.
  if constexpr (I == 0) {
    current = _mm_add_epi32(current, m[0]);
  } else {
    current = _mm_sha1nexte_epu32(current, m[I % 4]);
  }
  if constexpr (I >= 3 && I <= 18) m[(I + 1) % 4] = _mm_sha1msg2_epu32(m[(I + 1) % 4], m[I % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, current, kFunction);
  if constexpr (I >= 1 && I <= 16) m[(I + 3) % 4] = _mm_sha1msg1_epu32(m[(I + 3) % 4], m[I % 4]);
  if constexpr (I >= 2 && I <= 17) m[(I + 2) % 4] = _mm_xor_si128(m[(I + 2) % 4], m[I % 4]);
}

template <size_t... I>
__attribute__((target("sha,sse4.1,ssse3"))) inline void sha1_groups(__m128i& abcd, __m128i* e,
                                                                    __m128i* m,
                                                                    std::index_sequence<I...>) {
  (sha1_group<static_cast<int>(I)>(abcd, e, m), ...);
}

// One group of four SHA-256 rounds over message register I mod 4.
template <int I>
__attribute__((target("sha,sse4.1,ssse3"))) inline void sha256_group(__m128i& state0,
                                                                     __m128i& state1, __m128i* m,
                                                                     const uint32_t* k) {
  __m128i message =
      _mm_add_epi32(m[I % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * I)));
  // Two rounds on the low two words yield the new ABEF, while the old ABEF serves as the new CDGH.
  // The registers thus swap roles here and swap back in the second call.
  state1 = _mm_sha256rnds2_epu32(state1, state0, message);
  if constexpr (I >= 3 && I <= 14) {
    // The words seven places before the ones being made: in group 3, words 9 to 12 for words 16 to
    // 19. This must read m[(I + 3) % 4] before msg1 overwrites it below.
    const __m128i shifted = _mm_alignr_epi8(m[I % 4], m[(I + 3) % 4], 4);
    m[(I + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(I + 1) % 4], shifted), m[I % 4]);
  }
  message = _mm_shuffle_epi32(message, 0x0E);
  state0 = _mm_sha256rnds2_epu32(state0, state1, message);
  if constexpr (I >= 1 && I <= 12) m[(I + 3) % 4] = _mm_sha256msg1_epu32(m[(I + 3) % 4], m[I % 4]);
}

template <size_t... I>
__attribute__((target("sha,sse4.1,ssse3"))) inline void sha256_groups(__m128i& state0,
                                                                      __m128i& state1, __m128i* m,
                                                                      const uint32_t* k,
                                                                      std::index_sequence<I...>) {
  (sha256_group<static_cast<int>(I)>(state0, state1, m, k), ...);
}

// The 64-byte block as four registers of big-endian words (the word order
// within a register is set by byte_swap).
__attribute__((target("sha,sse4.1,ssse3"))) inline void load_message(__m128i* m,
                                                                     const unsigned char* data,
                                                                     __m128i byte_swap) {
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                            byte_swap);
  }
}

}  // namespace

bool cpu_has_sha_extensions() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static const bool present = detect_sha_extensions();
  return present;
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_x86(void* state,
                                                                 const unsigned char* data,
                                                                 size_t blocks) {
  uint32_t* h = static_cast<uint32_t*>(state);
  // Reverses all sixteen bytes, so the first word of the block lands in the top lane, as A does in
  // abcd.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcd_saved = abcd, e_saved = e0;
    __m128i m[4];
    load_message(m, data, byte_swap);
    __m128i e[2] = {e0, _mm_setzero_si128()};
    sha1_groups(abcd, e, m, std::make_index_sequence<20>());
    // e[0] holds abcd from before the last four rounds. Its A, rotated, is the final E, and the
    // same instruction adds the E saved before the block.
    e0 = _mm_sha1nexte_epu32(e[0], e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_x86(void* state,
                                                                   const unsigned char* data,
                                                                   size_t blocks,
                                                                   const uint32_t* k) {
  uint32_t* h = static_cast<uint32_t*>(state);
  // Reverses the bytes within each word only, so the first word stays in the lowest lane, where
  // the rounds take it first.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  __m128i state1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_saved = state0, cdgh_saved = state1;
    __m128i m[4];
    load_message(m, data, byte_swap);
    sha256_groups(state0, state1, m, k, std::make_index_sequence<16>());
    state0 = _mm_add_epi32(state0, abef_saved);
    state1 = _mm_add_epi32(state1, cdgh_saved);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

#else

bool cpu_has_sha_extensions() {
  return false;
}
void sha1_blocks_x86(void* state, const unsigned char* data, size_t blocks) {
  sha1_blocks_portable(state, data, blocks);
}
// The constants are dropped because the portable function takes none.
void sha256_blocks_x86(void* state, const unsigned char* data, size_t blocks, const uint32_t*) {
  sha256_blocks_portable(state, data, blocks);
}

#endif

}  // namespace vrisk
