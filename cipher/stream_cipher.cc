// The streaming cipher: CBC over any block function, buffering partial blocks
// and adding or removing PKCS#5 padding.
#include <cstring>

#include "cipher/object_block.h"
#include "cipher/vrisk.h"

namespace {

constexpr int kPaddedMode = 0x10;
constexpr int kMaxBlock = 32;

bool decrypting(const Vrisk_Cipher_t* stream) {
  return (stream->mode & 1) != 0;
}

bool padded(const Vrisk_Cipher_t* stream) {
  return (stream->mode & 0xF0) == kPaddedMode;
}

// The block length, or the error to return when the block function did not
// give a usable one.
int usable_block_size(const Vrisk_Cipher_t* stream) {
  int size = stream->blockSize;
  if (size < 0) return size;
  return size == 0 || size > kMaxBlock ? Vrisk_ERR_UNSUPPORTED : size;
}

// memcpy for lengths that may be 0 with a null pointer beside them (an
// update without input, a final block that was all padding), which memcpy
// itself does not allow.
void copy_bytes(unsigned char* to, const unsigned char* from, int length) {
  if (length > 0) std::memcpy(to, from, static_cast<size_t>(length));
}

int run(Vrisk_Cipher_t* stream, const unsigned char* in, unsigned char* out, int length) {
  return stream->cipher(stream->key, stream->mode & 1, stream->icv, in, out, length);
}

}  // namespace

void Vrisk_cipherInit(Vrisk_Cipher_t* stream, void* key, Vrisk_blockFunction cipher) {
  stream->mode = kPaddedMode;
  stream->bufFilled = 0;
  stream->key = key;
  stream->cipher = cipher;
  stream->blockSize = cipher(key, 0, nullptr, nullptr, nullptr, 0);
  int size = usable_block_size(stream);
  if (size > 0) std::memset(stream->icv, 0, static_cast<size_t>(size));
}

void Vrisk_cipherReset(Vrisk_Cipher_t* stream, int mode, const unsigned char* iv) {
  stream->mode = mode;
  stream->bufFilled = 0;
  int size = usable_block_size(stream);
  if (size <= 0) return;
  if (iv != nullptr)
    std::memcpy(stream->icv, iv, static_cast<size_t>(size));
  else
    std::memset(stream->icv, 0, static_cast<size_t>(size));
}

int Vrisk_cipherUpdate(Vrisk_Cipher_t* stream, const unsigned char* in, int length,
                       unsigned char* out) {
  const int block = usable_block_size(stream);
  if (block < 0) return block;
  if (length < 0 || stream->bufFilled < 0 || stream->bufFilled > block) return Vrisk_ERR_BAD_LENGTH;
  if (stream->bufFilled > 0 && stream->bufFilled < block) {
    int missing = block - stream->bufFilled;
    if (length < missing) {
      copy_bytes(stream->buf + stream->bufFilled, in, length);
      stream->bufFilled += length;
      return 0;
    }
    copy_bytes(stream->buf + stream->bufFilled, in, missing);
    stream->bufFilled = block;
    in += missing;
    length -= missing;
  }
  int rest = length % block;
  int written = 0;
  if (decrypting(stream) && padded(stream)) {
    // The last whole block is held back for the final call, which strips
    // the padding from it.
    if (length == 0) return 0;
    if (rest == 0) rest = block;
  }
  if (stream->bufFilled == block) {
    int result = run(stream, stream->buf, out, block);
    if (result < 0) return result;
    stream->bufFilled = 0;
    out += block;
    written += block;
  }
  int whole = length - rest;
  if (whole > 0) {
    int result = run(stream, in, out, whole);
    if (result < 0) return result;
    written += whole;
  }
  copy_bytes(stream->buf, in + whole, rest);
  stream->bufFilled = rest;
  return written;
}

int Vrisk_cipherFinish(Vrisk_Cipher_t* stream, unsigned char* out) {
  const int block = usable_block_size(stream);
  if (block < 0) return block;
  const int filled = stream->bufFilled;
  if (!padded(stream)) return filled == 0 ? 0 : Vrisk_ERR_BAD_LENGTH;
  if (!decrypting(stream)) {
    if (filled < 0 || filled >= block) return Vrisk_ERR_BAD_LENGTH;
    std::memset(stream->buf + filled, block - filled, static_cast<size_t>(block - filled));
    int result = run(stream, stream->buf, out, block);
    return result < 0 ? result : block;
  }
  // Decryption needs exactly the one held-back block; anything else means
  // the data was empty or not a whole number of blocks.
  if (filled != block) return Vrisk_ERR_BAD_LENGTH;
  unsigned char plain[kMaxBlock];
  int result = run(stream, stream->buf, plain, block);
  if (result < 0) return result;
  // Every byte of the block is examined whatever the pad value, so the time
  // taken does not tell where a bad byte lies.
  const unsigned pad = plain[block - 1];
  unsigned bad = (pad == 0) | (pad > static_cast<unsigned>(block));
  for (int i = 0; i < block; ++i) {
    unsigned inPadding = static_cast<unsigned>(block - i) <= pad;
    bad |= inPadding & (plain[i] != pad);
  }
  if (bad) {
    vrisk::secure_zero(plain, sizeof plain);
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  int length = block - static_cast<int>(pad);
  copy_bytes(out, plain, length);
  vrisk::secure_zero(plain, sizeof plain);
  return length;
}

int Vrisk_cipherDispose(Vrisk_Cipher_t* stream) {
  vrisk::secure_zero(stream->buf, sizeof stream->buf);
  vrisk::secure_zero(stream->icv, sizeof stream->icv);
  stream->bufFilled = 0;
  return Vrisk_dispose(&stream->key);
}
