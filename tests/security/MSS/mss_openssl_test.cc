// The module opens messages built by the openssl tool to the same bytes:
// RSA 512 and 1024 in both directions with blob and DER keys, in both RSA
// formats, and DES, triple DES, AES-128 and AES-256 in the fixed-IV and the
// random-IV formats.
#include <gtest/gtest.h>

#include "security/MSS/mss_test_support.h"

namespace mss_test {
namespace {

using MssOpensslTest = RsaKeysTest;

// The forms of the key that opens a message enciphered with the other half.
struct Opener {
  const char* name;
  bool enciphered_with_private;  // so it is opened with the public key
  const Bytes RsaKey::*value;
};
const Opener kOpeners[] = {
    {"private blob", false, &RsaKey::private_blob},
    {"PKCS#8", false, &RsaKey::pkcs8},
    {"public blob", true, &RsaKey::public_blob},
    {"SubjectPublicKeyInfo", true, &RsaKey::spki},
};

TEST_F(MssOpensslTest, RsaMessagesOfBothFormatsOpenInBothDirections) {
  for (const RsaKey* key : {rsa512_, rsa1024_}) {
    // Plain texts of less than one block, exactly one block's payload and
    // several blocks.
    const size_t payload = static_cast<size_t>(key->modulusBytes() - 2);
    for (size_t length : {size_t{0}, size_t{17}, payload, 2 * payload + 5}) {
      const Bytes plain = kelmo_test::pattern_bytes(length, static_cast<unsigned>(length + 1));
      for (const Opener& opener : kOpeners) {
        SCOPED_TRACE(std::to_string(key->bits) + " bits, " + opener.name + ", " +
                     std::to_string(length) + " bytes");
        sec_key_desc typed = typedKey(key->type(), key->*opener.value);
        const Bytes version1 = rsaVersion1(*tools_, *key, opener.enciphered_with_private, plain);
        sec_buffer_desc in1 = bufferOf(version1);
        Output out1;
        ASSERT_EQ(mss_rsa_decrypt_message(&typed, &in1, &out1.desc), 0) << lastError().text;
        EXPECT_EQ(out1.bytes(), plain);

        const Bytes version2 = rsaVersion2(*tools_, *key, opener.enciphered_with_private, plain);
        sec_buffer_desc in2 = bufferOf(version2);
        Output out2;
        ASSERT_EQ(mss_rsa_decrypt_message3(&typed, &in2, &out2.desc), 0) << lastError().text;
        EXPECT_EQ(out2.bytes(), plain);
      }
    }
  }
}

TEST_F(MssOpensslTest, WrappedKeyOpensWithTheNodesPrivateKeyThenTheServersPublicKey) {
  // The service-processor key arrives as a version-1 message made with the
  // server's private key, itself wrapped in one for this node's public key.
  const Bytes secret = kelmo_test::pattern_bytes(40, 5);
  const Bytes inner = rsaVersion1(*tools_, *rsa512_, true, secret);
  const Bytes outer = rsaVersion1(*tools_, *rsa1024_, false, inner);
  sec_key_desc node_private = typedKey(SEC_KEY_TYPE_RSA_1024, rsa1024_->private_blob);
  sec_key_desc server_public = typedKey(SEC_KEY_TYPE_RSA_512, rsa512_->public_blob);
  sec_buffer_desc in = bufferOf(outer);
  Output first, second;
  ASSERT_EQ(mss_rsa_decrypt_message(&node_private, &in, &first.desc), 0) << lastError().text;
  EXPECT_EQ(first.bytes(), inner);
  ASSERT_EQ(mss_rsa_decrypt_message(&server_public, &first.desc, &second.desc), 0);
  EXPECT_EQ(second.bytes(), secret);
}

TEST_F(MssOpensslTest, SymmetricMessagesOfBothFormatsOpenToTheSameBytes) {
  for (const SymmetricCipher& cipher : kSymmetricCiphers) {
    const Bytes key_bytes =
        kelmo_test::pattern_bytes(static_cast<size_t>(cipher.key_length), cipher.type);
    SymmetricKey key(cipher.type, key_bytes);
    const bool aes = cipher.block == 16;
    for (size_t length : {size_t{0}, size_t{1}, static_cast<size_t>(cipher.block - 1),
                          static_cast<size_t>(cipher.block), size_t{100}}) {
      SCOPED_TRACE(std::string(cipher.openssl_name) + " type " + std::to_string(cipher.type) +
                   ", " + std::to_string(length) + " bytes");
      const Bytes plain = kelmo_test::pattern_bytes(length, static_cast<unsigned>(length + 3));

      // The fixed IV is the key's first block of bytes (the first 8 of a
      // triple-DES key, the first 16 of an AES-256 key).
      const Bytes fixed = symmetricVersion1(cipher, key_bytes, plain);
      sec_buffer_desc in = bufferOf(fixed);
      Output checked, unchecked;
      ASSERT_EQ(aes ? mss_aes_decrypt_message(&key.key, &in, &checked.desc)
                    : mss_des_decrypt_message(&key.key, &in, &checked.desc),
                0)
          << lastError().text;
      EXPECT_EQ(checked.bytes(), plain);
      ASSERT_EQ(aes ? mss_aes_decrypt_message2(&key.key, &in, &unchecked.desc)
                    : mss_des_decrypt_message2(&key.key, &in, &unchecked.desc),
                0);
      EXPECT_EQ(unchecked.bytes(), plain);

      const Bytes iv = kelmo_test::pattern_bytes(static_cast<size_t>(cipher.block), 1234);
      const Bytes random_iv = symmetricRandomIv(cipher, key_bytes, iv, plain);
      sec_buffer_desc riv_in = bufferOf(random_iv);
      Output riv_out;
      ASSERT_EQ(aes ? mss_aes_riv_decrypt_message2(&key.key, &riv_in, &riv_out.desc)
                    : mss_des_riv_decrypt_message2(&key.key, &riv_in, &riv_out.desc),
                0)
          << lastError().text;
      EXPECT_EQ(riv_out.bytes(), plain);
    }
  }
}

}  // namespace
}  // namespace mss_test
