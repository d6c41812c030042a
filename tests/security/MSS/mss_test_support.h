// Test support for the message-decryption module: RSA keys made by the
// openssl tool in every form the module reads, the module's message
// formats built from raw RSA blocks (`openssl pkeyutl -pkeyopt
// rsa_padding_mode:none`) and CBC ciphertext (`openssl enc -nopad`), typed
// keys, owned output buffers and the thread's last error.
#ifndef KELMO_TESTS_SECURITY_MSS_TEST_SUPPORT_H
#define KELMO_TESTS_SECURITY_MSS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cipher/openssl_enc.h"
#include "cipher/reference_tools.h"
#include "cipher/vrisk.h"
#include "quelt/cu/error.h"
#include "quelt/sec/sec.h"
#include "security/MSS/lib/qzmss.h"

namespace mss_test {

using kelmo_test::Bytes;

inline Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
inline std::string textOf(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
inline void appendBigEndian32(Bytes* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes->push_back(static_cast<unsigned char>(value >> shift));
}

// An RSA key pair made by openssl, in PEM files for the tool and in the
// module's four forms.
struct RsaKey {
  int bits = 0;
  std::string private_pem;  // file names under the tools' root
  std::string public_pem;
  Bytes pkcs8;  // PrivateKeyInfo
  Bytes spki;   // SubjectPublicKeyInfo
  Bytes pkcs1;  // RSAPrivateKey
  Bytes private_blob;
  Bytes public_blob;
  int modulusBytes() const { return bits / 8; }
  uint32_t type() const { return bits == 512 ? SEC_KEY_TYPE_RSA_512 : SEC_KEY_TYPE_RSA_1024; }
};

inline Bytes blobOf(const Bytes& der, int kind) {
  sec_buffer_desc blob{0, nullptr};
  EXPECT_EQ(sec__generate_rsa_blob(der.data(), static_cast<int32_t>(der.size()), kind, &blob), 0);
  Bytes bytes(static_cast<unsigned char*>(blob.value),
              static_cast<unsigned char*>(blob.value) + blob.length);
  sec_release_buffer(&blob);
  return bytes;
}

inline RsaKey makeRsaKey(kelmo_test::ReferenceTools& tools, int bits) {
  RsaKey key;
  key.bits = bits;
  const std::string name = "/rsa" + std::to_string(bits) + "-" + std::to_string(rand());
  key.private_pem = tools.at(name + ".pem");
  key.public_pem = tools.at(name + ".pub.pem");
  tools.openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt",
                 "rsa_keygen_bits:" + std::to_string(bits), "-out", key.private_pem});
  tools.openssl({"pkey", "-in", key.private_pem, "-pubout", "-out", key.public_pem});
  tools.openssl({"pkcs8", "-topk8", "-nocrypt", "-in", key.private_pem, "-outform", "DER", "-out",
                 key.private_pem + ".p8"});
  tools.openssl({"pkey", "-in", key.private_pem, "-pubout", "-outform", "DER", "-out",
                 key.public_pem + ".der"});
  tools.openssl({"rsa", "-in", key.private_pem, "-traditional", "-outform", "DER", "-out",
                 key.private_pem + ".p1"});
  key.pkcs8 = bytesOf(tools.read(name + ".pem.p8"));
  key.spki = bytesOf(tools.read(name + ".pub.pem.der"));
  key.pkcs1 = bytesOf(tools.read(name + ".pem.p1"));
  key.private_blob = blobOf(key.pkcs8, SEC_RSA_BLOB_PRIVATE);
  key.public_blob = blobOf(key.spki, SEC_RSA_BLOB_PUBLIC);
  return key;
}

// A test suite with a 512-bit and a 1024-bit RSA key made once for it.
class RsaKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools_ = new kelmo_test::ReferenceTools;
    rsa512_ = new RsaKey(makeRsaKey(*tools_, 512));
    rsa1024_ = new RsaKey(makeRsaKey(*tools_, 1024));
  }
  static void TearDownTestSuite() {
    delete rsa512_;
    delete rsa1024_;
    delete tools_;
  }
  static inline kelmo_test::ReferenceTools* tools_ = nullptr;
  static inline RsaKey* rsa512_ = nullptr;
  static inline RsaKey* rsa1024_ = nullptr;
};

// The raw RSA operation of openssl on one modulus-sized block: with the
// private key (a decryption without padding) or the public key.
inline Bytes rawRsa(kelmo_test::ReferenceTools& tools, const RsaKey& key, bool with_private,
                    const Bytes& block) {
  static int count = 0;
  const std::string in = "/block-" + std::to_string(count++);
  tools.write(in, textOf(block));
  std::vector<std::string> args{"pkeyutl"};
  if (with_private) {
    args.insert(args.end(), {"-decrypt", "-inkey", key.private_pem});
  } else {
    args.insert(args.end(), {"-encrypt", "-pubin", "-inkey", key.public_pem});
  }
  args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:none", "-in", tools.at(in), "-out",
                           tools.at(in + ".out")});
  tools.openssl(args);
  return bytesOf(tools.read(in + ".out"));
}

// Frames payload into blocks (0x00, n - 2 payload bytes, 0xFF; the last
// block's tail filled with pattern bytes) and enciphers each with openssl.
inline Bytes rsaBlocks(kelmo_test::ReferenceTools& tools, const RsaKey& key, bool with_private,
                       const Bytes& payload) {
  const size_t n = static_cast<size_t>(key.modulusBytes());
  const size_t per_block = n - 2;
  const size_t blocks = payload.empty() ? 1 : (payload.size() + per_block - 1) / per_block;
  Bytes out;
  for (size_t i = 0; i < blocks; ++i) {
    Bytes block(n);
    block[0] = 0x00;
    block[n - 1] = 0xFF;
    const Bytes filler = kelmo_test::pattern_bytes(per_block, static_cast<unsigned>(i + 7));
    for (size_t j = 0; j < per_block; ++j) {
      const size_t at = i * per_block + j;
      block[1 + j] = at < payload.size() ? payload[at] : filler[j];
    }
    const Bytes enciphered = rawRsa(tools, key, with_private, block);
    out.insert(out.end(), enciphered.begin(), enciphered.end());
  }
  return out;
}

// RSA version 1: 0x01, L, blocks.
inline Bytes rsaVersion1(kelmo_test::ReferenceTools& tools, const RsaKey& key, bool with_private,
                         const Bytes& plain) {
  Bytes message{0x01};
  appendBigEndian32(&message, static_cast<uint32_t>(plain.size()));
  const Bytes blocks = rsaBlocks(tools, key, with_private, plain);
  message.insert(message.end(), blocks.begin(), blocks.end());
  return message;
}

// RSA version 2: 0x02, blocks whose payload is L (given, or the plain
// text's length) and the plain text.
inline Bytes rsaVersion2(kelmo_test::ReferenceTools& tools, const RsaKey& key, bool with_private,
                         const Bytes& plain, int64_t length = -1) {
  Bytes payload;
  appendBigEndian32(&payload, static_cast<uint32_t>(length < 0 ? plain.size() : length));
  payload.insert(payload.end(), plain.begin(), plain.end());
  Bytes message{0x02};
  const Bytes blocks = rsaBlocks(tools, key, with_private, payload);
  message.insert(message.end(), blocks.begin(), blocks.end());
  return message;
}

// A typed key over bytes that the test keeps.
inline sec_key_desc typedKey(uint32_t type, const Bytes& value) {
  return sec_key_desc{type, 0, static_cast<int32_t>(value.size()),
                      const_cast<unsigned char*>(value.data()), nullptr};
}

inline sec_buffer_desc bufferOf(const Bytes& bytes) {
  return sec_buffer_desc{static_cast<uint32_t>(bytes.size()),
                         const_cast<unsigned char*>(bytes.data())};
}

// A symmetric typed key with its schedule, disposed of at the end.
struct SymmetricKey {
  Bytes value;
  sec_key_desc key;
  SymmetricKey(uint32_t type, Bytes bytes) : value(std::move(bytes)), key(typedKey(type, value)) {
    const bool aes = type == SEC_KEY_TYPE_AES_128 || type == SEC_KEY_TYPE_AES_256;
    EXPECT_EQ(aes ? mss__compute_aes_schedule(&key) : mss__compute_des_schedule(&key), 0);
  }
  ~SymmetricKey() { Vrisk_dispose(&key.schedule); }
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;
};

// An output buffer that starts with a marker value, so a test sees whether
// a routine touched it, and is released at the end.
struct Output {
  static inline unsigned char marker = 0;
  sec_buffer_desc desc{12345u, &marker};
  ~Output() {
    if (desc.value != &marker) sec_release_buffer(&desc);
  }
  bool untouched() const { return desc.length == 12345u && desc.value == &marker; }
  bool cleared() const { return desc.length == 0 && desc.value == nullptr; }
  Bytes bytes() const {
    const unsigned char* at = static_cast<const unsigned char*>(desc.value);
    return Bytes(at, at + desc.length);
  }
};

// The calling thread's last error: id, message number and formatted text.
struct LastError {
  int id = 0;
  int message = 0;
  std::string catalog;
  std::string text;
};
inline LastError lastError() {
  cu_error_t* err = nullptr;
  cu_get_error_1(&err);
  quelt_cu::ErrorPtr owned(err);
  LastError last;
  if (!err) return last;
  last.id = cu_error_id(err);
  last.message = cu_error_msg_num(err);
  last.catalog = cu_error_catalog(err) ? cu_error_catalog(err) : "";
  last.text = quelt_cu::errorMessage(err);
  return last;
}

// The ciphers of the symmetric key types as openssl names them, with the
// provider arguments single DES needs.
struct SymmetricCipher {
  uint32_t type;
  const char* openssl_name;
  int key_length;
  int block;
  const char* extra;
};
inline const SymmetricCipher kSymmetricCiphers[] = {
    {SEC_KEY_TYPE_DES, "des-cbc", 8, 8, "-provider legacy -provider default"},
    {SEC_KEY_TYPE_DES_2, "des-cbc", 8, 8, "-provider legacy -provider default"},
    {SEC_KEY_TYPE_3DES, "des-ede3-cbc", 24, 8, ""},
    {SEC_KEY_TYPE_AES_128, "aes-128-cbc", 16, 16, ""},
    {SEC_KEY_TYPE_AES_256, "aes-256-cbc", 32, 16, ""},
};

// CBC encryption by openssl without padding.
inline Bytes opensslCbc(const SymmetricCipher& cipher, const Bytes& key, const Bytes& iv,
                        const Bytes& plain) {
  Bytes out;
  EXPECT_TRUE(kelmo_test::openssl_enc(cipher.openssl_name, key, &iv, false, false, plain, &out,
                                      cipher.extra));
  return out;
}

// The fixed-IV format: 0x01, L, CBC of the plain text padded with pattern
// bytes to whole blocks, under the IV of the key's first block bytes.
inline Bytes symmetricVersion1(const SymmetricCipher& cipher, const Bytes& key,
                               const Bytes& plain) {
  Bytes padded = plain;
  const Bytes filler = kelmo_test::pattern_bytes(cipher.block, 99);
  for (size_t i = 0; padded.empty() || padded.size() % cipher.block != 0; ++i)
    padded.push_back(filler[i]);
  const Bytes iv(key.begin(), key.begin() + cipher.block);
  Bytes message{0x01};
  appendBigEndian32(&message, static_cast<uint32_t>(plain.size()));
  const Bytes ciphertext = opensslCbc(cipher, key, iv, padded);
  message.insert(message.end(), ciphertext.begin(), ciphertext.end());
  return message;
}

// The random-IV format: IV, CBC of plain, filler bytes and their count.
inline Bytes symmetricRandomIv(const SymmetricCipher& cipher, const Bytes& key, const Bytes& iv,
                               const Bytes& plain) {
  Bytes padded = plain;
  const size_t filler = cipher.block - 1 - plain.size() % cipher.block;
  for (size_t i = 0; i < filler; ++i) padded.push_back(static_cast<unsigned char>(0xA0 + i));
  padded.push_back(static_cast<unsigned char>(filler));
  Bytes message = iv;
  const Bytes ciphertext = opensslCbc(cipher, key, iv, padded);
  message.insert(message.end(), ciphertext.begin(), ciphertext.end());
  return message;
}

}  // namespace mss_test

#endif
