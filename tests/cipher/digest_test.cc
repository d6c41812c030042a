// Digests, the streaming wrapper and HMAC: published vectors, and libcrypto
// as the reference over every length around the block sizes, streams split
// at every offset, and keys around the block size.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cipher/cpu_features.h"
#include "cipher/digest_bodies.h"
#include "cipher/object_block.h"
#include "cipher/vrisk.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one library object for the length of a test. Vrisk_dispose gets the address of the pointer,
// and the destructor repeats the call until the pointer has been cleared, so an early return from
// a failed ASSERT releases the object as well.
struct Handle {
  void* value = nullptr;
  ~Handle() {
    while (value != nullptr) Vrisk_dispose(&value);
  }
};

std::string hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}
std::string hex(const Bytes& data) {
  return hex(data.data(), data.size());
}

// Repeatable test data from a linear congruential generator, whose 32-bit state wraps by design.
// Each byte is taken from bits 16 to 23 because the low bits of such a generator repeat quickly.
// Seed 1 gives 0xC6 as its first byte, and the same seed always gives the same start whatever the
// size.
Bytes pattern(size_t size, unsigned seed = 1) {
  Bytes data(size);
  uint32_t x = seed;
  for (auto& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(x >> 16);
  }
  return data;
}

// One row for each hash, pairing the library's functions with the libcrypto reference. block and
// digest are in bytes, and stateType is the object type that init must produce.
struct Algorithm {
  const char* name;
  int hashId;
  Vrisk_hashFunction hash;
  Vrisk_hashInit init;
  int block;
  int digest;
  int stateType;
  const EVP_MD* (*reference)();
};

// The order matters: the rows follow the hash ids from 2 without a gap, since the table test looks
// up a row by hashId - 2 and the stream test takes SHA-256 from index 2. The last row is MD5
// followed by SHA-1, hence 16 + 20 = 36 bytes.
const Algorithm kAlgorithms[] = {
    {"MD5", 2, Vrisk_md5, Vrisk_md5Init, 64, 16, Vrisk_T_MD5, EVP_md5},
    {"SHA-1", 3, Vrisk_sha, Vrisk_shaInit, 64, 20, Vrisk_T_SHA1, EVP_sha1},
    {"SHA-256", 4, Vrisk_sha256, Vrisk_sha256Init, 64, 32, Vrisk_T_SHA256, EVP_sha256},
    {"SHA-384", 5, Vrisk_sha384, Vrisk_sha384Init, 128, 48, Vrisk_T_SHA384, EVP_sha384},
    {"SHA-512", 6, Vrisk_sha512, Vrisk_sha512Init, 128, 64, Vrisk_T_SHA512, EVP_sha512},
    {"MD5+SHA-1", 7, Vrisk_md5sha, Vrisk_md5shaInit, 64, 36, Vrisk_T_MD5_SHA1, EVP_md5_sha1},
};

Bytes reference_digest(const Algorithm& algorithm, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, algorithm.reference(), nullptr);
  out.resize(size);
  return out;
}

// A null state makes the hash function start and finish a message in one call, and the return
// value is the digest length.
Bytes one_shot(const Algorithm& algorithm, const Bytes& data) {
  Bytes out(static_cast<size_t>(algorithm.digest));
  EXPECT_EQ(algorithm.hash(nullptr, data.data(), static_cast<int>(data.size()), out.data()),
            algorithm.digest);
  return out;
}

TEST(Digests, PublishedVectors) {
  struct Vector {
    Vrisk_hashFunction hash;
    std::string message;
    // Lets the message of a million letters be written as one letter and a count.
    int repeat;
    const char* digest;
  };
  const std::string abc = "abc";
  // 56 bytes: with the 0x80 byte and the 8-byte length that makes 65, one more than a block, so
  // the padding runs into a second block.
  const std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The same edge for 128-byte blocks: 112 bytes, the 0x80 byte and a 16-byte length make 129.
  const std::string long_block =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
      "lmnopqrsmnopqrstnopqrstu";
  const Vector vectors[] = {
      {Vrisk_md5, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
      {Vrisk_md5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
      {Vrisk_md5,
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890", 1,
       "57edf4a22be3c955ac49da2e2107b67a"},
      {Vrisk_sha, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Vrisk_sha, abc, 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Vrisk_sha, two_block, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Vrisk_sha, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Vrisk_sha256, "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Vrisk_sha256, abc, 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Vrisk_sha256, two_block, 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Vrisk_sha384, abc, 1,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baec"
       "a134c825a7"},
      {Vrisk_sha384, long_block, 1,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9"
       "fa91746039"},
      {Vrisk_sha512, abc, 1,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
       "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {Vrisk_sha512, long_block, 1,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99"
       "dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {Vrisk_md5sha, abc, 1,
       "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Vector& vector : vectors) {
    std::string message;
    for (int i = 0; i < vector.repeat; ++i) message += vector.message;
    unsigned char out[64];
    const int size = vector.hash(nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                 static_cast<int>(message.size()), out);
    // Stops on an error code before the cast below could turn a negative size into a huge one.
    ASSERT_GT(size, 0);
    EXPECT_EQ(hex(out, static_cast<size_t>(size)), vector.digest) << message.substr(0, 20);
  }
}

// Every length up to three blocks covers both padding cases (a tail that
// leaves room for the length and one that needs another block).
TEST(Digests, MatchLibcryptoAtEveryLengthAroundTheBlock) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    // For 64-byte blocks the padding changes from 55 to 56 bytes, and for 128-byte blocks from 111
    // to 112. The seed follows the length, so neighbouring lengths do not share their bytes.
    for (size_t length = 0; length <= static_cast<size_t>(3 * algorithm.block); ++length) {
      const Bytes data = pattern(length, static_cast<unsigned>(length));
      ASSERT_EQ(hex(one_shot(algorithm, data)), hex(reference_digest(algorithm, data))) << length;
    }
  }
}

// Updates absorb whole blocks and count them; finals never change the state.
TEST(Digests, StateObjectsFollowTheOneShotContract) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    const int block = algorithm.block;
    // Two blocks go in as updates and the tail of block + 17 bytes goes to the final call, which
    // must itself absorb a whole block before it pads.
    const Bytes data = pattern(static_cast<size_t>(3 * block + 17));
    Handle state;
    ASSERT_EQ(algorithm.init(&state.value, nullptr), algorithm.digest);
    EXPECT_EQ(Vrisk_getType(state.value), algorithm.stateType);
    const int update_result = algorithm.hashId == 7 ? 64 : block;
    // Without an output pointer the call is an update and returns the block size. An update of no
    // bytes is allowed.
    EXPECT_EQ(algorithm.hash(state.value, data.data(), 0, nullptr), update_result);
    EXPECT_EQ(algorithm.hash(state.value, data.data(), 2 * block, nullptr), update_result);
    // Reads the counter in the SHA-1 state directly: it counts bytes, so two blocks of 64 give
    // 128.
    if (algorithm.hashId == 3) {
      EXPECT_EQ(static_cast<vrisk::Sha1Body*>(state.value)->count[0],
                static_cast<uint32_t>(2 * block));
    }
    // A partial block without output is refused and changes nothing.
    EXPECT_EQ(algorithm.hash(state.value, data.data(), block - 1, nullptr), Vrisk_ERR_UNSUPPORTED);
    // With neither a state nor an output there is nowhere to put a result, so even a whole block
    // is refused.
    EXPECT_EQ(algorithm.hash(nullptr, data.data(), block, nullptr), Vrisk_ERR_UNSUPPORTED);

    const int tail = block + 17;
    unsigned char first[64], second[64];
    Handle copy;  // a copy carries the message on by itself
    // The MD5 and SHA-1 pair is left out because Vrisk_copy refuses it. For the others the copy is
    // finished first, and the original must still give the right digest afterwards.
    if (algorithm.hashId != 7) {
      ASSERT_EQ(Vrisk_copy(&copy.value, state.value), 0);
      ASSERT_EQ(algorithm.hash(copy.value, data.data() + 2 * block, tail, second),
                algorithm.digest);
      EXPECT_EQ(hex(second, static_cast<size_t>(algorithm.digest)),
                hex(reference_digest(algorithm, data)));
    }
    ASSERT_EQ(algorithm.hash(state.value, data.data() + 2 * block, tail, first), algorithm.digest);
    // The same final call again on the same state. It would give another digest if the first had
    // left its padding or its tail in the state.
    ASSERT_EQ(algorithm.hash(state.value, data.data() + 2 * block, tail, second), algorithm.digest);
    const std::string expected = hex(reference_digest(algorithm, data));
    EXPECT_EQ(hex(first, static_cast<size_t>(algorithm.digest)), expected);
    EXPECT_EQ(hex(second, static_cast<size_t>(algorithm.digest)), expected);

    // Init on a state of the same kind resets it in place.
    void* before = state.value;
    ASSERT_EQ(algorithm.init(&state.value, nullptr), algorithm.digest);
    EXPECT_EQ(state.value, before);
    // A final call over no bytes gives the digest of the empty message, which shows that init
    // cleared the absorbed blocks and the count.
    ASSERT_EQ(algorithm.hash(state.value, data.data(), 0, first), algorithm.digest);
    EXPECT_EQ(hex(first, static_cast<size_t>(algorithm.digest)),
              hex(reference_digest(algorithm, {})));
  }
}

TEST(Digests, StateTypesAreChecked) {
  Handle sha1, md5, pair;
  ASSERT_EQ(Vrisk_shaInit(&sha1.value, nullptr), 20);
  ASSERT_EQ(Vrisk_md5Init(&md5.value, nullptr), 16);
  unsigned char out[64];
  const unsigned char data[64] = {};
  // A whole block without output would be a valid update, so the refusal comes from the state's
  // type.
  EXPECT_EQ(Vrisk_md5(sha1.value, data, 64, nullptr), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_sha256(sha1.value, data, 3, out), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_sha384(md5.value, data, 3, out), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_md5sha(sha1.value, data, 3, out), Vrisk_ERR_UNSUPPORTED);

  // The second accepted state types of SHA-1 and MD5.
  vrisk::header_of(sha1.value)->type = Vrisk_T_SHA1_ALT;
  vrisk::header_of(md5.value)->type = Vrisk_T_MD5_ALT;
  EXPECT_EQ(Vrisk_sha(sha1.value, data, 64, nullptr), 64);
  EXPECT_EQ(Vrisk_md5(md5.value, data, 0, out), 16);

  // A state of another type is retyped in place when it is large enough.
  void* block = sha1.value;
  // The block that held the SHA-1 state now becomes an MD5 state at the same address, so pointers
  // to it stay good while its meaning changes.
  ASSERT_EQ(Vrisk_md5Init(&sha1.value, nullptr), 16);
  EXPECT_EQ(sha1.value, block);
  EXPECT_EQ(Vrisk_getType(sha1.value), Vrisk_T_MD5);

  // The pair resets both inner states when made again.
  ASSERT_EQ(Vrisk_md5shaInit(&pair.value, nullptr), 36);
  auto* inner = static_cast<vrisk::Md5ShaBody*>(pair.value);
  void* inner_md5 = inner->md5;
  // Absorbs a block so that both inner counters are above zero. Without this step the checks for
  // zero after the second init would prove nothing.
  ASSERT_EQ(Vrisk_md5sha(pair.value, data, 64, nullptr), 64);
  ASSERT_EQ(Vrisk_md5shaInit(&pair.value, nullptr), 36);
  // The pair reaches its inner states through pointers. Making it again must reset those objects
  // and keep them, not allocate new ones.
  EXPECT_EQ(inner->md5, inner_md5);
  EXPECT_EQ(static_cast<vrisk::Md5Body*>(inner->md5)->count[0], 0u);
  EXPECT_EQ(static_cast<vrisk::Sha1Body*>(inner->sha1)->count[0], 0u);
  EXPECT_EQ(Vrisk_copy(&md5.value, pair.value), Vrisk_ERR_WRONG_TYPE);
}

// The same message through the streaming wrapper, with the first cut at
// every offset of a block (and beyond) and the rest in pieces of every size.
TEST(DigestStream, GivesTheSameDigestHoweverTheMessageIsCut) {
  for (const Algorithm& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    const int block = algorithm.block;
    const Bytes data = pattern(static_cast<size_t>(3 * block + 5), 9);
    const std::string expected = hex(reference_digest(algorithm, data));
    for (int cut = 0; cut <= block + 1; ++cut) {
      // Single bytes, pieces that drift against the block boundary, and whole blocks that stay
      // shifted by the first cut. Together they fill the buffer in many different ways.
      for (int piece : {1, cut + 1, block}) {
        Vrisk_Digest_t stream;
        ASSERT_EQ(Vrisk_digestInit(&stream, nullptr, algorithm.init, algorithm.hash), 0);
        EXPECT_EQ(stream.digestSize, algorithm.digest);
        ASSERT_EQ(Vrisk_digestUpdate(&stream, data.data(), cut), 0);
        for (int at = cut; at < static_cast<int>(data.size()); at += piece) {
          const int size = std::min(piece, static_cast<int>(data.size()) - at);
          ASSERT_EQ(Vrisk_digestUpdate(&stream, data.data() + at, size), 0);
          // The buffer is never left full: as soon as a block is complete it goes to the hash, so
          // at most block - 1 bytes wait between calls.
          ASSERT_LT(stream.bufFilled, block);
        }
        unsigned char out[64];
        ASSERT_EQ(Vrisk_digestFinish(&stream, out), algorithm.digest);
        ASSERT_EQ(hex(out, static_cast<size_t>(algorithm.digest)), expected)
            << "cut " << cut << " piece " << piece;
        Vrisk_digestDispose(&stream);
        // Disposing clears the state pointer. The stream is a plain struct on the stack without a
        // destructor of its own here, so the call is needed on each round.
        EXPECT_EQ(stream.state, nullptr);
      }
    }
  }
}

TEST(DigestStream, FinishLeavesTheMessageOpenAndResetStartsAgain) {
  const Algorithm& sha256 = kAlgorithms[2];
  const Bytes data = pattern(150);
  Vrisk_Digest_t stream;
  ASSERT_EQ(Vrisk_digestInit(&stream, nullptr, Vrisk_sha256Init, Vrisk_sha256), 0);
  EXPECT_EQ(stream.blockSize, 64);
  ASSERT_EQ(Vrisk_digestUpdate(&stream, data.data(), 100), 0);
  unsigned char first[32], second[32];
  ASSERT_EQ(Vrisk_digestFinish(&stream, first), 32);
  // After 100 bytes one block is absorbed and 36 bytes wait in the buffer. Finishing twice must
  // give the same digest, so padding may not be left behind in that buffer.
  ASSERT_EQ(Vrisk_digestFinish(&stream, second), 32);
  EXPECT_EQ(hex(first, 32), hex(second, 32));
  EXPECT_EQ(hex(first, 32), hex(reference_digest(sha256, Bytes(data.begin(), data.begin() + 100))));
  // The message goes on after a finish: 36 waiting bytes and 50 new ones complete a second block
  // and leave 22, and the digest is that of all 150 bytes.
  ASSERT_EQ(Vrisk_digestUpdate(&stream, data.data() + 100, 50), 0);
  ASSERT_EQ(Vrisk_digestFinish(&stream, first), 32);
  EXPECT_EQ(hex(first, 32), hex(reference_digest(sha256, data)));

  // Reset returns the digest length, unlike Vrisk_digestInit, which returns 0 on success. The
  // three bytes that follow must hash as a message of their own.
  EXPECT_EQ(Vrisk_digestReset(&stream), 32);
  ASSERT_EQ(Vrisk_digestUpdate(&stream, data.data(), 3), 0);
  ASSERT_EQ(Vrisk_digestFinish(&stream, first), 32);
  EXPECT_EQ(hex(first, 32), hex(reference_digest(sha256, Bytes(data.begin(), data.begin() + 3))));
  Vrisk_digestDispose(&stream);
}

TEST(Hmac, PublishedVectors) {
  struct Vector {
    int hashId;
    Bytes key;
    std::string data;
    const char* mac;
  };
  // The keys of 80 and 131 bytes are longer than the blocks of 64 and 128 bytes, so they are
  // hashed before use. The shorter keys are padded with zeros instead.
  const Vector vectors[] = {
      // RFC 2202 cases 1 and 6; RFC 4231 cases 1 and 6.
      {2, Bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {3, Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {3, Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {4, Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {5, Bytes(20, 0x0b), "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152"
       "e8b2fa9cb6"},
      {6, Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2"
       "215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const Vector& vector : vectors) {
    Handle hmac;
    // Like the digest inits, this returns the length of the result, which the final call must
    // return again.
    const int size = Vrisk_hmacInit(&hmac.value, nullptr, vector.hashId, vector.key.data(),
                                    static_cast<int>(vector.key.size()));
    ASSERT_GT(size, 0);
    unsigned char out[64];
    ASSERT_EQ(Vrisk_hmac(hmac.value, reinterpret_cast<const unsigned char*>(vector.data.data()),
                         static_cast<int>(vector.data.size()), out),
              size);
    EXPECT_EQ(hex(out, static_cast<size_t>(size)), vector.mac) << vector.hashId;
  }
}

// Keys of B - 1 and B bytes are padded, B + 1 bytes hashed first; the MAC is
// the same whether the data is fed at once or a block first.
TEST(Hmac, MatchesLibcryptoForKeysAroundTheBlockSize) {
  for (const Algorithm& algorithm : kAlgorithms) {
    // The pair has no HMAC: Vrisk_hmacInit refuses its id, as the refusals test checks.
    if (algorithm.hashId == 7) continue;
    SCOPED_TRACE(algorithm.name);
    const int block = algorithm.block;
    const Bytes data = pattern(static_cast<size_t>(block + 33), 5);
    for (int keyLength : {0, 1, block - 1, block, block + 1, 3 * block}) {
      const Bytes key = pattern(static_cast<size_t>(keyLength), 77);
      unsigned char expected[64];
      unsigned expected_size = 0;
      HMAC(algorithm.reference(), key.data(), keyLength, data.data(), data.size(), expected,
           &expected_size);

      Handle hmac;
      ASSERT_EQ(Vrisk_hmacInit(&hmac.value, nullptr, algorithm.hashId, key.data(), keyLength),
                algorithm.digest);
      // The type of an HMAC object tells its hash: the hash id is added to a common base.
      EXPECT_EQ(Vrisk_getType(hmac.value), Vrisk_T_HMAC + algorithm.hashId);
      unsigned char out[64];
      ASSERT_EQ(Vrisk_hmac(hmac.value, data.data(), static_cast<int>(data.size()), out),
                algorithm.digest);
      EXPECT_EQ(hex(out, expected_size), hex(expected, expected_size)) << keyLength;
      // A final leaves both states as they were: a block, then the rest.
      ASSERT_EQ(Vrisk_hmac(hmac.value, data.data(), block, nullptr), block);
      // Completes the block fed just before: block + 33 bytes are the whole of data. The earlier
      // final call must have left the keyed states untouched, or this second message would start
      // from the wrong place.
      ASSERT_EQ(Vrisk_hmac(hmac.value, data.data() + block, 33, out), algorithm.digest);
      EXPECT_EQ(hex(out, expected_size), hex(expected, expected_size)) << keyLength;
    }
  }
}

TEST(Hmac, RefusalsAndReuse) {
  Handle hmac, sha1;
  const unsigned char key[4] = {1, 2, 3, 4};
  // Ids 0 and 1 have no hash, 7 is the pair, which is in the hash table but not allowed here, and
  // 8 and -1 lie outside the ids in use. After a refusal the pointer must still be null.
  for (int id : {0, 1, 7, 8, -1}) {
    EXPECT_EQ(Vrisk_hmacInit(&hmac.value, nullptr, id, key, 4), Vrisk_ERR_HASH_ID);
    EXPECT_EQ(hmac.value, nullptr);
  }
  ASSERT_EQ(Vrisk_shaInit(&sha1.value, nullptr), 20);
  unsigned char out[64];
  EXPECT_EQ(Vrisk_hmac(nullptr, key, 4, out), Vrisk_ERR_UNSUPPORTED);
  // A bare digest state is not an HMAC object, even though an HMAC is built on such states.
  EXPECT_EQ(Vrisk_hmac(sha1.value, key, 4, out), Vrisk_ERR_UNSUPPORTED);

  ASSERT_EQ(Vrisk_hmacInit(&hmac.value, nullptr, 3, key, 4), 20);
  // As with the digests, a call without output takes whole blocks, and three bytes are refused.
  EXPECT_EQ(Vrisk_hmac(hmac.value, key, 3, nullptr), Vrisk_ERR_UNSUPPORTED);
  // An HMAC object is reused for another hash.
  void* first = hmac.value;
  // SHA-512 has a larger state and block than SHA-1, yet the outer object keeps its address. The
  // comparison with libcrypto below shows that nothing of the SHA-1 setup is left. The four key
  // bytes serve as the message too.
  ASSERT_EQ(Vrisk_hmacInit(&hmac.value, nullptr, 6, key, 4), 64);
  EXPECT_EQ(hmac.value, first);
  unsigned char expected[64];
  unsigned expected_size = 0;
  HMAC(EVP_sha512(), key, 4, key, 4, expected, &expected_size);
  ASSERT_EQ(Vrisk_hmac(hmac.value, key, 4, out), 64);
  EXPECT_EQ(hex(out, 64), hex(expected, 64));
}

TEST(DigestTables, HashIdsAndDigestInfoPrefixes) {
  EXPECT_EQ(HASH_ALGS[0], nullptr);
  EXPECT_EQ(HASH_ALGS[1], nullptr);
  EXPECT_EQ(DIGEST_INFOS[0], nullptr);
  EXPECT_EQ(DIGEST_INFOS[1], nullptr);
  struct Prefix {
    int hashId;
    int prefixLength;
    int digestLength;
    const char* oid;  // the DER of the algorithm's object identifier
  };
  // The prefix length is 4 bytes for the two SEQUENCE headers, the identifier, 2 for NULL and 2
  // for the OCTET STRING header. For SHA-256 that is 4 + 11 + 2 + 2 = 19. The pair has no prefix,
  // so its length is 0.
  const Prefix prefixes[] = {
      {2, 18, 16, "06082a864886f70d0205"},   {3, 15, 20, "06052b0e03021a"},
      {4, 19, 32, "0609608648016503040201"}, {5, 19, 48, "0609608648016503040202"},
      {6, 19, 64, "0609608648016503040203"}, {7, 0, 36, ""},
  };
  for (const Prefix& prefix : prefixes) {
    SCOPED_TRACE(prefix.hashId);
    EXPECT_EQ(HASH_ALGS[prefix.hashId], kAlgorithms[prefix.hashId - 2].hash);
    // Each entry starts with two length bytes, first for the prefix and then for the digest. The
    // DER itself begins at the third byte.
    const unsigned char* info = DIGEST_INFOS[prefix.hashId];
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info[0], prefix.prefixLength);
    EXPECT_EQ(info[1], prefix.digestLength);
    if (prefix.prefixLength == 0) continue;
    // SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING header }, lengths
    // covering the digest that follows.
    const unsigned char* der = info + 2;
    const std::string oid = prefix.oid;
    const int oidLength = static_cast<int>(oid.size() / 2);
    EXPECT_EQ(der[0], 0x30);
    // The outer length counts the digest that a caller appends but not the two header bytes: for
    // SHA-256 it is 19 + 32 - 2 = 49.
    EXPECT_EQ(der[1], prefix.prefixLength + prefix.digestLength - 2);
    EXPECT_EQ(der[2], 0x30);
    // The inner SEQUENCE holds the identifier and the two bytes of NULL, so for SHA-256 it is 11 +
    // 2 = 13.
    EXPECT_EQ(der[3], oidLength + 2);
    EXPECT_EQ(hex(der + 4, static_cast<size_t>(oidLength)), oid);
    // The prefix must end with NULL and the OCTET STRING header, whose length is that of the
    // digest.
    EXPECT_EQ(hex(der + 4 + oidLength, 4),
              "0500" + hex(std::vector<unsigned char>{
                           0x04, static_cast<unsigned char>(prefix.digestLength)}));
  }
}

// The SHA-extension and portable compression functions give the same
// chaining values from any state over any number of blocks. The one-shot
// tests above run whichever form this CPU selects; this one runs both.
TEST(Digests, ShaExtensionAndPortableCompressionAgree) {
  // The check must come first, because calling the extension form on a CPU without those
  // instructions would end the whole test program.
  if (!vrisk::cpu_has_sha_extensions()) GTEST_SKIP() << "no SHA extensions on this CPU";
  const Bytes data = pattern(64 * 9, 3);
  for (size_t blocks = 1; blocks <= 9; ++blocks) {
    // An arbitrary chaining value, not the standard start, so that the functions are compared as
    // pure compression steps. SHA-1 uses the first 20 of the 32 bytes and SHA-256 all of them.
    const Bytes start = pattern(32, static_cast<unsigned>(blocks));
    uint32_t portable[8], extension[8];
    std::memcpy(portable, start.data(), 32);
    std::memcpy(extension, start.data(), 32);
    vrisk::sha1_blocks_portable(portable, data.data(), blocks);
    vrisk::sha1_blocks_x86(extension, data.data(), blocks);
    // The words are compared as they lie in memory. Both arrays have the same byte order, so equal
    // text means equal values, though it is not the usual digest notation.
    EXPECT_EQ(hex(reinterpret_cast<unsigned char*>(portable), 20),
              hex(reinterpret_cast<unsigned char*>(extension), 20))
        << "SHA-1, " << blocks;
    std::memcpy(portable, start.data(), 32);
    std::memcpy(extension, start.data(), 32);
    vrisk::sha256_blocks_portable(portable, data.data(), blocks);
    vrisk::sha256_blocks(extension, data.data(), blocks);  // the extension form here
    EXPECT_EQ(hex(reinterpret_cast<unsigned char*>(portable), 32),
              hex(reinterpret_cast<unsigned char*>(extension), 32))
        << "SHA-256, " << blocks;
  }
}

// Each SHA-512 vector kernel this CPU runs gives the portable chaining
// values from any state over any number of blocks (SHA-384 shares them).
TEST(Digests, Sha512VectorAndPortableCompressionAgree) {
  using Kernel = void (*)(void*, const unsigned char*, size_t, const uint64_t*);
  // Filled with the kernels that this CPU can run, so a CPU with both tests both. Elsewhere the
  // list stays empty and the test is skipped instead of passing without a check.
  std::vector<std::pair<const char*, Kernel>> kernels;
#if defined(__x86_64__)
  if (vrisk::cpu_has_avx2_bmi2()) kernels.emplace_back("AVX2", vrisk::sha512_blocks_avx2);
  if (vrisk::cpu_has_avx512vl_bmi2()) kernels.emplace_back("AVX-512", vrisk::sha512_blocks_avx512);
#endif
  if (kernels.empty()) GTEST_SKIP() << "no SHA-512 vector kernel on this CPU";
  const Bytes data = pattern(128 * 5, 4);
  for (size_t blocks = 1; blocks <= 5; ++blocks) {
    const Bytes start = pattern(64, static_cast<unsigned>(blocks) + 20);
    uint64_t expected[8];
    std::memcpy(expected, start.data(), 64);
    // The portable result is computed once for each block count, and every kernel then starts from
    // the same chaining value and the same data.
    vrisk::sha512_blocks_portable(expected, data.data(), blocks);
    for (const auto& [name, kernel] : kernels) {
      uint64_t got[8];
      std::memcpy(got, start.data(), 64);
      // Unlike the portable function, the kernels take the round constants as an argument, so the
      // library's own table has to be passed in.
      kernel(got, data.data(), blocks, vrisk::SHA512_K);
      EXPECT_EQ(hex(reinterpret_cast<unsigned char*>(got), 64),
                hex(reinterpret_cast<unsigned char*>(expected), 64))
          << name << ", " << blocks;
    }
  }
}

}  // namespace
