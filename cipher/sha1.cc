// SHA-1 (FIPS 180-2): compression function and its one-shot and init
// functions. The rounds are written out in groups of five so that the working
// variables rotate by renaming instead of by moves.
#include "cipher/digest_bodies.h"

namespace vrisk {

namespace {

// The chaining value before the first block, in the order a, b, c, d, e.
const uint32_t SHA_INIT_STATE[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace

// Message schedule kept as a 16-word ring.
#define SHA1_W(t) \
  (w[(t)&15] = rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Picks c where the bit of b is 1 and d where it is 0, without needing a complement of b.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority of the three bits: b = 1, c = 0, d = 1 gives 0 | (1 & 1) = 1.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// The new a is formed in e and b is rotated in place, so the next round passes the names shifted
// by one. x is expanded once only, which matters because SHA1_W writes to the ring.
#define SHA1_ROUND(f, k, a, b, c, d, e, x)    \
  e += rotl32(a, 5) + f(b, c, d) + (k) + (x); \
  b = rotl32(b, 30);
// Five rounds bring each name back to its own role, so groups can follow one another with the same
// a to e.
#define SHA1_FIVE(f, k, t, x)                 \
  SHA1_ROUND(f, k, a, b, c, d, e, x(t))       \
  SHA1_ROUND(f, k, e, a, b, c, d, x((t) + 1)) \
  SHA1_ROUND(f, k, d, e, a, b, c, x((t) + 2)) \
  SHA1_ROUND(f, k, c, d, e, a, b, x((t) + 3)) \
  SHA1_ROUND(f, k, b, c, d, e, a, x((t) + 4))
#define SHA1_W0(t) w[t]

// state is five 32-bit words, updated in place; with blocks = 0 it stays as it is.
void sha1_blocks_portable(void* state, const unsigned char* data, size_t blocks) {
  uint32_t* h = static_cast<uint32_t*>(state);
  for (; blocks > 0; --blocks, data += 64) {
    // Slot t & 15 holds word t - 16 until SHA1_W(t) overwrites it. Round 16 mixes slots 13, 8, 2
    // and 0 and stores in slot 0, so the rounds must expand the words in rising order, once each.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // The first function covers rounds 0 to 19, but only words 0 to 15 come from the data. The
    // group from 15 is therefore written out singly: round 15 reads w[15], and rounds 16 to 19
    // expand.
    SHA1_FIVE(SHA1_F1, 0x5a827999, 0, SHA1_W0)
    SHA1_FIVE(SHA1_F1, 0x5a827999, 5, SHA1_W0)
    SHA1_FIVE(SHA1_F1, 0x5a827999, 10, SHA1_W0)
    SHA1_ROUND(SHA1_F1, 0x5a827999, a, b, c, d, e, w[15])
    SHA1_ROUND(SHA1_F1, 0x5a827999, e, a, b, c, d, SHA1_W(16))
    SHA1_ROUND(SHA1_F1, 0x5a827999, d, e, a, b, c, SHA1_W(17))
    SHA1_ROUND(SHA1_F1, 0x5a827999, c, d, e, a, b, SHA1_W(18))
    SHA1_ROUND(SHA1_F1, 0x5a827999, b, c, d, e, a, SHA1_W(19))
    SHA1_FIVE(SHA1_F2, 0x6ed9eba1, 20, SHA1_W)
    SHA1_FIVE(SHA1_F2, 0x6ed9eba1, 25, SHA1_W)
    SHA1_FIVE(SHA1_F2, 0x6ed9eba1, 30, SHA1_W)
    SHA1_FIVE(SHA1_F2, 0x6ed9eba1, 35, SHA1_W)
    SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, 40, SHA1_W)
    SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, 45, SHA1_W)
    SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, 50, SHA1_W)
    SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, 55, SHA1_W)
    SHA1_FIVE(SHA1_F2, 0xca62c1d6, 60, SHA1_W)
    SHA1_FIVE(SHA1_F2, 0xca62c1d6, 65, SHA1_W)
    SHA1_FIVE(SHA1_F2, 0xca62c1d6, 70, SHA1_W)
    SHA1_FIVE(SHA1_F2, 0xca62c1d6, 75, SHA1_W)
    h[0] += a;
    // The sums wrap modulo 2^32 and become the starting state of the next block.
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

void sha1_blocks(void* state, const unsigned char* data, size_t blocks) {
  if (cpu_has_sha_extensions()) {
    sha1_blocks_x86(state, data, blocks);
  } else {
    sha1_blocks_portable(state, data, blocks);
  }
}

// The 64 has to agree with the step of data in the block function, and 20 is five state words of
// four bytes.
const DigestAlgorithm kSha1 = {Vrisk_T_SHA1, Vrisk_T_SHA1_ALT, 64,         20, 4, 5, 8,
                               true,         SHA_INIT_STATE,   sha1_blocks};

}  // namespace vrisk

int Vrisk_sha(void* state, const unsigned char* data, int length, unsigned char* out) {
  return vrisk::digest_one_shot(vrisk::kSha1, state, data, length, out);
}

int Vrisk_shaInit(void** handle, void* context) {
  return vrisk::digest_init(vrisk::kSha1, handle, context);
}
