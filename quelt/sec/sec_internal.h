// Pieces shared by the files of the security library.
#ifndef QUELT_SEC_SEC_INTERNAL_H
#define QUELT_SEC_SEC_INTERNAL_H

#include <string>
#include <string_view>
#include <vector>

#include "quelt/sec/sec.h"

namespace quelt_sec {

// Fixed paths of the library's files (the state root is applied by callers).
constexpr const char* kSecDirectory = "/var/qz/sec";
constexpr const char* kHostPrivateKeyPath = "/var/qz/sec/host.key";
constexpr const char* kHostPublicKeyPath = "/var/qz/sec/host.pub";
constexpr const char* kTrustedHostsPath = "/var/qz/sec/trusted_hosts";
constexpr const char* kTrustedHostsLockPath = "/var/qz/sec/trusted_hosts.lock";
constexpr const char* kTrustedHostKeysPath = "/var/qz/sec/trusted_host_keys";
constexpr const char* kHostRsaPrivateKeyPath = "/var/qz/sec/host_rsa.key";
constexpr const char* kHostRsaPublicKeyPath = "/var/qz/sec/host_rsa.pub";

// Bytes that are wiped when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  SecretBytes(const void* data, size_t size);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  void wipe();

 private:
  std::vector<unsigned char> bytes_;
};

// Fills out with a new malloc'd copy of the bytes. SEC_E_OK or SEC_E_MEMORY;
// out is {0, NULL} on failure.
int fillBuffer(sec_buffer_t out, const void* bytes, size_t length);
// True when the buffer holds at least one byte.
bool hasBytes(const sec_buffer_t buffer);

// Lower-case hex text of bytes, and back (false for text that is not whole
// hex pairs).
std::string toHex(const unsigned char* bytes, size_t length);
bool fromHex(std::string_view text, std::vector<unsigned char>* bytes);

// Writes a new file at path (under the root) with mode 0600 and that
// content, and only when no file stands there yet; true when the file is in
// place afterwards (written now or by someone else first).
bool createFileOnce(const std::string& path, std::string_view content);
// Reads a whole small file; false when it cannot be read.
bool readWholeFile(const std::string& path, std::string* content);

// The stores of trusted host data by host name, both under the one lock file
// kTrustedHostsLockPath: host tokens, and RSA public host key blobs.
struct TrustedStore {
  const char* path;
  const char* header;  // the comment line every rewrite starts with
};
extern const TrustedStore kTrustedHostTokens;
extern const TrustedStore kTrustedHostKeys;
// Stores (replacing), forgets, and reads the bytes trusted under a host name.
int storeTrusted(const TrustedStore& store, const char* host_name, const unsigned char* bytes,
                 size_t length);
int deleteTrusted(const TrustedStore& store, const char* host_name);
int readTrusted(const TrustedStore& store, const char* host_name,
                std::vector<unsigned char>* bytes);

}  // namespace quelt_sec

#endif
