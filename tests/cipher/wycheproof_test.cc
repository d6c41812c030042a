// The AES-CBC streaming cipher and HMAC against the Wycheproof vectors: every
// case of every group, read from the JSON files beside this test. A valid
// case must encrypt (or tag) to the listed bytes and decrypt (or verify)
// back; an invalid one must be refused. An acceptable case, which these
// files may list for legal but weak inputs, must not give a wrong result:
// it may be refused, and when it is accepted the output must be the listed
// one.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cipher/vrisk.h"

namespace {

using Bytes = std::vector<unsigned char>;
using nlohmann::json;

Bytes from_hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

json load(const std::string& name) {
  std::ifstream file(std::string(WYCHEPROOF_DIR) + "/" + name);
  EXPECT_TRUE(file.is_open()) << name;
  return json::parse(file);
}

// The cases of a file with their group, and a check that the file holds as
// many as it says.
struct Case {
  const json& group;
  const json& test;
};
std::vector<Case> cases_of(const json& file) {
  std::vector<Case> cases;
  for (const json& group : file.at("testGroups"))
    for (const json& test : group.at("tests")) cases.push_back({group, test});
  EXPECT_EQ(cases.size(), file.at("numberOfTests").get<size_t>());
  return cases;
}

std::string label(const json& test) {
  return "tcId " + std::to_string(test.at("tcId").get<int>()) + " (" +
         test.at("comment").get<std::string>() + ")";
}

// A padded CBC stream over one AES key; a negative result is the first
// error of an update or the final call.
class AesCbcStream {
 public:
  explicit AesCbcStream(const Bytes& key) {
    void* handle = nullptr;
    made_ = Vrisk_aesKey(&handle, nullptr, 0, key.data(), static_cast<int>(key.size()), 16);
    Vrisk_cipherInit(&stream_, handle, Vrisk_aes);
  }
  ~AesCbcStream() { Vrisk_cipherDispose(&stream_); }
  AesCbcStream(const AesCbcStream&) = delete;
  AesCbcStream& operator=(const AesCbcStream&) = delete;

  int made() const { return made_; }

  int run(int mode, const Bytes& iv, const Bytes& in, Bytes& out) {
    Vrisk_cipherReset(&stream_, mode, iv.data());
    out.assign(in.size() + 32, 0);
    const int written =
        Vrisk_cipherUpdate(&stream_, in.data(), static_cast<int>(in.size()), out.data());
    if (written < 0) return written;
    const int last = Vrisk_cipherFinish(&stream_, out.data() + written);
    if (last < 0) return last;
    out.resize(static_cast<size_t>(written + last));
    return written + last;
  }

 private:
  Vrisk_Cipher_t stream_{};
  int made_ = 0;
};

TEST(Wycheproof, AesCbcPkcs5) {
  const json file = load("aes_cbc_pkcs5_test.json");
  int valid = 0, refused = 0;
  for (const Case& c : cases_of(file)) {
    SCOPED_TRACE(label(c.test));
    const Bytes key = from_hex(c.test.at("key")), iv = from_hex(c.test.at("iv"));
    const Bytes msg = from_hex(c.test.at("msg")), ct = from_hex(c.test.at("ct"));
    const std::string result = c.test.at("result");
    ASSERT_EQ(key.size() * 8, c.group.at("keySize").get<size_t>());
    AesCbcStream stream(key);
    ASSERT_EQ(stream.made(), 0);

    Bytes plain;
    const int decrypted = stream.run(Vrisk_CIPHER_DECRYPT_PADDED, iv, ct, plain);
    if (result == "valid") {
      ++valid;
      ASSERT_GE(decrypted, 0);
      EXPECT_EQ(plain, msg);
      Bytes cipher;
      ASSERT_GE(stream.run(Vrisk_CIPHER_ENCRYPT_PADDED, iv, msg, cipher), 0);
      EXPECT_EQ(cipher, ct);
    } else if (result == "invalid") {
      ++refused;
      EXPECT_LT(decrypted, 0) << "accepted bad padding or an empty ciphertext";
    } else {
      if (decrypted >= 0) {
        EXPECT_EQ(plain, msg);
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(refused, 0);
}

// The tag is the first tagSize bits of the HMAC; verification compares all
// of them.
class HmacVectors : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(HmacVectors, TagAndVerify) {
  const auto [name, hash_id] = GetParam();
  const json file = load(name);
  int valid = 0, refused = 0;
  for (const Case& c : cases_of(file)) {
    SCOPED_TRACE(label(c.test));
    const Bytes key = from_hex(c.test.at("key")), msg = from_hex(c.test.at("msg"));
    const Bytes tag = from_hex(c.test.at("tag"));
    const std::string result = c.test.at("result");
    ASSERT_EQ(key.size() * 8, c.group.at("keySize").get<size_t>());
    ASSERT_EQ(tag.size() * 8, c.group.at("tagSize").get<size_t>());

    void* hmac = nullptr;
    const int size =
        Vrisk_hmacInit(&hmac, nullptr, hash_id, key.data(), static_cast<int>(key.size()));
    ASSERT_GT(size, 0);
    ASSERT_LE(tag.size(), static_cast<size_t>(size));
    Bytes full(static_cast<size_t>(size));
    EXPECT_EQ(Vrisk_hmac(hmac, msg.data(), static_cast<int>(msg.size()), full.data()), size);
    Vrisk_dispose(&hmac);
    unsigned difference = 0;
    for (size_t i = 0; i < tag.size(); ++i) difference |= full[i] ^ tag[i];
    const bool verified = difference == 0;

    if (result == "valid") {
      ++valid;
      EXPECT_TRUE(verified);
    } else if (result == "invalid") {
      ++refused;
      EXPECT_FALSE(verified) << "a modified tag verified";
    }  // an acceptable tag may verify or not: it is the listed one either way
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, HmacVectors,
                         ::testing::Values(std::make_pair("hmac_sha1_test.json", 3),
                                           std::make_pair("hmac_sha256_test.json", 4)),
                         [](const auto& info) {
                           return std::string(info.param.second == 3 ? "Sha1" : "Sha256");
                         });

}  // namespace
