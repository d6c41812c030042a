// RSA encryption with no padding, PKCS#1 v1.5 block type 2, or OAEP with
// SHA-1, MGF1-SHA-1 and an empty label.
#include <cstring>

#include "cipher/object_block.h"
#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace vrisk {
namespace {

// Builds a k-byte block that ends with the message and applies the public-key operation to it.
// Vrisk_rsaEncrypt checks the key type, mode and lengths, copies the message to the tail of a
// wiped buffer, and has the chosen padding fill the bytes in front before _Vrisk_rsa writes to
// out. Both padded modes need a software context on the key for their random bytes. Decryption
// compares against the same label hash through oaep_label_hash.
constexpr int kSha1Size = 20;

// SHA-1 of the empty string: the hash of OAEP's empty label.
const unsigned char kEmptyLabelHash[kSha1Size] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b,
                                                  0x0d, 0x32, 0x55, 0xbf, 0xef, 0x95, 0x60,
                                                  0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

bool software_context(void* context) {
  return context != nullptr && Vrisk_getType(context) == Vrisk_T_SW_CONTEXT;
}

// PS of count non-zero random bytes, drawn one at a time.
int fill_nonzero(void* context, unsigned char* out, int count) {
  for (int i = 0; i < count; ++i) {
    // A zero is drawn again, because unpad_pkcs1 takes the first zero after the 02 as the end of
    // PS.
    do {
      const int byte = Vrisk_rngByte(context);
      if (byte < 0) return byte;
      out[i] = static_cast<unsigned char>(byte);
    } while (out[i] == 0);
  }
  return 0;
}

int pad_pkcs1(void* context, unsigned char* block, int k, int length) {
  if (length > k - 12) return Vrisk_ERR_DATA_LENGTH;
  if (!software_context(context)) return Vrisk_ERR_WRONG_TYPE;
  block[0] = 0;
  block[1] = 2;
  block[k - length - 1] = 0;
  return fill_nonzero(context, block + 2, k - length - 3);
}

int pad_oaep(void* context, unsigned char* block, int k, int length) {
  if (length > k - 42) return Vrisk_ERR_BAD_LENGTH;
  if (!software_context(context)) return Vrisk_ERR_WRONG_TYPE;
  unsigned char* seed = block + 1;
  unsigned char* db = block + 1 + kSha1Size;
  const int db_length = k - 1 - kSha1Size;
  std::memcpy(db, kEmptyLabelHash, kSha1Size);
  // With k = 128 and a 10-byte message, db is 107 bytes: 20 of hash, 76 zeros, the 01 at index 96
  // and the message from 97.
  std::memset(db + kSha1Size, 0, static_cast<size_t>(db_length - kSha1Size - length - 1));
  db[db_length - length - 1] = 1;
  const int drawn = Vrisk_rng(context, seed, kSha1Size, nullptr);
  if (drawn < 0) return drawn;
  block[0] = 0;
  // The order is fixed: db is masked from the plain seed, then the seed from the masked db.
  // unpad_oaep undoes the two steps in reverse.
  _Vrisk_MGF1(db, db_length, seed, kSha1Size);
  _Vrisk_MGF1(seed, kSha1Size, db, db_length);
  return 0;
}

}  // namespace

const unsigned char* oaep_label_hash() {
  return kEmptyLabelHash;
}

}  // namespace vrisk

int Vrisk_rsaEncrypt(void* key, int mode, void* /*spare*/, const unsigned char* message, int length,
                     unsigned char* out) {
  const int type = Vrisk_getType(key);
  if (type != Vrisk_T_RSA_PUBLIC && type != Vrisk_T_RSA_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
  const int k = static_cast<vrisk::RsaPublicKeyBody*>(key)->modulusBytes;
  const int padding = vrisk::encryption_padding(mode);
  if (padding < 0) return padding;
  // A null out asks for the output size, so it is answered before length is checked.
  if (out == nullptr) return k;
  if (length < 0 || length > k) return Vrisk_ERR_DATA_LENGTH;
  void* context = vrisk::header_of(key)->context;
  vrisk::WipedBytes<4 * bn_MAX_DIGITS> block;
  if (k > static_cast<int>(block.size())) return Vrisk_ERR_DATA_LENGTH;
  // The padding routines rely on the message already being at the tail and write only in front of
  // it.
  vrisk::move_bytes(block.data() + k - length, message, length);
  int status = 0;
  switch (padding) {
    case vrisk::kPadNone:
      std::memset(block.data(), 0, static_cast<size_t>(k - length));
      break;
    case vrisk::kPadPkcs1:
      status = vrisk::pad_pkcs1(context, block.data(), k, length);
      break;
    default:
      status = vrisk::pad_oaep(context, block.data(), k, length);
      break;
  }
  if (status < 0) return status;
  status = _Vrisk_rsa(key, vrisk::kRsaPublic, out, block.data());
  return status < 0 ? status : k;
}
