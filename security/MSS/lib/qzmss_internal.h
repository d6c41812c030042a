// Pieces that the module's units share: the failures of the catalog, the
// entry and exit records of the trace, secret blocks and the key families.
#ifndef KELMO_SECURITY_MSS_QZMSS_INTERNAL_H
#define KELMO_SECURITY_MSS_QZMSS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "security/MSS/lib/qzmss.h"

namespace qzmss {

// Failures: each sets the thread's error object (catalog "qzseclib.cat",
// set 1) and returns the code it carries.
qz_int32_t badParameter(const char* routine, int position, const void* value);  // 4, 179
qz_int32_t badKeyType(qz_int32_t code, qz_uint32_t type);                       // 4 or 27, 189
qz_int32_t noMemory(const char* site, long long size);                          // 6, 180
qz_int32_t badBuffer(const char* routine, long long length);                    // 7, 245
// The next four name the source file (from its first "src") and line.
qz_int32_t cipherFailed(const char* routine, int result, const char* file, int line);  // 29, 568
qz_int32_t badKeyValue(qz_uint32_t type, int decoded, const char* file, int line);     // 27, 569
qz_int32_t badMessage(const char* file, int line);                                     // 29, 570
qz_int32_t keyUndecoded(const char* file, int line);                                   // 29, 574
// The "File name" argument: path from the first occurrence of "src" in it,
// or the whole path when it has none.
const char* sourceName(const char* path);

#define MSS_CIPHER_FAILED(routine, result) qzmss::cipherFailed(routine, result, __FILE__, __LINE__)
#define MSS_BAD_KEY_VALUE(type, decoded) qzmss::badKeyValue(type, decoded, __FILE__, __LINE__)
#define MSS_BAD_MESSAGE() qzmss::badMessage(__FILE__, __LINE__)
#define MSS_KEY_UNDECODED() qzmss::keyUndecoded(__FILE__, __LINE__)

// Trace categories of "_SEM".
enum TraceCategory { kErrors = 0, kInfo = 1, kApi = 2, kPerf = 3, kCipher = 4 };
// The levels at which the API category writes records.
constexpr unsigned char kIdRecords = 1;
constexpr unsigned char kDataRecords = 8;

// Trace ids of a routine: entry, entry with data, exit, exit with data.
struct RoutineTrace {
  uint32_t entry;
  uint32_t entry_data;
  uint32_t exit;
  uint32_t exit_data;
};
// Runs the once-control of the registration.
void ensureTraceRegistered();
// The level byte of a category.
unsigned char traceLevel(TraceCategory category);
// Entry record with up to four 4-byte arguments, exit record with the
// result; each runs the once-control first.
void traceEntry(const RoutineTrace& ids, std::initializer_list<uint32_t> arguments);
qz_int32_t traceExit(const RoutineTrace& ids, qz_int32_t rc);
// A pointer argument as a 4-byte trace item.
uint32_t traceItem(const void* pointer);

// Overwrites bytes so that the compiler cannot drop the stores.
void wipe(void* bytes, size_t length);

// A malloc'd block of secret bytes, wiped and freed when it goes unless it
// was handed over.
class SecretBlock {
 public:
  SecretBlock() = default;
  // A block of size bytes (at least one is allocated); ok() tells whether
  // the allocation worked.
  explicit SecretBlock(size_t size);
  // Takes over a block of size bytes.
  SecretBlock(void* data, size_t size) : data_(static_cast<unsigned char*>(data)), size_(size) {}
  ~SecretBlock() { reset(); }
  SecretBlock(SecretBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  SecretBlock& operator=(SecretBlock&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = other.release_size(&size_);
    }
    return *this;
  }
  SecretBlock(const SecretBlock&) = delete;
  SecretBlock& operator=(const SecretBlock&) = delete;
  bool ok() const { return data_ != nullptr; }
  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  // Wipes and frees the block.
  void reset();
  // Hands the block over; the caller frees it.
  unsigned char* release();
  // Keeps the first size bytes in a new block of exactly that size (the old
  // one wiped and freed, so no copy stays behind). When no new block can be
  // had, the old one stays with its tail wiped.
  void shrink(size_t size);

 private:
  unsigned char* release_size(size_t* size) {
    *size = size_;
    return release();
  }
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Key families.
enum class KeyFamily { kNone, kDes, kAes, kRsa };
KeyFamily keyFamily(qz_uint32_t type);
// The exact value length of a symmetric key type; 0 for other types.
int symmetricKeyLength(qz_uint32_t type);
// The RSA block size m of an RSA key type; 0 for other types.
int rsaBlockSize(qz_uint32_t type);
// True when a key value of that type and length is an RSA blob of the
// kind and length of the type.
bool isRsaBlobOfType(qz_uint32_t type, const unsigned char* value, int length);

// The big-endian 32-bit integer at bytes.
inline uint32_t readBigEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The RSA block loop, telling how many payload bytes it wrote.
qz_int32_t rsaBlockLoop(sec_key_t key, const unsigned char* in, int in_length, int outlen,
                        unsigned char* outval, int* written);

}  // namespace qzmss

#endif
