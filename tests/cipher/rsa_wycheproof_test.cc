// RSA against the published Wycheproof vectors: PKCS#1 v1.5 decryption,
// OAEP with SHA-1, PKCS#1 v1.5 signature verification with SHA-256 and
// deterministic PKCS#1 v1.5 signing. Every valid case must pass and every
// invalid case must fail; OAEP cases made with a label, which this
// library's OAEP (empty label only) cannot take, must fail as OAEP
// decoding failures. Every case with bad padding must fail with one and
// the same error, so the answer tells nothing about where a block went
// wrong. Outputs are sized by each group's key.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cipher/key_test_support.h"

namespace kelmo_test {
namespace {

nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(KELMO_WYCHEPROOF_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

void import_key(Handle& key, void* context, int format, const std::string& hex) {
  const Bytes der = from_hex(hex);
  ASSERT_EQ(
      Vrisk_importKey(key.address(), context, format, der.data(), static_cast<int>(der.size())), 0);
}

bool has_flag(const nlohmann::json& test, const std::string& flag) {
  for (const auto& each : test["flags"])
    if (each == flag) return true;
  return false;
}

// Decryption with a padding mode: valid cases give the message, invalid
// ones an error (never a message), and the cases flagged with bad padding
// all the same error. Cases with a label are refused with the OAEP decoding
// error, as a block made with another label must be.
void run_decryption(const std::string& file, int mode, const std::string& badPaddingFlag) {
  SoftwareContext context;
  const nlohmann::json suite = load(file);
  int valid = 0, invalid = 0, labelled = 0, bad_padding = 0;
  std::set<int> bad_padding_results;
  for (const auto& group : suite["testGroups"]) {
    Handle key;
    import_key(key, context, 2, group["privateKeyPkcs8"].get<std::string>());
    const int k = Vrisk_getSize(key);
    ASSERT_EQ(k * 8, group["keySize"].get<int>());
    for (const auto& test : group["tests"]) {
      const Bytes ct = from_hex(test["ct"].get<std::string>());
      Bytes out(static_cast<size_t>(k));
      const int result =
          Vrisk_rsaDecrypt(key, mode, nullptr, ct.data(), static_cast<int>(ct.size()), out.data());
      const std::string verdict = test["result"];
      if (test.contains("label") && !test["label"].get<std::string>().empty()) {
        ++labelled;
        EXPECT_EQ(result, Vrisk_ERR_BAD_ARGUMENT) << "case " << test["tcId"] << " (label)";
      } else if (verdict == "valid") {
        ++valid;
        ASSERT_GE(result, 0) << "case " << test["tcId"];
        out.resize(static_cast<size_t>(result));
        EXPECT_EQ(to_hex(out), test["msg"].get<std::string>()) << "case " << test["tcId"];
      } else if (verdict == "invalid") {
        ++invalid;
        EXPECT_LT(result, 0) << "case " << test["tcId"] << " " << test["comment"];
        if (has_flag(test, badPaddingFlag)) {
          ++bad_padding;
          bad_padding_results.insert(result);
        }
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
  EXPECT_GT(bad_padding, 10);
  EXPECT_EQ(bad_padding_results, std::set<int>{Vrisk_ERR_BAD_ARGUMENT});
  if (mode == 0x60) {
    EXPECT_GT(labelled, 0);
  }
}

TEST(RsaWycheproof, Pkcs1DecryptionValidPassInvalidFail) {
  run_decryption("rsa_pkcs1_2048_test.json", 0x20, "InvalidPkcs1Padding");
}

TEST(RsaWycheproof, OaepSha1DecryptionValidPassInvalidFail) {
  run_decryption("rsa_oaep_2048_sha1_mgf1sha1_test.json", 0x60, "InvalidOaepPadding");
}

TEST(RsaWycheproof, Pkcs1Sha256VerificationValidPassInvalidFail) {
  SoftwareContext context;
  const nlohmann::json suite = load("rsa_signature_2048_sha256_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : suite["testGroups"]) {
    Handle key;
    import_key(key, context, 3, group["publicKeyDer"].get<std::string>());
    for (const auto& test : group["tests"]) {
      const Bytes msg = from_hex(test["msg"].get<std::string>());
      const Bytes sig = from_hex(test["sig"].get<std::string>());
      const int result = Vrisk_rsaVerify(key, 0x1000 | 0x20 | Vrisk_HASH_SHA256, nullptr,
                                         msg.data(), static_cast<int>(msg.size()), sig.data(),
                                         static_cast<int>(sig.size()), nullptr);
      const std::string verdict = test["result"];
      if (verdict == "valid") {
        ++valid;
        EXPECT_EQ(result, 1) << "case " << test["tcId"];
      } else if (verdict == "invalid") {
        ++invalid;
        EXPECT_EQ(result, 0) << "case " << test["tcId"] << " " << test["comment"];
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 100);
}

TEST(RsaWycheproof, Pkcs1SigningGivesThePublishedSignatures) {
  SoftwareContext context;
  const nlohmann::json suite = load("rsa_pkcs1_2048_sig_gen_test.json");
  const std::map<std::string, int> ids = {{"SHA-1", Vrisk_HASH_SHA1},
                                          {"SHA-256", Vrisk_HASH_SHA256},
                                          {"SHA-384", Vrisk_HASH_SHA384},
                                          {"SHA-512", Vrisk_HASH_SHA512}};
  int checked = 0;
  for (const auto& group : suite["testGroups"]) {
    const auto id = ids.find(group["sha"].get<std::string>());
    if (id == ids.end()) continue;  // SHA-224 has no hash id here
    Handle key;
    import_key(key, context, 2, group["privateKeyPkcs8"].get<std::string>());
    for (const auto& test : group["tests"]) {
      if (test["result"] != "valid") continue;
      const Bytes msg = from_hex(test["msg"].get<std::string>());
      const int k = Vrisk_getSize(key);
      Bytes sig(static_cast<size_t>(k));
      ASSERT_EQ(Vrisk_rsaSign(key, 0x1000 | 0x20 | id->second, nullptr, msg.data(),
                              static_cast<int>(msg.size()), sig.data()),
                k);
      EXPECT_EQ(to_hex(sig), test["sig"].get<std::string>()) << "case " << test["tcId"];
      ++checked;
    }
  }
  EXPECT_GT(checked, 10);
}

}  // namespace
}  // namespace kelmo_test
