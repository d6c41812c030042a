// RSA host keys: this node's own RSA key pair (1024 bits, made the first
// time it is needed, kept as blobs in hex text at mode 0600 beside the
// Ed25519 host key) and the RSA public keys of other hosts that this node
// trusts, in their own trusted store. Peers use them to send this node
// messages that only it can open, and to check what a trusted host sent.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quelt/cu/root.h"
#include "rsa_blob.h"

namespace {

using quelt_sec::SecretBytes;

// Serialises the making of the key pair among this process's threads;
// createFileOnce settles races with other processes.
std::mutex rsa_key_mutex;

bool readBlobFile(const char* path, SecretBytes* blob) {
  std::string text;
  if (!quelt_sec::readWholeFile(quelt_cu::rootPath(path), &text)) return false;
  std::vector<unsigned char> bytes;
  const bool read = !text.empty() && text.back() == '\n' &&
                    quelt_sec::fromHex(std::string_view(text).substr(0, text.size() - 1), &bytes);
  if (read) *blob = SecretBytes(bytes.data(), bytes.size());
  OPENSSL_cleanse(text.data(), text.size());
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  return read && blob->size() >= 3 && quelt_sec::rsaBlobLength(blob->data()) == blob->size();
}

bool writeBlobFileOnce(const char* path, const SecretBytes& blob) {
  std::string text = quelt_sec::toHex(blob.data(), blob.size()) + "\n";
  const bool written = quelt_sec::createFileOnce(quelt_cu::rootPath(path), text);
  OPENSSL_cleanse(text.data(), text.size());
  return written;
}

int createKeyPair() {
  quelt_sec::Pkey key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(SEC_HOST_RSA_KEY_BITS)));
  if (!key) return SEC_E_CRYPTO;
  SecretBytes blob;
  if (quelt_sec::rsaBlobFromKey(key.get(), SEC_RSA_BLOB_PRIVATE, &blob)) return SEC_E_CRYPTO;
  return writeBlobFileOnce(quelt_sec::kHostRsaPrivateKeyPath, blob) ? SEC_E_OK : SEC_E_STORAGE;
}

// This node's pair as blobs; made first when there is none, and the public
// file written again from the private key when it is missing.
int loadKeyPair(SecretBytes* private_blob, SecretBytes* public_blob) {
  std::lock_guard<std::mutex> lock(rsa_key_mutex);
  if (!readBlobFile(quelt_sec::kHostRsaPrivateKeyPath, private_blob)) {
    if (int rc = createKeyPair()) return rc;
    if (!readBlobFile(quelt_sec::kHostRsaPrivateKeyPath, private_blob)) return SEC_E_STORAGE;
  }
  if (private_blob->data()[0] != SEC_RSA_BLOB_PRIVATE) return SEC_E_STORAGE;
  if (readBlobFile(quelt_sec::kHostRsaPublicKeyPath, public_blob) &&
      public_blob->data()[0] == SEC_RSA_BLOB_PUBLIC)
    return SEC_E_OK;
  quelt_sec::Pkey key;
  if (quelt_sec::rsaKeyFromBlob(private_blob->data(), &key) ||
      quelt_sec::rsaBlobFromKey(key.get(), SEC_RSA_BLOB_PUBLIC, public_blob))
    return SEC_E_STORAGE;
  writeBlobFileOnce(quelt_sec::kHostRsaPublicKeyPath, *public_blob);
  return SEC_E_OK;
}

// The key type of a blob by its modulus size; 0 for other sizes.
uint32_t keyTypeOf(const SecretBytes& blob) {
  const int bits = blob.data()[1] << 8 | blob.data()[2];
  if (bits == 512) return SEC_KEY_TYPE_RSA_512;
  if (bits == 1024) return SEC_KEY_TYPE_RSA_1024;
  return 0;
}

void clearKey(sec_key_t key) {
  if (!key) return;
  key->type = 0;
  key->version = 0;
  key->length = 0;
  key->value = nullptr;
  key->schedule = nullptr;
}

int fillKey(sec_key_t key, const SecretBytes& blob) {
  sec_buffer_desc bytes;
  if (int rc = quelt_sec::fillBuffer(&bytes, blob.data(), blob.size())) return rc;
  key->type = keyTypeOf(blob);
  key->version = 0;
  key->length = bytes.length;
  key->value = bytes.value;
  key->schedule = nullptr;
  return SEC_E_OK;
}

}  // namespace

extern "C" int sec_read_host_keys(const char* host_name, sec_key_t private_key,
                                  sec_key_t public_key) {
  clearKey(private_key);
  clearKey(public_key);
  if (host_name) {
    if (private_key || !public_key) return SEC_E_ARGUMENT;
    std::vector<unsigned char> bytes;
    if (int rc = quelt_sec::readTrusted(quelt_sec::kTrustedHostKeys, host_name, &bytes)) return rc;
    SecretBytes blob(bytes.data(), bytes.size());
    if (blob.size() < 3 || quelt_sec::rsaBlobLength(blob.data()) != blob.size() ||
        blob.data()[0] != SEC_RSA_BLOB_PUBLIC)
      return SEC_E_TRUSTED_HOSTS_FILE;
    return fillKey(public_key, blob);
  }
  if (!private_key && !public_key) return SEC_E_ARGUMENT;
  SecretBytes private_blob, public_blob;
  if (int rc = loadKeyPair(&private_blob, &public_blob)) return rc;
  if (private_key)
    if (int rc = fillKey(private_key, private_blob)) return rc;
  if (public_key) {
    if (int rc = fillKey(public_key, public_blob)) {
      sec_release_key(private_key);
      clearKey(private_key);
      return rc;
    }
  }
  return SEC_E_OK;
}

extern "C" int sec_store_host_public_key(const char* host_name, sec_key_t public_key) {
  if (!public_key || !public_key->value || public_key->length < 3) return SEC_E_ARGUMENT;
  SecretBytes blob(public_key->value, static_cast<size_t>(public_key->length));
  if (blob.data()[0] != SEC_RSA_BLOB_PUBLIC ||
      quelt_sec::rsaBlobLength(blob.data()) != blob.size() || keyTypeOf(blob) == 0 ||
      keyTypeOf(blob) != public_key->type)
    return SEC_E_TOKEN_TYPE;
  quelt_sec::Pkey key;
  if (quelt_sec::rsaKeyFromBlob(blob.data(), &key)) return SEC_E_TOKEN_TYPE;
  return quelt_sec::storeTrusted(quelt_sec::kTrustedHostKeys, host_name, blob.data(), blob.size());
}

extern "C" int sec_delete_host_public_key(const char* host_name) {
  return quelt_sec::deleteTrusted(quelt_sec::kTrustedHostKeys, host_name);
}
