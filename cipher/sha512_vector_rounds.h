// The SHA-384 and SHA-512 compression shared by the vector kernels. Blocks
// go in pairs: the message schedules of both are computed together in
// 256-bit registers (one block in each 128-bit lane, two words a step), and
// the rounds run in general registers with BMI2's flagless rotations. The
// schedule is computed beside the rounds of the first block, two groups of
// eight words ahead of them, so that the vector and the scalar units work at
// the same time; the second block's rounds then read their words ready-made.
//
// Each kernel file includes this inside its own unnamed namespace, after
// defining VRISK_SHA512_TARGET (the instruction sets it compiles for) and
// small_sigma<r1, r2, s>(x) = rotr(x, r1) ^ rotr(x, r2) ^ (x >> s) for each
// 64-bit lane (the counts are template arguments, so that they are
// immediates in every build), and after including <immintrin.h>, <cstddef>, <cstdint> and
// <utility> at file scope; it then has compress().

#define VRISK_SHA512_INLINE inline __attribute__((always_inline, target(VRISK_SHA512_TARGET)))

// Words t and t+1 of the schedule (t even) of both blocks from the ring x of
// their last sixteen words, x[k & 7] holding words 2k and 2k+1.
template <int T>
VRISK_SHA512_INLINE void schedule_pair(__m256i* x) {
  constexpr int k = T / 2;
  const __m256i w16 = x[(k - 8) & 7];
  const __m256i w15 = _mm256_alignr_epi8(x[(k - 7) & 7], w16, 8);
  const __m256i w7 = _mm256_alignr_epi8(x[(k - 3) & 7], x[(k - 4) & 7], 8);
  const __m256i w2 = x[(k - 1) & 7];
  x[k & 7] = _mm256_add_epi64(_mm256_add_epi64(w16, small_sigma<1, 8, 7>(w15)),
                              _mm256_add_epi64(w7, small_sigma<19, 61, 6>(w2)));
}

// Words t and t+1 plus their round constants, the first block's into
// first[t], the second's into second[t].
VRISK_SHA512_INLINE void store_words(__m256i words, int t, const uint64_t* k, uint64_t* first,
                                     uint64_t* second) {
  const __m256i constants =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + t)));
  const __m256i sum = _mm256_add_epi64(words, constants);
  _mm_store_si128(reinterpret_cast<__m128i*>(first + t), _mm256_castsi256_si128(sum));
  _mm_store_si128(reinterpret_cast<__m128i*>(second + t), _mm256_extracti128_si256(sum, 1));
}

VRISK_SHA512_INLINE uint64_t rotate_right(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

// One round; the eight working variables rotate by renaming: round t works
// on v[(8 - t) & 7] as a, v[(9 - t) & 7] as b, and so on.
template <int T>
VRISK_SHA512_INLINE void round(uint64_t* v, const uint64_t* wk) {
  uint64_t& a = v[(8 - T) & 7];
  uint64_t& b = v[(9 - T) & 7];
  uint64_t& c = v[(10 - T) & 7];
  uint64_t& d = v[(11 - T) & 7];
  uint64_t& e = v[(12 - T) & 7];
  uint64_t& f = v[(13 - T) & 7];
  uint64_t& g = v[(14 - T) & 7];
  uint64_t& h = v[(15 - T) & 7];
  // Sums ordered so that the terms known early (h and the word) wait for
  // the late ones (the functions of e and a).
  const uint64_t early = h + wk[T];
  const uint64_t choose = g ^ (e & (f ^ g));
  const uint64_t sigma1 = rotate_right(e, 14) ^ rotate_right(e, 18) ^ rotate_right(e, 41);
  const uint64_t t1 = (early + choose) + sigma1;
  const uint64_t majority = b ^ ((a ^ b) & (b ^ c));
  const uint64_t sigma0 = rotate_right(a, 28) ^ rotate_right(a, 34) ^ rotate_right(a, 39);
  d += t1;
  h = t1 + (sigma0 + majority);
}

template <int G>
VRISK_SHA512_INLINE void eight_rounds(uint64_t* v, const uint64_t* wk) {
  round<8 * G>(v, wk);
  round<8 * G + 1>(v, wk);
  round<8 * G + 2>(v, wk);
  round<8 * G + 3>(v, wk);
  round<8 * G + 4>(v, wk);
  round<8 * G + 5>(v, wk);
  round<8 * G + 6>(v, wk);
  round<8 * G + 7>(v, wk);
}

// Eight rounds of group G of the first block, and beside them the eight
// schedule words of group G + 2 of both blocks.
template <int G>
VRISK_SHA512_INLINE void eight_rounds_scheduling(uint64_t* v, __m256i* x, const uint64_t* k,
                                                 uint64_t* first, uint64_t* second,
                                                 const uint64_t* first_read) {
  if constexpr (G + 2 < 10) {
    constexpr int next = 8 * (G + 2);
    schedule_pair<next>(x);
    schedule_pair<next + 2>(x);
    schedule_pair<next + 4>(x);
    schedule_pair<next + 6>(x);
    for (int i = 0; i < 4; ++i) {
      const int t = next + 2 * i;
      store_words(x[(t / 2) & 7], t, k, first, second);
    }
  }
  eight_rounds<G>(v, first_read);
}

template <size_t... G>
VRISK_SHA512_INLINE void rounds_scheduling(uint64_t* v, __m256i* x, const uint64_t* k,
                                           uint64_t* first, uint64_t* second,
                                           const uint64_t* first_read, std::index_sequence<G...>) {
  (eight_rounds_scheduling<static_cast<int>(G)>(v, x, k, first, second, first_read), ...);
}

template <size_t... G>
VRISK_SHA512_INLINE void rounds(uint64_t* v, const uint64_t* wk, std::index_sequence<G...>) {
  (eight_rounds<static_cast<int>(G)>(v, wk), ...);
}

VRISK_SHA512_INLINE void add_into(uint64_t* hv, const uint64_t* v) {
  for (int i = 0; i < 8; ++i) hv[i] += v[i];
}

// Whole 128-byte blocks into the eight chaining words; k is SHA512_K.
__attribute__((target(VRISK_SHA512_TARGET))) void compress(uint64_t* hv, const unsigned char* data,
                                                           size_t blocks, const uint64_t* k) {
  const __m256i byte_swap = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                                              0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
  while (blocks > 0) {
    // A last block without a partner is scheduled twice, and its copy's
    // rounds are not run.
    const bool pair = blocks >= 2;
    const unsigned char* partner = pair ? data + 128 : data;
    // wk_first[t] and wk_second[t] hold word t plus its round constant.
    __m256i x[8];
    alignas(16) uint64_t wk_first[80], wk_second[80];
    for (int i = 0; i < 8; ++i) {
      const __m256i both = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(partner + 16 * i)), 1);
      x[i] = _mm256_shuffle_epi8(both, byte_swap);
      store_words(x[i], 2 * i, k, wk_first, wk_second);
    }
    // The rounds read the words back from memory: left to itself the
    // compiler moves them out of the vector registers one by one, which
    // costs more than a load.
    const uint64_t* first_read = wk_first;
    __asm__("" : "+r"(first_read));
    uint64_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = hv[i];
    rounds_scheduling(v, x, k, wk_first, wk_second, first_read, std::make_index_sequence<10>());
    add_into(hv, v);
    if (pair) {
      const uint64_t* second_read = wk_second;
      __asm__("" : "+r"(second_read));
      for (int i = 0; i < 8; ++i) v[i] = hv[i];
      rounds(v, second_read, std::make_index_sequence<10>());
      add_into(hv, v);
    }
    const size_t done = pair ? 2 : 1;
    blocks -= done;
    data += 128 * done;
  }
}

#undef VRISK_SHA512_INLINE
