// RSA signature verification: the public operation on the signature, then
// the block rebuilt from the message and compared whole.
#include <cstring>

#include "cipher/rsa_internal.h"
#include "cipher/wiped.h"

namespace {

// The fewest FF bytes that PKCS#1 allows a signer.
constexpr int kVerifierMinimumFill = 8;

}  // namespace

// Returns 1 for a match, 0 for a signature that does not match or cannot be used, and an error
// code for a wrong key type, an unsupported mode or a failed hash.
int Vrisk_rsaVerify(void* key, int mode, void* /*spare*/, const unsigned char* message, int length,
                    const unsigned char* signature, int signatureLength, void* /*spare2*/) {
  const int type = Vrisk_getType(key);
  if (type != Vrisk_T_RSA_PUBLIC && type != Vrisk_T_RSA_PRIVATE) return Vrisk_ERR_WRONG_TYPE;
  auto* body = static_cast<vrisk::RsaPublicKeyBody*>(key);
  const int k = body->modulusBytes;
  const int padding = mode & vrisk::kPaddingMask;
  if (padding != vrisk::kPadNone && padding != vrisk::kPadPkcs1 && padding != vrisk::kPadIso9796) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  const int id = mode & vrisk::kHashIdMask;
  if (padding == vrisk::kPadPkcs1 && id != 0 && DIGEST_INFOS[id] == nullptr) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  // The signature must be exactly k bytes; a shorter one is not extended with zeros.
  if (signatureLength != k || signature == nullptr || length < 0) return 0;
  unsigned char digest[64];
  const unsigned char* input = nullptr;
  const int input_length = vrisk::rsa_signature_input(mode, message, length, digest, &input);
  if (input_length < 0) return input_length;
  const int bits = bn_bitLen(body->n, body->modulusDigits);
  if (padding == vrisk::kPadIso9796 && 16 * input_length > bits + 4) return Vrisk_ERR_DATA_LENGTH;
  if (k > 4 * bn_MAX_DIGITS) return 0;

  vrisk::WipedBytes<4 * bn_MAX_DIGITS> recovered, expected;
  // With the ISO 9796 flag, _Vrisk_rsa replaces a result whose low four bits are not 6 by n minus
  // it. The signer may have sent n - y instead of y, and this brings both back to the block that
  // ends in 6.
  const int flags = vrisk::kRsaPublic | (padding == vrisk::kPadIso9796 ? vrisk::kRsaIso9796 : 0);
  // A signature number not below n fails here and counts as a mismatch, not as an error.
  if (_Vrisk_rsa(key, flags, recovered.data(), signature) < 0) return 0;
  if (input_length > k) return 0;
  switch (padding) {
    case vrisk::kPadPkcs1: {
      const unsigned char* info = DIGEST_INFOS[id];
      // The signer reports this length mismatch as unsupported; here it only means that no such
      // signature can match.
      if (info != nullptr && input_length != info[1]) return 0;
      if (vrisk::pkcs1_signature_block(expected.data(), k, info != nullptr ? info + 2 : nullptr,
                                       info != nullptr ? info[0] : 0, input, input_length,
                                       kVerifierMinimumFill) < 0) {
        return 0;
      }
      break;
    }
    case vrisk::kPadIso9796:
      if (input_length == 0) return 0;
      vrisk::iso9796_block(expected.data(), k, bits, input, input_length);
      break;
    // Only kPadNone gets here, as other paddings were turned away at the top. A 20-byte input with
    // k = 128 stands behind 108 zero bytes.
    default:
      std::memset(expected.data(), 0, static_cast<size_t>(k - input_length));
      vrisk::move_bytes(expected.data() + k - input_length, input, input_length);
      break;
  }
  // Comparing all k bytes means the recovered block is never parsed, so fill, prefix and data must
  // each be exactly as rebuilt.
  return std::memcmp(expected.data(), recovered.data(), static_cast<size_t>(k)) == 0 ? 1 : 0;
}
