// RSA decryption and the removal of its padding. The padding checks of
// PKCS#1 v1.5 and OAEP run over the whole block without a branch on its
// bytes, and every fault ends in the same error, so the time and the answer
// tell an attacker nothing about where a forged block went wrong.
#include <cstring>

#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace vrisk {
namespace {

constexpr int kSha1Size = 20;
constexpr int kMinimumPkcs1Zero = 10;  // at least 8 bytes of PS
constexpr int kOaepFirstPs = 1 + 2 * kSha1Size;

// From start on: the index of the first byte that is zero (wantZero) or
// non-zero, and a mask that is all ones when there is one.
void first_index(const unsigned char* block, int start, int k, bool wantZero, unsigned* index,
                 unsigned* found) {
  unsigned seen = 0;
  unsigned at = 0;
  for (int i = start; i < k; ++i) {
    const unsigned zero = ct_is_zero(block[i]);
    const unsigned hit = (wantZero ? zero : ~zero) & ~seen;
    at |= static_cast<unsigned>(i) & hit;
    seen |= hit;
  }
  *index = at;
  *found = seen;
}

// All ones when a >= b, for values below 2^31.
unsigned ct_at_least(unsigned a, unsigned b) {
  return ~(0u - ((a - b) >> 31));
}

// The message of a PKCS#1 v1.5 block of type 2, or -1.
int unpad_pkcs1(const unsigned char* block, int k, int* start) {
  unsigned good = ct_is_zero(block[0]) & ct_equal(block[1], 2);
  unsigned index = 0, found = 0;
  first_index(block, 2, k, true, &index, &found);
  good &= found & ct_at_least(index, kMinimumPkcs1Zero);
  if (good == 0) return -1;
  *start = static_cast<int>(index) + 1;
  return k - *start;
}

// The message of an OAEP block (unmasked in place), or -1.
int unpad_oaep(unsigned char* block, int k, int* start) {
  unsigned char* seed = block + 1;
  unsigned char* db = block + 1 + kSha1Size;
  const int db_length = k - 1 - kSha1Size;
  _Vrisk_MGF1(seed, kSha1Size, db, db_length);
  _Vrisk_MGF1(db, db_length, seed, kSha1Size);
  unsigned good = ct_is_zero(block[0]);
  const unsigned char* label = oaep_label_hash();
  unsigned difference = 0;
  for (int i = 0; i < kSha1Size; ++i) difference |= db[i] ^ label[i];
  good &= ct_is_zero(difference);
  unsigned index = 0, found = 0;
  first_index(block, kOaepFirstPs, k, false, &index, &found);
  unsigned marker = 0;
  for (int i = kOaepFirstPs; i < k; ++i)
    marker |= block[i] & ct_equal(static_cast<unsigned>(i), index);
  good &= found & ct_equal(marker, 1);
  if (good == 0) return -1;
  *start = static_cast<int>(index) + 1;
  return k - *start;
}

}  // namespace
}  // namespace vrisk

int Vrisk_rsaDecrypt(void* key, int mode, void* /*spare*/, const unsigned char* input, int length,
                     unsigned char* out) {
  if (Vrisk_getType(key) != Vrisk_T_RSA_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
  const int k = static_cast<vrisk::RsaPrivateKeyBody*>(key)->modulusBytes;
  const int padding = vrisk::encryption_padding(mode);
  if (padding < 0) return padding;
  if (out == nullptr) return k;
  if (length != k) return Vrisk_ERR_DATA_LENGTH;
  // OAEP needs room for the two 20-byte hashes, the 01 and the leading zero.
  if (padding == vrisk::kPadOaep && k < 2 * 20 + 2) return Vrisk_ERR_BAD_ARGUMENT;
  if (padding == vrisk::kPadPkcs1 && k < 11) return Vrisk_ERR_BAD_ARGUMENT;
  vrisk::WipedBytes<4 * bn_MAX_DIGITS> block;
  if (k > static_cast<int>(block.size())) return Vrisk_ERR_DATA_LENGTH;
  const int status = _Vrisk_rsa(key, vrisk::kRsaPrivate, block.data(), input);
  if (status < 0) return status;
  int start = 0;
  int message_length = k;
  if (padding == vrisk::kPadPkcs1) {
    message_length = vrisk::unpad_pkcs1(block.data(), k, &start);
  } else if (padding == vrisk::kPadOaep) {
    message_length = vrisk::unpad_oaep(block.data(), k, &start);
  }
  if (message_length < 0) return Vrisk_ERR_BAD_ARGUMENT;
  std::memcpy(out, block.data() + start, static_cast<size_t>(message_length));
  return message_length;
}
