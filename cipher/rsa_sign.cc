// RSA signatures: PKCS#1 v1.5 with DigestInfo, ISO/IEC 9796:1991, or the
// data unpadded.
#include <cstring>

#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace {

// PKCS#1 asks for 8 bytes of FF; this signer always writes at least one more.
constexpr int kSignerMinimumFill = 9;

}  // namespace

// Builds the padded block in a local buffer and hands it to _Vrisk_rsa; success gives k, the
// number of bytes written to out.
int Vrisk_rsaSign(void* key, int mode, void* /*spare*/, const unsigned char* message, int length,
                  unsigned char* out) {
  if (Vrisk_getType(key) != Vrisk_T_RSA_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
  auto* body = static_cast<vrisk::RsaPrivateKeyBody*>(key);
  const int k = body->modulusBytes;
  // A null out is a size query, answered before the message or the mode is looked at.
  if (out == nullptr) return k;
  if (length < 0) return Vrisk_ERR_UNSUPPORTED;
  unsigned char digest[64];
  const unsigned char* input = nullptr;
  const int input_length = vrisk::rsa_signature_input(mode, message, length, digest, &input);
  if (input_length < 0) return input_length;
  // Keeps k - input_length from going negative, which kPadNone uses as a fill size.
  if (input_length > k) return Vrisk_ERR_UNSUPPORTED;
  vrisk::WipedBytes<4 * bn_MAX_DIGITS> block;
  if (k > static_cast<int>(block.size())) return Vrisk_ERR_DATA_LENGTH;
  const int id = mode & vrisk::kHashIdMask;
  int flags = vrisk::kRsaPrivate;
  switch (mode & vrisk::kPaddingMask) {
    case vrisk::kPadPkcs1: {
      // Byte 0 of an entry is the prefix length, byte 1 the digest length it goes with, and the
      // prefix starts at byte 2. Id 0 may have no entry; the input is then padded without a
      // prefix, so with k = 128 it can be at most 128 - 3 - 9 = 116 bytes.
      const unsigned char* info = DIGEST_INFOS[id];
      if (id != 0 && info == nullptr) return Vrisk_ERR_UNSUPPORTED;
      if (info != nullptr && input_length != info[1]) return Vrisk_ERR_UNSUPPORTED;
      const int status = vrisk::pkcs1_signature_block(
          block.data(), k, info != nullptr ? info + 2 : nullptr, info != nullptr ? info[0] : 0,
          input, input_length, kSignerMinimumFill);
      if (status < 0) return status;
      break;
    }
    case vrisk::kPadIso9796: {
      const int bits = bn_bitLen(body->n, body->modulusDigits);
      // Each message byte takes two block bytes, itself and its shadow: a 1024-bit modulus allows
      // 1028 / 16, so 64 bytes.
      if (input_length == 0 || 16 * input_length > bits + 4) return Vrisk_ERR_DATA_LENGTH;
      vrisk::iso9796_block(block.data(), k, bits, input, input_length);
      flags |= vrisk::kRsaIso9796;
      break;
    }
    case vrisk::kPadNone:
      std::memset(block.data(), 0, static_cast<size_t>(k - input_length));
      vrisk::move_bytes(block.data() + k - input_length, input, input_length);
      break;
    default:
      return Vrisk_ERR_UNSUPPORTED;
  }
  const int status = _Vrisk_rsa(key, flags, out, block.data());
  return status < 0 ? status : k;
}
