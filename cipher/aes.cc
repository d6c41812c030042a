// Rijndael with 16-, 24- and 32-byte keys and blocks: the constant tables, the
// key schedule and the block function, with the portable table-driven rounds.
#include <array>
#include <atomic>
#include <cstring>

#include "cipher/aes_internal.h"
#include "cipher/byte_order.h"
#include "cipher/cpu_features.h"
#include "cipher/object_block.h"
#include "cipher/symmetric_bodies.h"
#include "cipher/vrisk.h"

namespace vrisk {
namespace {

// ---------------------------------------------------------------------------
// Tables, computed at compile time from the field arithmetic of GF(2^8)

constexpr uint8_t xtime(uint8_t a) {
  // Doubles a in the field. When the top bit is shifted out, 0x1B reduces the result: 0x57 gives
  // 0xAE, and 0xAE gives 0x5C ^ 0x1B = 0x47.
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}

// Shift-and-add multiplication in which addition is XOR: for b = 3 the result is a ^ xtime(a), so
// 0x57 gives 0x57 ^ 0xAE = 0xF9.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return product;
}

constexpr uint8_t gf_inverse(uint8_t a) {
  // a^254 is the inverse of every non-zero a, and maps 0 to 0.
  uint8_t result = 1;
  uint8_t power = a;
  // Square and multiply: 254 is 2 + 4 + ... + 128, so each square of a from a^2 to a^128 goes into
  // the result and a itself is left out.
  for (int exponent = 254; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result = gf_mul(result, power);
    power = gf_mul(power, power);
  }
  return a == 0 ? 0 : result;
}

// Holds for n from 1 to 7. The shift is done in int, and the cast drops the bits above the byte.
constexpr uint8_t rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    uint8_t b = gf_inverse(static_cast<uint8_t>(x));
    // The affine step on the field inverse. For x = 0 it leaves 0x63; for x = 1 the rotations XOR
    // to 0x1F, and 0x1F ^ 0x63 = 0x7C.
    box[x] = static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
  }
  return box;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inverse_sbox() {
  std::array<uint8_t, 256> box{};
  // The S-box is a permutation, so this fills each entry exactly once: box[0x63] = 0, box[0x7C] =
  // 1.
  for (int x = 0; x < 256; ++x) box[kSbox[x]] = static_cast<uint8_t>(x);
  return box;
}

constexpr std::array<uint8_t, 256> kInverseSbox = make_inverse_sbox();

constexpr uint32_t rotr32(uint32_t x, int n) {
  // Zero needs its own case, because shifting a 32-bit value by 32 is undefined.
  return n == 0 ? x : (x >> n) | (x << (32 - n));
}

// Row 0 sits in the top byte, which matches the big-endian loads of the state and the shifts in
// the rounds.
constexpr uint32_t column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | b3;
}

// Table r maps a state byte to its column contribution after the S-box and
// the mixing step, rotated right by 8r bits for the byte's row.
struct RoundTables {
  uint32_t t[4][256];
};

template <bool Inverse>
constexpr RoundTables make_round_tables() {
  RoundTables tables{};
  for (int x = 0; x < 256; ++x) {
    uint32_t word = 0;
    if (Inverse) {
      uint8_t s = kInverseSbox[x];
      word = column(gf_mul(s, 14), gf_mul(s, 9), gf_mul(s, 13), gf_mul(s, 11));
    } else {
      // The word is the byte's product with the first column of the mixing matrix. For x = 0, s is
      // 0x63 and the word is 0xC66363A5; table 1 then holds it rotated, 0xA5C66363.
      uint8_t s = kSbox[x];
      word = column(gf_mul(s, 2), s, s, gf_mul(s, 3));
    }
    // The mixing matrix is circulant, so the contribution of row r is the row 0 word rotated by r
    // bytes.
    for (int r = 0; r < 4; ++r) tables.t[r][x] = rotr32(word, 8 * r);
  }
  return tables;
}

// E1234 and D1234.
constexpr RoundTables kEncryptTables = make_round_tables<false>();
constexpr RoundTables kDecryptTables = make_round_tables<true>();

// Powers of two in the field, each in the top byte of a word. The longest schedule per key word,
// 120 words from a 4-word key, reads up to index 119 / 4 - 1 = 28, so 30 entries suffice.
constexpr std::array<uint32_t, 30> make_rcon() {
  std::array<uint32_t, 30> rcon{};
  uint8_t value = 1;
  for (auto& entry : rcon) {
    entry = uint32_t{value} << 24;
    value = xtime(value);
  }
  return rcon;
}

constexpr std::array<uint32_t, 30> RCON = make_rcon();

// ---------------------------------------------------------------------------
// Portable rounds

using byte_order::load_be32;
using byte_order::store_be32;

// Words of a block, first to last (encryption) or last to first
// (decryption, so that the reversed schedule lines up with the state).
template <int Nb>
inline void load_block(uint32_t* words, const uint8_t* bytes, bool reversed) {
  for (int c = 0; c < Nb; ++c) words[c] = load_be32(bytes + 4 * (reversed ? Nb - 1 - c : c));
}

template <int Nb>
inline void store_block(uint8_t* bytes, const uint32_t* words, bool reversed) {
  for (int c = 0; c < Nb; ++c) store_be32(bytes + 4 * (reversed ? Nb - 1 - c : c), words[c]);
}

// Column offsets of rows 1, 2 and 3 in the row shift of each block length.
// In the reversed word order of decryption the inverse shift takes the same
// offsets, so one round serves both directions.
template <int Nb>
struct RowShifts;
template <>
struct RowShifts<4> {
  static constexpr int s1 = 1, s2 = 2, s3 = 3;
};
template <>
struct RowShifts<6> {
  static constexpr int s1 = 1, s2 = 2, s3 = 3;
};
template <>
struct RowShifts<8> {
  static constexpr int s1 = 1, s2 = 3, s3 = 4;
};

// One block through all rounds; state holds the block's words and receives
// the result.
template <int Nb>
void rijndael_block(uint32_t* state, const uint32_t (*T)[256], const uint8_t* sbox,
                    const uint32_t* rk, int rounds) {
  constexpr int s1 = RowShifts<Nb>::s1, s2 = RowShifts<Nb>::s2, s3 = RowShifts<Nb>::s3;
  uint32_t a[Nb], b[Nb];
  // The first round key is added before any substitution. In all, the function consumes Nb *
  // (rounds + 1) schedule words.
  for (int c = 0; c < Nb; ++c) a[c] = state[c] ^ rk[c];
  rk += Nb;
  for (int round = 1; round < rounds; ++round) {
    for (int c = 0; c < Nb; ++c) {
      // One lookup per row does substitution, row shift and mixing together. With Nb = 4 and c =
      // 3, row 1 comes from column (3 + 1) % 4 = 0. The results go to b because later columns
      // still need the old a.
      b[c] = T[0][a[c] >> 24] ^ T[1][(a[(c + s1) % Nb] >> 16) & 0xFF] ^
             T[2][(a[(c + s2) % Nb] >> 8) & 0xFF] ^ T[3][a[(c + s3) % Nb] & 0xFF] ^ rk[c];
    }
    rk += Nb;
    std::memcpy(a, b, sizeof a);
  }
  // The last round has no mixing step, so it uses the plain S-box instead of the tables.
  for (int c = 0; c < Nb; ++c) {
    state[c] = ((uint32_t{sbox[a[c] >> 24]} << 24) |
                (uint32_t{sbox[(a[(c + s1) % Nb] >> 16) & 0xFF]} << 16) |
                (uint32_t{sbox[(a[(c + s2) % Nb] >> 8) & 0xFF]} << 8) |
                uint32_t{sbox[a[(c + s3) % Nb] & 0xFF]}) ^
               rk[c];
  }
}

// ECB or CBC over whole blocks with the portable rounds.
template <int Nb>
void rijndael_blocks(bool decrypt, const uint32_t (*T)[256], const uint8_t* sbox,
                     const uint32_t* rk, int rounds, uint8_t* iv, const uint8_t* in,
                     const uint8_t* inEnd, uint8_t* out) {
  constexpr int kBlock = 4 * Nb;
  uint32_t chain[Nb] = {};
  // A null iv selects ECB; otherwise chain starts as the IV, in the same word order as the state.
  if (iv != nullptr) load_block<Nb>(chain, iv, decrypt);
  for (; in < inEnd; in += kBlock) {
    // input keeps the ciphertext for the next chain value when decrypting, since state is
    // overwritten and out may be the same buffer as in.
    uint32_t state[Nb], input[Nb];
    load_block<Nb>(input, in, decrypt);
    std::memcpy(state, input, sizeof state);
    if (iv != nullptr && !decrypt)
      for (int c = 0; c < Nb; ++c) state[c] ^= chain[c];
    rijndael_block<Nb>(state, T, sbox, rk, rounds);
    if (iv != nullptr) {
      if (decrypt) {
        // CBC decryption adds the previous ciphertext after the block function, where encryption
        // added it before.
        for (int c = 0; c < Nb; ++c) state[c] ^= chain[c];
        std::memcpy(chain, input, sizeof chain);
      } else {
        std::memcpy(chain, state, sizeof chain);
      }
    }
    // With a null out no blocks are stored, but the chain still advances and iv receives its final
    // value.
    if (out != nullptr) {
      store_block<Nb>(out, state, decrypt);
      out += kBlock;
    }
  }
  // Hands the last ciphertext block back through iv, so a message can be split over several calls.
  // With no input, iv comes back unchanged.
  if (iv != nullptr) store_block<Nb>(iv, chain, decrypt);
  secure_zero(chain, sizeof chain);
}

// ---------------------------------------------------------------------------
// Choice of the 16-byte core

bool detect_instructions() {
#if defined(__x86_64__) || defined(__i386__)
  // GCC requires this before __builtin_cpu_supports if the call may come ahead of static
  // constructors, for instance from another file's initializer.
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

std::atomic<bool>& hardware_switch() {
  // Initialized on first use, so it is ready whatever the order of static initialization. It
  // starts on when the CPU has the instructions.
  static std::atomic<bool> on{aes_cpu_has_instructions()};
  return on;
}

uint32_t sub_word(uint32_t w) {
  return column(kSbox[w >> 24], kSbox[(w >> 16) & 0xFF], kSbox[(w >> 8) & 0xFF], kSbox[w & 0xFF]);
}

// The inverse mixing step of one column.
uint32_t inverse_mix(uint32_t w) {
  const auto& D = kDecryptTables.t;
  // The decryption tables begin with the inverse S-box. Passing each byte through kSbox first
  // cancels that and leaves only the mixing.
  return D[0][kSbox[w >> 24]] ^ D[1][kSbox[(w >> 16) & 0xFF]] ^ D[2][kSbox[(w >> 8) & 0xFF]] ^
         D[3][kSbox[w & 0xFF]];
}

bool allowed_length(int length) {
  return length == 16 || length == 24 || length == 32;
}

}  // namespace

// ---------------------------------------------------------------------------
// The 16-byte core and the switch between its two forms

bool aes_cpu_has_instructions() {
  static const bool present = detect_instructions();
  return present;
}

// Returns the resulting state, not the request: asking for true on a CPU without the instructions
// leaves the switch off and returns false.
bool aes_use_hardware(bool on) {
  hardware_switch().store(on && aes_cpu_has_instructions());
  return aes_hardware_in_use();
}

bool aes_hardware_in_use() {
  // Relaxed order is enough, as the flag only picks a code path and publishes no other data.
  return hardware_switch().load(std::memory_order_relaxed);
}

// The 128 is the block size in bits: Vrisk_aes sends keys of all three lengths here when the block
// is 16 bytes.
void aes128_asm(int decrypt, const uint32_t (*tables)[256], const uint8_t* sbox,
                const uint32_t* schedule, const uint32_t* scheduleEnd, uint8_t* iv,
                const uint8_t* in, const uint8_t* inEnd, uint8_t* out) {
  // A schedule holds rounds + 1 keys of four words, so 44 words mean 10 rounds and 60 mean 14.
  int rounds = static_cast<int>(scheduleEnd - schedule) / 4 - 1;
#if defined(__x86_64__)
  if (aes_hardware_in_use()) {
    size_t blocks = static_cast<size_t>(inEnd - in) / 16;
    if (decrypt) {
      static const bool vector_aes = cpu_has_vaes_avx2();
      constexpr size_t kVectorAesGroup = 16;
      // The wide path needs a real output buffer, because out is advanced past the finished
      // blocks, and at least one full group of input.
      if (vector_aes && out != nullptr && blocks >= kVectorAesGroup) {
        // The return value counts blocks, not bytes. The call below takes the remainder and
        // continues the chain through the same iv.
        const size_t done = aes128_vaes_decrypt(schedule, rounds, iv, in, blocks, out);
        in += 16 * done;
        out += 16 * done;
        blocks -= done;
      }
      aes128_hw_decrypt(schedule, rounds, iv, in, blocks, out);
    } else
      aes128_hw_encrypt(schedule, rounds, iv, in, blocks, out);
    return;
  }
#endif
  rijndael_blocks<4>(decrypt != 0, tables, sbox, schedule, rounds, iv, in, inEnd, out);
}

}  // namespace vrisk

using vrisk::AesKeyBody;

int Vrisk_aesKey(void** handle, void* context, int flag, const unsigned char* key, int keyLength,
                 int blockLength) {
  // All arguments are checked before allocation, so a refused call creates no key object.
  if (flag != 0 || !vrisk::allowed_length(keyLength) || !vrisk::allowed_length(blockLength) ||
      key == nullptr)
    return Vrisk_ERR_UNSUPPORTED;
  auto* body = static_cast<AesKeyBody*>(
      Vrisk_new(handle, context, Vrisk_T_AES_KEY, static_cast<int>(sizeof(AesKeyBody))));
  if (body == nullptr) return Vrisk_ERR_NO_MEMORY;
  std::memset(body, 0, sizeof *body);

  const int nk = keyLength / 4;
  const int nb = blockLength / 4;
  // The larger of key and block length sets the round count: a 16-byte block with a 32-byte key
  // gives 8 + 6 = 14 rounds and 4 * 15 = 60 words.
  const int rounds = (nk > nb ? nk : nb) + 6;
  const int words = nb * (rounds + 1);
  body->blockLength = blockLength;
  body->scheduleWords = words;
  uint32_t* w = body->encryptSchedule;
  // The schedule starts with the key itself; later words derive from the word before and the one
  // nk places back.
  for (int i = 0; i < nk; ++i) w[i] = vrisk::byte_order::load_be32(key + 4 * i);
  for (int i = nk; i < words; ++i) {
    uint32_t t = w[i - 1];
    // Rotating right by 24 is the left rotation by one byte that the key schedule needs. Only
    // 32-byte keys take the extra substitution halfway through each group of eight.
    if (i % nk == 0)
      t = vrisk::sub_word(vrisk::rotr32(t, 24)) ^ vrisk::RCON[i / nk - 1];
    else if (nk == 8 && i % nk == 4)
      t = vrisk::sub_word(t);
    w[i] = w[i - nk] ^ t;
  }
  // The equivalent inverse cipher: the schedule reversed word by word, with
  // the inverse mixing step on every round key but the first and the last.
  uint32_t* d = body->decryptSchedule;
  // For 44 words, d[0] to d[3] are w[43] to w[40]. This reverses the columns within each round key
  // too, matching the reversed order in load_block. The mixing lets decryption add the key after
  // its table lookups, as encryption does.
  for (int i = 0; i < words; ++i) {
    uint32_t word = w[words - 1 - i];
    d[i] = (i < nb || i >= words - nb) ? word : vrisk::inverse_mix(word);
  }
  return 0;
}

// Returns the block length on success, not the number of bytes processed. It adds and removes no
// padding, so length must be a multiple of the block length.
int Vrisk_aes(void* key, int decrypt, unsigned char* iv, const unsigned char* in,
              unsigned char* out, int length) {
  auto* body = vrisk::body_if<AesKeyBody>(key, Vrisk_T_AES_KEY);
  if (body == nullptr || !vrisk::allowed_length(body->blockLength)) return Vrisk_ERR_UNSUPPORTED;
  const int block = body->blockLength;
  if (length < 0 || length % block != 0) return Vrisk_ERR_UNSUPPORTED;
  // Empty input succeeds without touching iv or out.
  if (length == 0) return block;
  const int nb = block / 4;
  const int words = body->scheduleWords;
  const int rounds = words / nb - 1;
  // The round count is recovered from the stored word count. Multiplying back catches a count that
  // the division truncated, and the range check keeps the rounds within what the key setup
  // produces.
  if (rounds < 10 || rounds > 14 || words != nb * (rounds + 1)) return Vrisk_ERR_UNSUPPORTED;

  const bool backwards = decrypt != 0;
  // Schedule, tables and S-box must all be for the same direction, as the round code itself does
  // not know which one it runs.
  const uint32_t* schedule = backwards ? body->decryptSchedule : body->encryptSchedule;
  const uint32_t(*T)[256] = backwards ? vrisk::kDecryptTables.t : vrisk::kEncryptTables.t;
  const uint8_t* sbox = backwards ? vrisk::kInverseSbox.data() : vrisk::kSbox.data();
  const unsigned char* end = in + length;
  switch (nb) {
    case 4:
      vrisk::aes128_asm(backwards, T, sbox, schedule, schedule + words, iv, in, end, out);
      break;
    case 6:
      vrisk::rijndael_blocks<6>(backwards, T, sbox, schedule, rounds, iv, in, end, out);
      break;
    // Only 32-byte blocks reach this, since the length check above admits just 16, 24 and 32.
    default:
      vrisk::rijndael_blocks<8>(backwards, T, sbox, schedule, rounds, iv, in, end, out);
      break;
  }
  return block;
}
