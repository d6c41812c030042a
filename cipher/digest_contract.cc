// The one-shot digest contract shared by MD5, SHA-1, SHA-256, SHA-384 and
// SHA-512: update calls absorb whole blocks into a state object, final calls
// pad and finish a copy of the state, so a state is never changed by a final.
#include <cstring>

#include "cipher/digest_bodies.h"
#include "cipher/object_block.h"

namespace vrisk {

namespace {

// The stack buffers of digest_one_shot are sized from these two limits: 128 is the block of
// SHA-384 and SHA-512, and 64 is eight 8-byte chaining words. An algorithm with a larger block or
// state would overrun them.
constexpr int kMaxBlock = 128;
constexpr int kMaxStateBytes = 64;

// Besides the type, the capacity must cover the chaining words plus 8 bytes of count, for SHA-256
// 4 * 8 + 8 = 40.
bool accepts(const DigestAlgorithm& algorithm, void* state) {
  const ObjectHeader* header = header_of(state);
  const int stateBytes = algorithm.wordBytes * algorithm.stateWords + 8;
  return (header->type == algorithm.type || header->type == algorithm.altType) &&
         header->capacity >= static_cast<uint32_t>(stateBytes);
}

// The count sits directly behind the chaining words, at byte 32 for SHA-256, so the state structs
// must keep that order without padding between.
uint32_t* count_of(const DigestAlgorithm& algorithm, void* state) {
  return reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(state) +
                                     algorithm.wordBytes * algorithm.stateWords);
}

void store_word(unsigned char* out, uint64_t word, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out[i] = static_cast<unsigned char>(word >> shift);
  }
}

uint64_t load_word(const unsigned char* h, int index, int bytes) {
  if (bytes == 8) {
    uint64_t word;
    std::memcpy(&word, h + 8 * index, 8);
    return word;
  }
  uint32_t word;
  std::memcpy(&word, h + 4 * index, 4);
  return word;
}

}  // namespace

// A null out selects an update, which returns the block size; otherwise the call is a final and
// returns the digest size. Errors are negative.
int digest_one_shot(const DigestAlgorithm& algorithm, void* state, const unsigned char* data,
                    int length, unsigned char* out) {
  const int block = algorithm.blockSize;
  if (length < 0 || (length > 0 && data == nullptr)) return Vrisk_ERR_UNSUPPORTED;
  if (state != nullptr && !accepts(algorithm, state)) return Vrisk_ERR_UNSUPPORTED;
  const size_t hBytes = static_cast<size_t>(algorithm.wordBytes * algorithm.stateWords);

  if (out == nullptr) {
    // An update needs a state to absorb into, and whole blocks only.
    if (state == nullptr || length % block != 0) return Vrisk_ERR_UNSUPPORTED;
    // An empty update changes nothing and reports the block size, which Vrisk_digestInit relies
    // on.
    if (length == 0) return block;
    algorithm.blocks(state, data, static_cast<size_t>(length / block));
    uint32_t* count = count_of(algorithm, state);
    // The halves are joined so that the carry survives: a low word of 0xffffffc0 plus 64 bytes
    // gives low 0 and adds one to the high word.
    const uint64_t total = ((uint64_t{count[1]} << 32) | count[0]) + static_cast<uint64_t>(length);
    count[0] = static_cast<uint32_t>(total);
    count[1] = static_cast<uint32_t>(total >> 32);
    return block;
  }

  alignas(8) unsigned char h[kMaxStateBytes];
  uint64_t total = static_cast<uint64_t>(length);
  if (state != nullptr) {
    std::memcpy(h, state, hBytes);
    const uint32_t* count = count_of(algorithm, state);
    total += (uint64_t{count[1]} << 32) | count[0];
  } else {
    // Without a state, the whole message is in this one call, so hashing starts from the initial
    // words.
    std::memcpy(h, algorithm.initial, hBytes);
  }
  const size_t whole = static_cast<size_t>(length / block);
  if (whole > 0) algorithm.blocks(h, data, whole);

  // The tail, the 0x80 marker, zeros and the bit length; one more block when
  // the tail leaves no room for the length.
  unsigned char pad[2 * kMaxBlock] = {};
  const int tail = length % block;
  if (tail > 0) std::memcpy(pad, data + whole * block, static_cast<size_t>(tail));
  pad[tail] = 0x80;
  // With 64-byte blocks and an 8-byte length, a tail of 55 just fits (55 + 1 + 8 = 64), while 56
  // needs a second block.
  const int padBlocks = tail + 1 + algorithm.lengthBytes <= block ? 1 : 2;
  unsigned char* lengthField = pad + padBlocks * block - algorithm.lengthBytes;
  // Bytes become bits by a shift of three; the three bits pushed out of the top are kept for the
  // upper half of a 16-byte length field.
  const uint64_t bitsLow = total << 3;
  const uint64_t bitsHigh = total >> 61;
  if (algorithm.bigEndian) {
    store_word(lengthField + algorithm.lengthBytes - 8, bitsLow, 8, true);
    if (algorithm.lengthBytes == 16) store_word(lengthField, bitsHigh, 8, true);
  } else {
    store_word(lengthField, bitsLow, 8, false);
  }
  algorithm.blocks(h, pad, static_cast<size_t>(padBlocks));

  // The digest may be shorter than the state: SHA-384 writes 48 / 8 = 6 of its eight words.
  const int wordsOut = algorithm.digestSize / algorithm.wordBytes;
  for (int i = 0; i < wordsOut; ++i) {
    store_word(out + i * algorithm.wordBytes, load_word(h, i, algorithm.wordBytes),
               algorithm.wordBytes, algorithm.bigEndian);
  }
  secure_zero(pad, sizeof(pad));
  secure_zero(h, sizeof(h));
  return algorithm.digestSize;
}

int digest_init(const DigestAlgorithm& algorithm, void** handle, void* context) {
  if (handle == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  const int stateBytes = algorithm.wordBytes * algorithm.stateWords + 8;
  void* body = nullptr;
  // Only the exact type is reset in place; a state of altType goes through Vrisk_new instead.
  if (*handle != nullptr && Vrisk_getType(*handle) == algorithm.type &&
      header_of(*handle)->capacity >= static_cast<uint32_t>(stateBytes)) {
    body = *handle;  // reset in place; the context stays
  } else {
    body = Vrisk_new(handle, context, algorithm.type, stateBytes);
    if (body == nullptr) return Vrisk_ERR_NO_MEMORY;
  }
  const size_t hBytes = static_cast<size_t>(stateBytes - 8);
  std::memcpy(body, algorithm.initial, hBytes);
  uint32_t* count = count_of(algorithm, body);
  count[0] = 0;
  count[1] = 0;
  return algorithm.digestSize;
}

}  // namespace vrisk
