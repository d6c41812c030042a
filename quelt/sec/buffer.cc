// Buffers, secret bytes, hex text and the small file helpers of the library.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"
#include "sec_internal.h"

namespace quelt_sec {

// Copies the bytes, so the caller still has to wipe its own original. A zero size may come with a
// null pointer, hence the guard around memcpy.
SecretBytes::SecretBytes(const void* data, size_t size) : bytes_(size) {
  if (size) std::memcpy(bytes_.data(), data, size);
}

SecretBytes::~SecretBytes() {
  wipe();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret has to be wiped before the move, which may free its storage uncleared.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // A plain memset just before the storage is freed could be optimised away; OPENSSL_cleanse is
  // not.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

int fillBuffer(sec_buffer_t out, const void* bytes, size_t length) {
  out->length = 0;
  out->value = nullptr;
  // malloc(0) may return null, so an empty value still asks for one byte and null can only mean
  // out of memory. The block must come from malloc because sec_release_buffer frees it.
  void* block = std::malloc(length ? length : 1);
  if (!block) return SEC_E_MEMORY;
  if (length) std::memcpy(block, bytes, length);
  out->length = static_cast<uint32_t>(length);
  out->value = block;
  return SEC_E_OK;
}

bool hasBytes(const sec_buffer_t buffer) {
  return buffer && buffer->length > 0 && buffer->value;
}

std::string toHex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xf]);
  }
  return text;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Takes two digits per byte, high half first: "4f" gives 4 << 4 | 15 = 79. Odd length fails before
// the output is touched, while a bad digit leaves the bytes decoded so far.
bool fromHex(std::string_view text, std::vector<unsigned char>* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  bytes->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return true;
}

bool createFileOnce(const std::string& path, std::string_view content) {
  if (!quelt_cu::makeParentDirectories(path)) return false;
  std::string pattern = path + ".XXXXXX";
  quelt_cu::UniqueFd fd(::mkstemp(pattern.data()));
  if (!fd.valid()) return false;
  // Mode, content and flush are all finished under the temporary name, so the final path never
  // shows a partly written file.
  bool written = ::fchmod(fd.get(), 0600) == 0 && quelt_cu::writeAll(fd.get(), content) == 0 &&
                 ::fsync(fd.get()) == 0 && fd.close();
  // link() never replaces: when another process made the file first, its
  // file stands and ours is dropped.
  bool in_place = written && (::link(pattern.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(pattern.c_str());
  // True also when another process's file stands, so a caller must read the path back instead of
  // assuming its own content is there.
  return in_place;
}

bool readWholeFile(const std::string& path, std::string* content) {
  quelt_cu::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  content->clear();
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    content->append(chunk, static_cast<size_t>(got));
    // Exactly 16777216 bytes still pass; one more fails. On this or a read error the content read
    // so far stays in the output.
    if (content->size() > (1u << 24)) return false;
  }
}

}  // namespace quelt_sec

extern "C" void sec_release_buffer(sec_buffer_t buffer) {
  if (!buffer) return;
  if (buffer->value) {
    // Zero length skips the wipe but not the free, since fillBuffer allocates a block even for an
    // empty value.
    if (buffer->length) OPENSSL_cleanse(buffer->value, buffer->length);
    std::free(buffer->value);
  }
  // Clearing both fields makes a second release do nothing.
  buffer->value = nullptr;
  buffer->length = 0;
}

// Resets only value and length; type, version and schedule keep what they held.
extern "C" void sec_release_key(sec_key_t key) {
  if (!key) return;
  if (key->value) {
    if (key->length) OPENSSL_cleanse(key->value, key->length);
    std::free(key->value);
  }
  key->value = nullptr;
  key->length = 0;
}
