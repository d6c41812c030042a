// The PKCS#12 v1.0 key derivation (appendix B) with SHA-1, and its MAC.
// Everything lives on the stack and is wiped on the way out.
#include <cstring>

#include "cipher/digest_bodies.h"
#include "cipher/object_block.h"
#include "cipher/wiped.h"

namespace {

constexpr int kU = 20;  // SHA-1 output
constexpr int kV = 64;  // SHA-1 block
constexpr int kMacId = 3;

// Zero stays zero, so an empty salt or password adds no block. Otherwise 1 to 64 give 64, and 65
// gives 128.
int round_up_to_block(int length) {
  return length == 0 ? 0 : (length + kV - 1) / kV * kV;
}

// Fills length bytes of out with the source repeated.
void repeat(unsigned char* out, int length, const unsigned char* source, int sourceLength) {
  // sourceLength must not be zero when length is positive, as it is the divisor; the callers test
  // for an empty salt or password first.
  for (int i = 0; i < length; ++i) out[i] = source[i % sourceLength];
}

// block = (block + b + 1) mod 2^512, both 64 bytes big-endian.
void add_one_plus(unsigned char* block, const unsigned char* b) {
  // Starting the carry at 1 adds the extra one. A step sums to at most 255 + 255 + 1 = 511, so the
  // carry stays 0 or 1, and dropping the last one gives the modulus.
  unsigned carry = 1;
  for (int i = kV - 1; i >= 0; --i) {
    carry += static_cast<unsigned>(block[i]) + b[i];
    block[i] = static_cast<unsigned char>(carry);
    carry >>= 8;
  }
}

// HMAC-SHA-1 with a 20-byte key; the inner hash runs on a state image in
// this frame.
void hmac_sha1(const unsigned char* key, const unsigned char* data, int length,
               unsigned char* out) {
  // The inner hash is written right behind the padded key, so the outer hash can take both in one
  // call.
  vrisk::WipedBytes<kV + kU> pad;
  vrisk::ObjectImage<sizeof(vrisk::Sha1Body)> image(Vrisk_T_SHA1, sizeof(vrisk::Sha1Body));
  void* state = image.handle();
  Vrisk_shaInit(&state, nullptr);
  for (int i = 0; i < kV; ++i) pad[i] = static_cast<unsigned char>((i < kU ? key[i] : 0) ^ 0x36);
  Vrisk_sha(state, pad.data(), kV, nullptr);
  Vrisk_sha(state, data, length, pad.data() + kV);
  for (int i = 0; i < kV; ++i) pad[i] = static_cast<unsigned char>((i < kU ? key[i] : 0) ^ 0x5C);
  Vrisk_sha(nullptr, pad.data(), kV + kU, out);
  vrisk::secure_zero(image.body, sizeof(image.body));
}

}  // namespace

// Returns the number of bytes written or a negative error. With the MAC id, the derived bytes are
// only the HMAC key, and out receives the 20-byte MAC of macData instead.
int p12_pbe(unsigned char* out, int outLength, int iterations, int id,
            const unsigned char* password, int passwordLength, const unsigned char* salt,
            int saltLength, const unsigned char* macData, int macDataLength) {
  if (out == nullptr || outLength < 0 || passwordLength < 0 || saltLength < 0 ||
      (passwordLength > 0 && password == nullptr) || (saltLength > 0 && salt == nullptr) ||
      id < 1 || id > 255) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  // These limits keep the input within its fixed buffer below: rounding adds at most 63 bytes each
  // to salt and password, which the 2 * kV covers.
  if (passwordLength > Vrisk_P12_MAX_PASSWORD || saltLength > Vrisk_P12_MAX_SALT) {
    return Vrisk_ERR_BAD_LENGTH;
  }
  if (iterations > Vrisk_P12_MAX_ITERATIONS) return Vrisk_ERR_UNSUPPORTED;
  if (id == kMacId &&
      (outLength < kU || macDataLength < 0 || (macDataLength > 0 && macData == nullptr))) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  // A count of zero or below is treated as one round.
  const int rounds = iterations > 1 ? iterations : 1;
  const int salt_part = round_up_to_block(saltLength);
  const int i_length = salt_part + round_up_to_block(passwordLength);

  // D || I, then each round's A.
  vrisk::WipedBytes<kV + Vrisk_P12_MAX_SALT + Vrisk_P12_MAX_PASSWORD + 2 * kV> input;
  vrisk::WipedBytes<kV> b;
  vrisk::WipedBytes<kU> a;
  vrisk::WipedBytes<kU> mac_key;
  std::memset(input.data(), id, kV);
  unsigned char* i_part = input.data() + kV;
  if (saltLength > 0) repeat(i_part, salt_part, salt, saltLength);
  if (passwordLength > 0) {
    repeat(i_part + salt_part, i_length - salt_part, password, passwordLength);
  }

  const int wanted = id == kMacId ? kU : outLength;
  unsigned char* target = id == kMacId ? mac_key.data() : out;
  // Each pass yields up to 20 bytes: a 24-byte key takes 20 from the first and 4 from the second.
  for (int produced = 0; produced < wanted;) {
    Vrisk_sha(nullptr, input.data(), kV + i_length, a.data());
    // The hash above was round one, hence the start at 1.
    for (int r = 1; r < rounds; ++r) Vrisk_sha(nullptr, a.data(), kU, a.data());
    const int take = wanted - produced < kU ? wanted - produced : kU;
    std::memcpy(target + produced, a.data(), static_cast<size_t>(take));
    produced += take;
    if (produced < wanted) {
      repeat(b.data(), kV, a.data(), kU);
      // Each 64-byte block is a separate number; no carry passes between blocks. After the last
      // output this step is skipped, as nothing would read the result.
      for (int j = 0; j < i_length; j += kV) add_one_plus(i_part + j, b.data());
    }
  }
  if (id != kMacId) return outLength;
  hmac_sha1(mac_key.data(), macData, macDataLength, out);
  return kU;
}
