// The streaming digest: pieces of any length over a one-shot digest, with
// only the partial block at either end of a piece copied.
#include <cstring>

#include "cipher/vrisk.h"

// The state must exist before the empty update can ask for the block size, so init runs first.
int Vrisk_digestInit(Vrisk_Digest_t* d, void* context, Vrisk_hashInit init,
                     Vrisk_hashFunction update) {
  if (d == nullptr || init == nullptr || update == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  d->init = init;
  d->update = update;
  d->state = nullptr;
  d->bufFilled = 0;
  const int digestSize = init(&d->state, context);
  if (digestSize < 0) return digestSize;
  const int blockSize = update(d->state, d->buf, 0, nullptr);
  if (blockSize < 0) return blockSize;
  d->digestSize = digestSize;
  d->blockSize = blockSize;
  return 0;
}

// Setting bufFilled to zero drops any buffered bytes; the sizes found by Vrisk_digestInit stay
// valid.
int Vrisk_digestReset(Vrisk_Digest_t* d) {
  d->bufFilled = 0;
  return d->init(&d->state, nullptr);
}

// With 64-byte blocks and 10 bytes buffered, a piece of 150 gives 54 to complete the buffer, 64
// absorbed straight from data and 32 left in the buffer.
int Vrisk_digestUpdate(Vrisk_Digest_t* d, const unsigned char* data, int length) {
  if (length < 0) return Vrisk_ERR_BAD_LENGTH;
  if (length == 0) return 0;
  const int block = d->blockSize;
  if (d->bufFilled > 0) {
    const int missing = block - d->bufFilled;
    // A piece that exactly fills the buffer is absorbed at once, so bufFilled stays below the
    // block size between calls.
    if (length < missing) {
      std::memcpy(d->buf + d->bufFilled, data, static_cast<size_t>(length));
      d->bufFilled += length;
      return 0;
    }
    std::memcpy(d->buf + d->bufFilled, data, static_cast<size_t>(missing));
    const int absorbed = d->update(d->state, d->buf, block, nullptr);
    if (absorbed < 0) return absorbed;
    d->bufFilled = 0;
    data += missing;
    length -= missing;
  }
  const int whole = length - length % block;
  if (whole > 0) {
    const int absorbed = d->update(d->state, data, whole, nullptr);
    if (absorbed < 0) return absorbed;
  }
  const int rest = length - whole;
  if (rest > 0) std::memcpy(d->buf, data + whole, static_cast<size_t>(rest));
  d->bufFilled = rest;
  return 0;
}

// The buffered tail goes in as the final piece. With functions built on digest_one_shot the state
// is left unchanged, so more updates may follow.
int Vrisk_digestFinish(Vrisk_Digest_t* d, unsigned char* out) {
  return d->update(d->state, d->buf, d->bufFilled, out);
}

void Vrisk_digestDispose(Vrisk_Digest_t* d) {
  Vrisk_dispose(&d->state);
}
