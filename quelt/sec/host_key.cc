// This node's host key pair: an Ed25519 key made the first time it is needed
// and kept under the state root (private key as unencrypted PKCS#8 PEM, mode
// 0600; public key as hex text). The node's host token is its raw 32-byte
// public key; other nodes trust it through their token stores.
#include <openssl/pem.h>

#include <memory>
#include <mutex>
#include <string>

#include "openssl_handles.h"
#include "quelt/cu/root.h"
#include "sec_internal.h"

namespace {

using quelt_sec::Bio;
using quelt_sec::MdCtx;
using quelt_sec::Pkey;

// Serialises the making of the key pair among this process's threads;
// createFileOnce settles races with other processes.
std::mutex host_key_mutex;

Pkey parsePrivateKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

bool publicKeyBytes(EVP_PKEY* key, unsigned char (&bytes)[SEC_HOST_PUBLIC_KEY_LENGTH]) {
  size_t length = sizeof bytes;
  return EVP_PKEY_get_raw_public_key(key, bytes, &length) == 1 && length == sizeof bytes;
}

// Makes a new key pair and puts its files in place (unless another process
// was first).
int createHostKey() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return SEC_E_CRYPTO;
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return SEC_E_CRYPTO;
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || !data) return SEC_E_CRYPTO;
  quelt_sec::SecretBytes pem(data, static_cast<size_t>(length));
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  if (!quelt_sec::createFileOnce(quelt_cu::rootPath(quelt_sec::kHostPrivateKeyPath), text))
    return SEC_E_STORAGE;
  return SEC_E_OK;
}

// The host key, made first when there is none.
int loadHostKey(Pkey* out) {
  std::lock_guard<std::mutex> lock(host_key_mutex);
  const std::string path = quelt_cu::rootPath(quelt_sec::kHostPrivateKeyPath);
  std::string pem;
  if (!quelt_sec::readWholeFile(path, &pem)) {
    if (int rc = createHostKey()) return rc;
    if (!quelt_sec::readWholeFile(path, &pem)) return SEC_E_STORAGE;
  }
  Pkey key = parsePrivateKey(pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) return SEC_E_STORAGE;
  // The public key file is for operators and peers' set-up; it is rewritten
  // from the private key when missing.
  unsigned char public_key[SEC_HOST_PUBLIC_KEY_LENGTH];
  if (!publicKeyBytes(key.get(), public_key)) return SEC_E_CRYPTO;
  const std::string public_path = quelt_cu::rootPath(quelt_sec::kHostPublicKeyPath);
  std::string existing;
  if (!quelt_sec::readWholeFile(public_path, &existing))
    quelt_sec::createFileOnce(public_path, quelt_sec::toHex(public_key, sizeof public_key) + "\n");
  *out = std::move(key);
  return SEC_E_OK;
}

}  // namespace

extern "C" int sec_get_localhost_token(int token_type, sec_buffer_t token) {
  if (!token) return SEC_E_ARGUMENT;
  token->length = 0;
  token->value = nullptr;
  if (token_type != SEC_TOKEN_HOST_PUBLIC_KEY) return SEC_E_TOKEN_TYPE;
  Pkey key;
  if (int rc = loadHostKey(&key)) return rc;
  unsigned char public_key[SEC_HOST_PUBLIC_KEY_LENGTH];
  if (!publicKeyBytes(key.get(), public_key)) return SEC_E_CRYPTO;
  return quelt_sec::fillBuffer(token, public_key, sizeof public_key);
}

extern "C" int sec_sign_with_host_key(sec_buffer_t data, sec_buffer_t signature) {
  if (!signature) return SEC_E_ARGUMENT;
  signature->length = 0;
  signature->value = nullptr;
  if (!data || (data->length && !data->value)) return SEC_E_ARGUMENT;
  Pkey key;
  if (int rc = loadHostKey(&key)) return rc;
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned char bytes[SEC_HOST_SIGNATURE_LENGTH];
  size_t length = sizeof bytes;
  static const unsigned char kNothing = 0;
  const unsigned char* message =
      data->length ? static_cast<const unsigned char*>(data->value) : &kNothing;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), bytes, &length, message, data->length) != 1 ||
      length != sizeof bytes)
    return SEC_E_CRYPTO;
  return quelt_sec::fillBuffer(signature, bytes, length);
}

extern "C" int sec_verify_host_signature(sec_buffer_t token, sec_buffer_t data,
                                         sec_buffer_t signature) {
  if (!quelt_sec::hasBytes(token) || !quelt_sec::hasBytes(signature) || !data ||
      (data->length && !data->value))
    return SEC_E_ARGUMENT;
  if (token->length != SEC_HOST_PUBLIC_KEY_LENGTH) return SEC_E_TOKEN_TYPE;
  Pkey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, static_cast<const unsigned char*>(token->value), token->length));
  if (!key) return SEC_E_TOKEN_TYPE;
  if (signature->length != SEC_HOST_SIGNATURE_LENGTH) return SEC_E_SIGNATURE;
  MdCtx ctx(EVP_MD_CTX_new());
  static const unsigned char kNothing = 0;
  const unsigned char* message =
      data->length ? static_cast<const unsigned char*>(data->value) : &kNothing;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return SEC_E_CRYPTO;
  int verdict = EVP_DigestVerify(ctx.get(), static_cast<const unsigned char*>(signature->value),
                                 signature->length, message, data->length);
  return verdict == 1 ? SEC_E_OK : SEC_E_SIGNATURE;
}
