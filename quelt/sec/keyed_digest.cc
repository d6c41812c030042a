// Signing and checking with a shared secret key: the signature of a message
// is its HMAC-SHA-256 under the key; checking recomputes it and compares in
// constant time. Secret keys are random bytes from libcrypto's generator.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "sec_internal.h"

namespace {

using quelt_sec::hasBytes;

// A message may be empty (value NULL), a key may not.
bool validMessage(const sec_buffer_t message) {
  return message && (message->length == 0 || message->value);
}

int keyedDigest(const sec_buffer_t key, uint32_t flags, const sec_buffer_t message,
                unsigned char (&digest)[SEC_KEYED_DIGEST_LENGTH]) {
  if (!hasBytes(key) || key->length > SEC_MAX_KEY_LENGTH || !validMessage(message))
    return SEC_E_ARGUMENT;
  if (flags != SEC_F_KEYED_DIGEST) return SEC_E_FLAGS;
  unsigned int length = 0;
  static const unsigned char kNothing = 0;
  const unsigned char* data =
      message->length ? static_cast<const unsigned char*>(message->value) : &kNothing;
  if (!HMAC(EVP_sha256(), key->value, static_cast<int>(key->length), data, message->length, digest,
            &length) ||
      length != SEC_KEYED_DIGEST_LENGTH)
    return SEC_E_CRYPTO;
  return SEC_E_OK;
}

}  // namespace

extern "C" int sec_prepare_message(sec_buffer_t key, uint32_t flags, sec_buffer_t message,
                                   sec_buffer_t signature) {
  if (!signature) return SEC_E_ARGUMENT;
  signature->length = 0;
  signature->value = nullptr;
  unsigned char digest[SEC_KEYED_DIGEST_LENGTH];
  int rc = keyedDigest(key, flags, message, digest);
  if (rc == SEC_E_OK) rc = quelt_sec::fillBuffer(signature, digest, sizeof digest);
  OPENSSL_cleanse(digest, sizeof digest);
  return rc;
}

extern "C" int sec_process_message(sec_buffer_t key, uint32_t flags, sec_buffer_t message,
                                   sec_buffer_t signature) {
  if (!hasBytes(signature)) return SEC_E_ARGUMENT;
  unsigned char digest[SEC_KEYED_DIGEST_LENGTH];
  int rc = keyedDigest(key, flags, message, digest);
  if (rc == SEC_E_OK) {
    // The length is public; only the bytes are compared in constant time.
    if (signature->length != SEC_KEYED_DIGEST_LENGTH ||
        CRYPTO_memcmp(digest, signature->value, SEC_KEYED_DIGEST_LENGTH) != 0)
      rc = SEC_E_SIGNATURE;
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return rc;
}

extern "C" int sec_generate_key(sec_buffer_t key) {
  if (!key) return SEC_E_ARGUMENT;
  key->length = 0;
  key->value = nullptr;
  quelt_sec::SecretBytes fresh(SEC_SECRET_KEY_LENGTH);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return SEC_E_CRYPTO;
  return quelt_sec::fillBuffer(key, fresh.data(), fresh.size());
}
