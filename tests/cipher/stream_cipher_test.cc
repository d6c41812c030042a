// The streaming cipher: PKCS#5 padding against the openssl tool's default
// padding, buffering across updates of any size, and the refusals of the
// final call for bad padding and for empty or misaligned data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipher/vrisk.h"
#include "openssl_enc.h"

namespace {

using kelmo_test::Bytes;
using kelmo_test::pattern_bytes;

// A stream that owns its key for the length of one test.
class Stream {
 public:
  // Takes over the new key's only reference, which the destructor's Vrisk_cipherDispose drops, so
  // handle is not disposed here. A cipher other than Vrisk_des gets an AES key, and blockLength
  // matters for AES alone. The check is an EXPECT because gtest's ASSERT macros return and cannot
  // be used in a constructor.
  Stream(Vrisk_blockFunction cipher, const Bytes& key, int blockLength) {
    void* handle = nullptr;
    int made = cipher == Vrisk_des
                   ? Vrisk_desKey(&handle, nullptr, 0, key.data(), static_cast<int>(key.size()))
                   : Vrisk_aesKey(&handle, nullptr, 0, key.data(), static_cast<int>(key.size()),
                                  blockLength);
    EXPECT_EQ(made, 0);
    Vrisk_cipherInit(&stream_, handle, cipher);
  }
  ~Stream() { Vrisk_cipherDispose(&stream_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Vrisk_Cipher_t* get() { return &stream_; }

  // Feeds data in pieces of chunk bytes; returns the output or the first
  // error in *error.
  Bytes feed(int mode, const Bytes& iv, const Bytes& data, size_t chunk, int* error) {
    // The reset starts a new message, so one Stream can serve many feeds with its key kept.
    Vrisk_cipherReset(&stream_, mode, iv.data());
    Bytes out;
    *error = 0;
    // An update can write more than it reads, since bytes buffered earlier come out with it: one
    // byte can release a block of 16. The spare 32 bytes cover that for chunks up to 4096, so
    // chunk must not be larger, nor 0, which would loop forever.
    unsigned char piece[4096 + 32];
    for (size_t at = 0; at < data.size(); at += chunk) {
      size_t n = std::min(chunk, data.size() - at);
      int written = Vrisk_cipherUpdate(&stream_, data.data() + at, static_cast<int>(n), piece);
      if (written < 0) {
        *error = written;
        return out;
      }
      out.insert(out.end(), piece, piece + written);
    }
    int written = Vrisk_cipherFinish(&stream_, piece);
    if (written < 0) {
      *error = written;
      // out holds the blocks released before the failure, so callers look at *error before using
      // it.
      return out;
    }
    out.insert(out.end(), piece, piece + written);
    return out;
  }

 private:
  Vrisk_Cipher_t stream_{};
};

struct Cipher {
  const char* opensslName;
  Vrisk_blockFunction function;
  int keyLength;
  int block;
};

const Cipher kCiphers[] = {{"aes-128-cbc", Vrisk_aes, 16, 16},
                           {"aes-256-cbc", Vrisk_aes, 32, 16},
                           {"des-ede3-cbc", Vrisk_des, 24, 8}};

TEST(StreamCipherTest, PaddedStreamsMatchOpensslAtAnyChunking) {
  for (const Cipher& c : kCiphers) {
    const Bytes key = pattern_bytes(static_cast<size_t>(c.keyLength), 1);
    const Bytes iv = pattern_bytes(static_cast<size_t>(c.block), 2);
    Stream stream(c.function, key, c.block);
    EXPECT_EQ(stream.get()->blockSize, c.block);
    // The lengths lie around block ends, where padding changes size: with 16 byte blocks, 15 grows
    // to 16, 16 to 32 and 33 to 48; with 8 byte blocks, 16 grows to 24.
    for (size_t length : {0, 1, 15, 16, 17, 33, 100}) {
      const Bytes data = pattern_bytes(length, static_cast<unsigned>(length) + 3);
      Bytes expected;
      ASSERT_TRUE(kelmo_test::openssl_enc(c.opensslName, key, &iv, false, true, data, &expected));
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{16}, size_t{4096}}) {
        SCOPED_TRACE(testing::Message()
                     << c.opensslName << " length " << length << " chunk " << chunk);
        int error = 0;
        EXPECT_EQ(stream.feed(Vrisk_CIPHER_ENCRYPT_PADDED, iv, data, chunk, &error), expected);
        EXPECT_EQ(error, 0);
        // Decrypts what openssl made, not this cipher's own output, so a mistake shared by both
        // directions cannot cancel out.
        EXPECT_EQ(stream.feed(Vrisk_CIPHER_DECRYPT_PADDED, iv, expected, chunk, &error), data);
        EXPECT_EQ(error, 0);
      }
    }
  }
}

TEST(StreamCipherTest, PaddingOfEmptyAndShortMessages) {
  const Bytes key = pattern_bytes(16, 4);
  const Bytes iv(16, 0);
  Stream stream(Vrisk_aes, key, 16);
  for (size_t length : {0, 15}) {
    SCOPED_TRACE(length);
    const Bytes data = pattern_bytes(length, 5);
    int error = 0;
    Bytes cipher = stream.feed(Vrisk_CIPHER_ENCRYPT_PADDED, iv, data, 64, &error);
    ASSERT_EQ(cipher.size(), 16u);
    // The raw decryption shows the padded block.
    Bytes chain = iv, plain(16);
    Vrisk_aes(stream.get()->key, 1, chain.data(), cipher.data(), plain.data(), 16);
    Bytes padded = data;
    // resize fills just the added bytes: length 0 gives sixteen bytes of 16, length 15 one byte of
    // 1.
    padded.resize(16, static_cast<unsigned char>(16 - length));
    EXPECT_EQ(plain, padded);
  }
}

// An update without input (null, length 0) is valid in every state of the
// stream: empty, part of a block buffered, a whole block held back. So is a
// final call without output when the last block was all padding.
TEST(StreamCipherTest, UpdatesWithoutInputChangeNothing) {
  const Bytes key = pattern_bytes(16, 12), iv = pattern_bytes(16, 13);
  const Bytes data = pattern_bytes(16, 14);
  Stream stream(Vrisk_aes, key, 16);
  unsigned char out[64];
  Vrisk_cipherReset(stream.get(), Vrisk_CIPHER_ENCRYPT_PADDED, iv.data());
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), nullptr, 0, out), 0);
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), data.data(), 5, out), 0);
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), nullptr, 0, out), 0);
  // Encryption lets a block go as soon as it is full: 5 and 11 bytes make 16. The message then
  // ends on a block boundary, so the final call adds a whole block of padding, 32 bytes in total.
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), data.data() + 5, 11, out), 16);
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), nullptr, 0, out + 16), 0);
  ASSERT_EQ(Vrisk_cipherFinish(stream.get(), out + 16), 16);
  const Bytes cipher(out, out + 32);

  Vrisk_cipherReset(stream.get(), Vrisk_CIPHER_DECRYPT_PADDED, iv.data());
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), nullptr, 0, out), 0);
  // Of the 20 bytes, 16 are the first block and 4 begin the second, which proves that the first is
  // not the last and lets it out. The other 12 complete the second, which stays back for the final
  // call to check its padding.
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), cipher.data(), 20, out), 16);
  EXPECT_EQ(Bytes(out, out + 16), data);
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), nullptr, 0, out), 0);
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), cipher.data() + 20, 12, out), 0);
  EXPECT_EQ(Vrisk_cipherUpdate(stream.get(), nullptr, 0, out), 0);
  EXPECT_EQ(Vrisk_cipherFinish(stream.get(), nullptr), 0) << "the last block was all padding";
}

TEST(StreamCipherTest, DecryptionHoldsBackTheLastBlock) {
  const Bytes key = pattern_bytes(16, 6), iv = pattern_bytes(16, 7);
  const Bytes data = pattern_bytes(20, 8);
  Stream stream(Vrisk_aes, key, 16);
  int error = 0;
  const Bytes cipher = stream.feed(Vrisk_CIPHER_ENCRYPT_PADDED, iv, data, 64, &error);
  ASSERT_EQ(cipher.size(), 32u);

  Vrisk_cipherReset(stream.get(), Vrisk_CIPHER_DECRYPT_PADDED, iv.data());
  unsigned char out[64];
  Bytes plain;
  for (size_t i = 0; i < cipher.size(); ++i) {
    int written = Vrisk_cipherUpdate(stream.get(), &cipher[i], 1, out);
    // Nothing comes out until a byte of the second block arrives.
    EXPECT_EQ(written, i == 16 ? 16 : 0) << "byte " << i;
    if (written > 0) plain.insert(plain.end(), out, out + written);
  }
  int last = Vrisk_cipherFinish(stream.get(), out);
  EXPECT_EQ(last, 4);
  // A failed EXPECT does not stop the test, so a negative result must not move the end of the
  // range before its start.
  plain.insert(plain.end(), out, out + std::max(last, 0));
  EXPECT_EQ(plain, data);
}

TEST(StreamCipherTest, FinalCallRefusesBadPadding) {
  const Bytes key = pattern_bytes(16, 9), iv = pattern_bytes(16, 10);
  Stream stream(Vrisk_aes, key, 16);
  // Overwrites the end of a pattern block: 3, 2, 3 go to bytes 13 to 15. The last byte says how
  // long the padding is.
  auto block = [](std::initializer_list<int> tail) {
    Bytes b = pattern_bytes(16, 11);
    size_t at = 16 - tail.size();
    for (int v : tail) b[at++] = static_cast<unsigned char>(v);
    return b;
  };
  Bytes full(16, 16);
  // The last byte still claims 16 bytes of padding, so the check has to reach back to the first
  // byte to see the difference.
  full[0] = 15;
  struct Case {
    const char* name;
    Bytes lastBlock;
    int expected;
  } cases[] = {
      {"pad byte 0", block({0}), Vrisk_ERR_BAD_ARGUMENT},
      {"pad byte above the block", block({17}), Vrisk_ERR_BAD_ARGUMENT},
      {"pad byte 255", block({255}), Vrisk_ERR_BAD_ARGUMENT},
      {"padding bytes differ", block({3, 2, 3}), Vrisk_ERR_BAD_ARGUMENT},
      {"first of a full padding block differs", full, Vrisk_ERR_BAD_ARGUMENT},
      {"good padding of three", block({3, 3, 3}), 13},
      {"good full padding block", Bytes(16, 16), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two blocks, the second ending in the padding under test.
    Bytes plain = pattern_bytes(16, 12);
    plain.insert(plain.end(), c.lastBlock.begin(), c.lastBlock.end());
    int error = 0;
    // This mode adds no padding, so the second block reaches the decryption exactly as written.
    const Bytes cipher = stream.feed(Vrisk_CIPHER_ENCRYPT, iv, plain, 64, &error);
    ASSERT_EQ(error, 0);
    Bytes out = stream.feed(Vrisk_CIPHER_DECRYPT_PADDED, iv, cipher, 64, &error);
    // expected is either an error or the count of data bytes in the last block: with 13, the
    // output is 16 + 13 = 29 bytes.
    if (c.expected < 0) {
      EXPECT_EQ(error, c.expected);
    } else {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(out.size(), 16u + static_cast<size_t>(c.expected));
      EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 16 + c.expected));
    }
  }
}

TEST(StreamCipherTest, FinalCallRefusesEmptyOrMisalignedData) {
  const Bytes key = pattern_bytes(24, 13), iv = pattern_bytes(8, 14);
  Stream stream(Vrisk_des, key, 8);
  // DES blocks have 8 bytes, so 5, 9 and 13 are misaligned. Without padding an empty message is
  // valid, but a padded one has at least one block, so empty input is refused there.
  struct Case {
    int mode;
    size_t length;
    int expected;
  } cases[] = {
      {Vrisk_CIPHER_DECRYPT_PADDED, 0, Vrisk_ERR_BAD_LENGTH},
      {Vrisk_CIPHER_DECRYPT_PADDED, 5, Vrisk_ERR_BAD_LENGTH},
      {Vrisk_CIPHER_DECRYPT_PADDED, 13, Vrisk_ERR_BAD_LENGTH},
      {Vrisk_CIPHER_DECRYPT, 13, Vrisk_ERR_BAD_LENGTH},
      {Vrisk_CIPHER_ENCRYPT, 9, Vrisk_ERR_BAD_LENGTH},
      {Vrisk_CIPHER_ENCRYPT, 16, 0},
      {Vrisk_CIPHER_DECRYPT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " length " << c.length);
    int error = 0;
    Bytes out = stream.feed(c.mode, iv, pattern_bytes(c.length, 15), 3, &error);
    EXPECT_EQ(error, c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(out.size(), c.length);
    }
  }
}

TEST(StreamCipherTest, DisposeEndsTheStreamsKeyReference) {
  const Bytes key = pattern_bytes(16, 16);
  void* handle = nullptr;
  ASSERT_EQ(Vrisk_aesKey(&handle, nullptr, 0, key.data(), 16, 16), 0);
  // The link makes two references, one for the stream and one for kept. Vrisk_cipherInit takes
  // over the caller's reference and adds none, which is why its dispose leaves 1 and the one
  // through kept frees the key. stream.key must not be used after that.
  void* kept = Vrisk_link(handle);
  Vrisk_Cipher_t stream{};
  Vrisk_cipherInit(&stream, handle, Vrisk_aes);
  EXPECT_EQ(stream.mode, Vrisk_CIPHER_ENCRYPT_PADDED);
  EXPECT_EQ(Vrisk_cipherDispose(&stream), 1);
  EXPECT_EQ(stream.key, handle);  // one reference left, so the handle stays
  EXPECT_EQ(Vrisk_dispose(&kept), 0);
}

}  // namespace
