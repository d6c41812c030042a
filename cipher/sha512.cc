// SHA-384 and SHA-512 (FIPS 180-2): one compression function, one routine
// (sha512) that emits 48 or 64 digest bytes, and the one-shot and init
// functions of both.
#include "cipher/cpu_features.h"
#include "cipher/digest_bodies.h"

namespace vrisk {

namespace {

// SHA-384 runs the same rounds as SHA-512; only this starting state and the shorter output set it
// apart.
const uint64_t SHA384_INIT_STATE[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                       0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                       0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
const uint64_t SHA512_INIT_STATE[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                       0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                       0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

}  // namespace

// A const at namespace scope has internal linkage by default in C++. This declaration before the
// definition makes the table visible to other translation units, so dropping it would hide the
// symbol from them.
extern const uint64_t SHA512_K[80];
// Eighty entries, one for each round that sha512_blocks_portable runs; the vector routines receive
// the table as an argument.
const uint64_t SHA512_K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// S0 and S1 serve the rounds, s0 and s1 the schedule. The rotation counts are those for 64-bit
// words and cannot be shared with the 32-bit macros of SHA-256.
#define SHA512_S0(x) (rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39))
#define SHA512_S1(x) (rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41))
#define SHA512_s0(x) (rotr64(x, 1) ^ rotr64(x, 8) ^ ((x) >> 7))
#define SHA512_s1(x) (rotr64(x, 19) ^ rotr64(x, 61) ^ ((x) >> 6))
#define SHA512_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The bit that at least two of the inputs have: x = 0, y = 1, z = 1 gives 0 | (1 & 1) = 1.
#define SHA512_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Adds to the slot that still holds word t - 16. For t = 17 the terms come from slots 15, 10 and 2
// and the sum lands in slot 1, so each t from 16 up must be expanded once and in order.
#define SHA512_EXPAND(t) \
  (w[(t)&15] += SHA512_s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + SHA512_s0(w[((t) + 1) & 15]))
// t1 is taken from the old h before h is overwritten. x is expanded only once here, which
// SHA512_EXPAND relies on, since a second expansion would add to the ring twice.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, t, x)                                 \
  {                                                                                \
    const uint64_t t1 = h + SHA512_S1(e) + SHA512_CH(e, f, g) + SHA512_K[t] + (x); \
    d += t1;                                                                       \
    h = t1 + SHA512_S0(a) + SHA512_MAJ(a, b, c);                                   \
  }
// The names move one place per round and are back at the start after eight, which is why 80 rounds
// are ten identical groups.
#define SHA512_EIGHT(t, x)                                  \
  SHA512_ROUND(a, b, c, d, e, f, g, h, (t), x(t))           \
  SHA512_ROUND(h, a, b, c, d, e, f, g, (t) + 1, x((t) + 1)) \
  SHA512_ROUND(g, h, a, b, c, d, e, f, (t) + 2, x((t) + 2)) \
  SHA512_ROUND(f, g, h, a, b, c, d, e, (t) + 3, x((t) + 3)) \
  SHA512_ROUND(e, f, g, h, a, b, c, d, (t) + 4, x((t) + 4)) \
  SHA512_ROUND(d, e, f, g, h, a, b, c, (t) + 5, x((t) + 5)) \
  SHA512_ROUND(c, d, e, f, g, h, a, b, (t) + 6, x((t) + 6)) \
  SHA512_ROUND(b, c, d, e, f, g, h, a, (t) + 7, x((t) + 7))
// Reads the word big-endian and leaves it in the ring for the later expansion.
#define SHA512_LOAD(t) (w[t] = load_be64(data + 8 * (t)))

// Takes 128-byte blocks and updates eight 64-bit state words in place; no blocks means no change.
void sha512_blocks_portable(void* state, const unsigned char* data, size_t blocks) {
  uint64_t* hv = static_cast<uint64_t*>(state);
  for (; blocks > 0; --blocks, data += 128) {
    uint64_t w[16];
    uint64_t a = hv[0], b = hv[1], c = hv[2], d = hv[3], e = hv[4], f = hv[5], g = hv[6], h = hv[7];
    // Two groups consume the 16 words of the block, and eight more expand words 16 to 79.
    SHA512_EIGHT(0, SHA512_LOAD)
    SHA512_EIGHT(8, SHA512_LOAD)
    SHA512_EIGHT(16, SHA512_EXPAND)
    SHA512_EIGHT(24, SHA512_EXPAND)
    SHA512_EIGHT(32, SHA512_EXPAND)
    SHA512_EIGHT(40, SHA512_EXPAND)
    SHA512_EIGHT(48, SHA512_EXPAND)
    SHA512_EIGHT(56, SHA512_EXPAND)
    SHA512_EIGHT(64, SHA512_EXPAND)
    SHA512_EIGHT(72, SHA512_EXPAND)
    hv[0] += a;
    // The working variables are added to the state they started from, modulo 2^64, and the next
    // block begins with the sums.
    hv[1] += b;
    hv[2] += c;
    hv[3] += d;
    hv[4] += e;
    hv[5] += f;
    hv[6] += g;
    hv[7] += h;
  }
}

// Chooses the widest kernel the processor has. Every path takes the same state and block count, so
// a message may be processed over several calls.
void sha512_blocks(void* state, const unsigned char* data, size_t blocks) {
#if defined(__x86_64__)
  // Tested before AVX2, so a processor that reports both features takes this kernel; the return
  // keeps the blocks from being processed a second time.
  if (cpu_has_avx512vl_bmi2()) {
    sha512_blocks_avx512(state, data, blocks, SHA512_K);
    return;
  }
  if (cpu_has_avx2_bmi2()) {
    sha512_blocks_avx2(state, data, blocks, SHA512_K);
    return;
  }
#endif
  // Reached on x86-64 when neither feature is present, and the only path on other processors.
  sha512_blocks_portable(state, data, blocks);
}

namespace {

// 48 bytes are the first six of the eight state words, yet all eight must be carried from block to
// block. The block size of 128 has to agree with the step in the block functions.
const DigestAlgorithm kSha384 = {Vrisk_T_SHA384, Vrisk_T_SHA384,    128,          48, 8, 8, 16,
                                 true,           SHA384_INIT_STATE, sha512_blocks};
const DigestAlgorithm kSha512 = {Vrisk_T_SHA512, Vrisk_T_SHA512,    128,          64, 8, 8, 16,
                                 true,           SHA512_INIT_STATE, sha512_blocks};

}  // namespace

// out must have room for the digest of the chosen algorithm, 48 or 64 bytes.
int sha512(void* state, const unsigned char* data, int length, unsigned char* out,
           int digestBytes) {
  // Only 48 selects SHA-384; any other value gives SHA-512 with its 64 bytes, so digestBytes is a
  // selector and does not truncate the output.
  return digest_one_shot(digestBytes == 48 ? kSha384 : kSha512, state, data, length, out);
}

}  // namespace vrisk

int Vrisk_sha384(void* state, const unsigned char* data, int length, unsigned char* out) {
  return vrisk::sha512(state, data, length, out, 48);
}

int Vrisk_sha512(void* state, const unsigned char* data, int length, unsigned char* out) {
  return vrisk::sha512(state, data, length, out, 64);
}

// Passes the same descriptor that sha512 picks for 48 bytes, so incremental and one-shot hashing
// share starting state and block function.
int Vrisk_sha384Init(void** handle, void* context) {
  return vrisk::digest_init(vrisk::kSha384, handle, context);
}

int Vrisk_sha512Init(void** handle, void* context) {
  return vrisk::digest_init(vrisk::kSha512, handle, context);
}
