// SHA-256 (FIPS 180-2): compression function and its one-shot and init
// functions. Eight rounds per step with the working variables renamed, the
// message schedule kept as a 16-word ring.
#include "cipher/digest_bodies.h"

namespace vrisk {

namespace {

// The chaining value before the first block, in the order a to h.
const uint32_t SHA256_INIT_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One constant per round, indexed by the round number; the x86 routine gets the same table as an
// argument.
const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

// S0 and S1 work on the variables a and e in a round, s0 and s1 on schedule words. The names
// differ only in case, and the lower-case pair ends in a shift, whose bits drop out instead of
// wrapping round.
#define SHA256_S0(x) (rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22))
#define SHA256_S1(x) (rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25))
#define SHA256_s0(x) (rotr32(x, 7) ^ rotr32(x, 18) ^ ((x) >> 3))
#define SHA256_s1(x) (rotr32(x, 17) ^ rotr32(x, 19) ^ ((x) >> 10))
// Takes the bit of y where x is 1 and the bit of z where x is 0.
#define SHA256_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA256_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// The slot still holds word t - 16, so += supplies that term of the sum. For t = 16 it adds s1 of
// slot 14, slot 9 and s0 of slot 1 to slot 0; a skipped or repeated t would spoil later words.
#define SHA256_EXPAND(t) \
  (w[(t)&15] += SHA256_s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + SHA256_s0(w[((t) + 1) & 15]))
// d becomes the new e and h the new a, while the other six variables only change names in the next
// call. The braces keep each t1 local, so that eight rounds can stand in a row.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, t, x)                                 \
  {                                                                                \
    const uint32_t t1 = h + SHA256_S1(e) + SHA256_CH(e, f, g) + SHA256_K[t] + (x); \
    d += t1;                                                                       \
    h = t1 + SHA256_S0(a) + SHA256_MAJ(a, b, c);                                   \
  }
// Eight rounds turn the names full circle, so every group starts again with a to h.
#define SHA256_EIGHT(t, x)                                  \
  SHA256_ROUND(a, b, c, d, e, f, g, h, (t), x(t))           \
  SHA256_ROUND(h, a, b, c, d, e, f, g, (t) + 1, x((t) + 1)) \
  SHA256_ROUND(g, h, a, b, c, d, e, f, (t) + 2, x((t) + 2)) \
  SHA256_ROUND(f, g, h, a, b, c, d, e, (t) + 3, x((t) + 3)) \
  SHA256_ROUND(e, f, g, h, a, b, c, d, (t) + 4, x((t) + 4)) \
  SHA256_ROUND(d, e, f, g, h, a, b, c, (t) + 5, x((t) + 5)) \
  SHA256_ROUND(c, d, e, f, g, h, a, b, (t) + 6, x((t) + 6)) \
  SHA256_ROUND(b, c, d, e, f, g, h, a, (t) + 7, x((t) + 7))
// Stores the word as well as yielding it: the first 16 rounds fill the ring that SHA256_EXPAND
// reads later.
#define SHA256_LOAD(t) (w[t] = load_be32(data + 4 * (t)))

// Updates the eight state words in place, one 64-byte block at a time; data needs no alignment to
// the block size, only blocks * 64 readable bytes.
void sha256_blocks_portable(void* state, const unsigned char* data, size_t blocks) {
  uint32_t* hv = static_cast<uint32_t*>(state);
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[16];
    // The state pointer is called hv because the round macros need h as a working variable.
    uint32_t a = hv[0], b = hv[1], c = hv[2], d = hv[3], e = hv[4], f = hv[5], g = hv[6], h = hv[7];
    // Rounds 0 to 15 load the block and the other 48 expand it, in rising order as the ring
    // requires.
    SHA256_EIGHT(0, SHA256_LOAD)
    SHA256_EIGHT(8, SHA256_LOAD)
    SHA256_EIGHT(16, SHA256_EXPAND)
    SHA256_EIGHT(24, SHA256_EXPAND)
    SHA256_EIGHT(32, SHA256_EXPAND)
    SHA256_EIGHT(40, SHA256_EXPAND)
    SHA256_EIGHT(48, SHA256_EXPAND)
    SHA256_EIGHT(56, SHA256_EXPAND)
    hv[0] += a;
    // Adding the old state to the result chains the blocks; the sums wrap modulo 2^32.
    hv[1] += b;
    hv[2] += c;
    hv[3] += d;
    hv[4] += e;
    hv[5] += f;
    hv[6] += g;
    hv[7] += h;
  }
}

void sha256_blocks(void* state, const unsigned char* data, size_t blocks) {
  // Both routines work on the same state words, so the choice can be made anew at each call.
  if (cpu_has_sha_extensions()) {
    sha256_blocks_x86(state, data, blocks, SHA256_K);
  } else {
    sha256_blocks_portable(state, data, blocks);
  }
}

// The digest is all eight state words, 8 * 4 = 32 bytes, and 64 matches the block step above.
const DigestAlgorithm kSha256 = {Vrisk_T_SHA256, Vrisk_T_SHA256,    64,           32, 4, 8, 8,
                                 true,           SHA256_INIT_STATE, sha256_blocks};

}  // namespace vrisk

int Vrisk_sha256(void* state, const unsigned char* data, int length, unsigned char* out) {
  return vrisk::digest_one_shot(vrisk::kSha256, state, data, length, out);
}

int Vrisk_sha256Init(void** handle, void* context) {
  return vrisk::digest_init(vrisk::kSha256, handle, context);
}
