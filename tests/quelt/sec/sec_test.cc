// The security library: shared-key signatures against a published HMAC
// vector, key generation, the host key pair and the trusted token store, all
// under a temporary state root.
#include "quelt/sec/sec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace {

// A buffer that the library filled, released at scope end.
struct OwnedBuffer {
  // Starts out empty, so a call that fails without filling it leaves nothing for the destructor to
  // release.
  sec_buffer_desc desc{0, nullptr};
  // Runs too when an ASSERT leaves the test early. Keep one OwnedBuffer for each filled
  // descriptor: a copy would hand the same memory to the library for release twice.
  ~OwnedBuffer() { sec_release_buffer(&desc); }
  std::string bytes() const {
    // The length bounds the copy, not a terminating zero, since tokens and signatures are binary
    // and may hold zero bytes.
    return std::string(static_cast<const char*>(desc.value), desc.length);
  }
};

// Borrows the string's memory without copying it. The string must outlive the descriptor and stay
// unchanged, which is why the tests keep each text in a named variable, and the result must not go
// to sec_release_buffer. The const_cast is there because the descriptor's pointer is not const.
sec_buffer_desc view(const std::string& s) {
  return sec_buffer_desc{static_cast<uint32_t>(s.size()), const_cast<char*>(s.data())};
}

// Gives two lower-case digits for each byte, so the bytes 0x0a 0xff become "0aff". The store tests
// below compare file contents with this text, so both the case and the leading zero matter.
std::string hex(const std::string& bytes) {
  std::string text;
  // Two digits and the terminating zero that snprintf writes.
  char pair[3];
  // The unsigned type matters: a negative char would be widened to ffffffxx, and the buffer would
  // then keep only "ff".
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    text += pair;
  }
  return text;
}

// Keeps only the nine permission bits, so that the result compares directly with a value such as
// 0600; the file type bits of st_mode are masked off.
mode_t modeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(SecKeyedDigest, MatchesPublishedHmacSha256Vector) {
  // RFC 4231, test case 2.
  std::string key_text = "Jefe", message_text = "what do ya want for nothing?";
  // The same descriptors serve for signing and then for checking, so line for line both calls see
  // equal input.
  sec_buffer_desc key = view(key_text), message = view(message_text);
  OwnedBuffer signature;
  ASSERT_EQ(sec_prepare_message(&key, SEC_F_KEYED_DIGEST, &message, &signature.desc), SEC_E_OK);
  EXPECT_EQ(hex(signature.bytes()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(sec_process_message(&key, SEC_F_KEYED_DIGEST, &message, &signature.desc), SEC_E_OK);
}

// The inverse of hex: "0aff" gives the two bytes 0x0a 0xff. Empty text gives no bytes, and an odd
// last digit is dropped because the loop needs a full pair.
std::string bytesOfHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST(SecKeyedDigest, AgreesWithTheWycheproofHmacSha256Vectors) {
  // SEC_VECTORS_DIR has to be defined as a string literal by the build, since it is joined to the
  // file name at compile time.
  std::ifstream in(SEC_VECTORS_DIR "/hmac_sha256_test.json");
  // Stops here when the file cannot be opened; parsing an unreadable stream would throw instead of
  // naming the directory.
  ASSERT_TRUE(in) << SEC_VECTORS_DIR;
  const nlohmann::json vectors = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& group : vectors["testGroups"]) {
    // Signatures are whole HMAC-SHA-256 tags; truncated tags are not ours.
    if (group["tagSize"] != 256) continue;
    for (const auto& test : group["tests"]) {
      const std::string key_bytes = bytesOfHex(test["key"]);
      const std::string message_bytes = bytesOfHex(test["msg"]);
      const std::string tag = bytesOfHex(test["tag"]);
      sec_buffer_desc key = view(key_bytes), message = view(message_bytes), given = view(tag);
      // A result other than "valid" counts as one the library must refuse.
      const bool valid = test["result"] == "valid";
      // A refused tag must give SEC_E_SIGNATURE exactly; an argument error would fail the test, as
      // it would mean that the tag was never compared.
      EXPECT_EQ(sec_process_message(&key, SEC_F_KEYED_DIGEST, &message, &given),
                valid ? SEC_E_OK : SEC_E_SIGNATURE)
          << "tcId " << test["tcId"];
      // Declared inside the loop, so each vector's signature is released before the next one is
      // made.
      OwnedBuffer made;
      ASSERT_EQ(sec_prepare_message(&key, SEC_F_KEYED_DIGEST, &message, &made.desc), SEC_E_OK);
      // Signing is checked in both directions: a valid vector's tag has to be reproduced, and an
      // invalid vector's tag must differ from what the library makes.
      EXPECT_EQ(made.bytes() == tag, valid) << "tcId " << test["tcId"];
      ++checked;
    }
  }
  // Without this the test would pass with no vector tried, for instance if every group were
  // skipped for its tag size.
  EXPECT_GT(checked, 0);
}

// Each check changes one part of a call that is otherwise good, so the status returned can only
// come from that part.
TEST(SecKeyedDigest, RefusesTamperedMessagesOtherKeysFlagsAndBadSignatures) {
  std::string key_text = "secret-one", other_text = "secret-two", message_text = "node1abc";
  sec_buffer_desc key = view(key_text), other = view(other_text), message = view(message_text);
  OwnedBuffer signature;
  ASSERT_EQ(sec_prepare_message(&key, SEC_F_KEYED_DIGEST, &message, &signature.desc), SEC_E_OK);

  // Differs from the signed message in its last letter alone.
  std::string tampered_text = "node1abd";
  sec_buffer_desc tampered = view(tampered_text);
  EXPECT_EQ(sec_process_message(&key, SEC_F_KEYED_DIGEST, &tampered, &signature.desc),
            SEC_E_SIGNATURE);
  EXPECT_EQ(sec_process_message(&other, SEC_F_KEYED_DIGEST, &message, &signature.desc),
            SEC_E_SIGNATURE);
  // Key, message and signature all match here, so the flag value is the only ground for refusal.
  EXPECT_EQ(sec_process_message(&key, 0x200000, &message, &signature.desc), SEC_E_FLAGS);

  // The first 31 of the 32 bytes are right, so a comparison that stopped at the shorter length
  // would wrongly accept it.
  std::string shortened = signature.bytes().substr(0, 31);
  sec_buffer_desc truncated = view(shortened);
  EXPECT_EQ(sec_process_message(&key, SEC_F_KEYED_DIGEST, &message, &truncated), SEC_E_SIGNATURE);
  // An empty descriptor is an argument error, unlike a short signature, which is a signature that
  // does not match. It stands in for the signature first and then for the key.
  sec_buffer_desc empty{0, nullptr};
  EXPECT_EQ(sec_process_message(&key, SEC_F_KEYED_DIGEST, &message, &empty), SEC_E_ARGUMENT);
  EXPECT_EQ(sec_process_message(&empty, SEC_F_KEYED_DIGEST, &message, &signature.desc),
            SEC_E_ARGUMENT);
  OwnedBuffer unused;
  EXPECT_EQ(sec_prepare_message(&empty, SEC_F_KEYED_DIGEST, &message, &unused.desc),
            SEC_E_ARGUMENT);
  // A refused call must leave the output without memory, so a caller has nothing to release after
  // an error.
  EXPECT_EQ(unused.desc.value, nullptr);
}

TEST(SecGenerateKey, MakesDistinctKeysOfTheDocumentedLength) {
  OwnedBuffer first, second;
  ASSERT_EQ(sec_generate_key(&first.desc), SEC_E_OK);
  ASSERT_EQ(sec_generate_key(&second.desc), SEC_E_OK);
  EXPECT_EQ(first.desc.length, SEC_SECRET_KEY_LENGTH);
  // Equal bytes from two calls would mean that the key does not change from call to call.
  EXPECT_NE(first.bytes(), second.bytes());
  // Released by hand here and again by the destructor at scope end. That works only because the
  // release clears both fields, as checked next, and accepts a descriptor already cleared.
  sec_release_buffer(&first.desc);
  EXPECT_EQ(first.desc.value, nullptr);
  EXPECT_EQ(first.desc.length, 0u);
}

TEST(SecHostKey, IsMadeOncePrivateAndSignsForItsToken) {
  // Gives the test a state root of its own with no host key in it, so the first token request
  // below has to make the pair.
  kelmo_test::TempRoot root;
  OwnedBuffer token, again;
  ASSERT_EQ(sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token.desc), SEC_E_OK);
  // The second request must find the pair made by the first; a new pair would give another token
  // and fail the comparison below.
  ASSERT_EQ(sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &again.desc), SEC_E_OK);
  EXPECT_EQ(token.desc.length, SEC_HOST_PUBLIC_KEY_LENGTH);
  EXPECT_EQ(token.bytes(), again.bytes());
  EXPECT_EQ(modeOf(root.at("/var/qz/sec/host.key")), 0600u);
  // The public file holds the token as one line of hex, the same bytes that the call returns.
  EXPECT_EQ(root.read("/var/qz/sec/host.pub"), hex(token.bytes()) + "\n");
  OwnedBuffer unknown;
  EXPECT_EQ(sec_get_localhost_token(1, &unknown.desc), SEC_E_TOKEN_TYPE);

  std::string data_text = "challenge-42";
  sec_buffer_desc data = view(data_text);
  OwnedBuffer signature;
  // No key is passed: the library takes the private key from the current state root. Checking
  // needs only the token, so the two calls share nothing but the token, the data and the
  // signature.
  ASSERT_EQ(sec_sign_with_host_key(&data, &signature.desc), SEC_E_OK);
  EXPECT_EQ(sec_verify_host_signature(&token.desc, &data, &signature.desc), SEC_E_OK);
  std::string other_text = "challenge-43";
  sec_buffer_desc other = view(other_text);
  EXPECT_EQ(sec_verify_host_signature(&token.desc, &other, &signature.desc), SEC_E_SIGNATURE);

  // Another node (another root) has another key, which does not verify.
  std::string first_token = token.bytes();
  // From here on the library works under this second root, though the first still exists. A host
  // key remembered from before the switch would give the first token again.
  kelmo_test::TempRoot other_node;
  OwnedBuffer other_token;
  ASSERT_EQ(sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &other_token.desc), SEC_E_OK);
  EXPECT_NE(other_token.bytes(), first_token);
  // The signature still comes from the first root's key and matches the data, so only the token is
  // wrong.
  EXPECT_EQ(sec_verify_host_signature(&other_token.desc, &data, &signature.desc), SEC_E_SIGNATURE);
}

TEST(SecHostTokenStore, StoresReplacesFindsWithoutCaseAndDeletes) {
  kelmo_test::TempRoot root;
  std::string a = "token-a", b = "token-b";
  sec_buffer_desc token_a = view(a), token_b = view(b);
  // The third store names the first host again in other letter case. It must replace that entry's
  // token and not add a third line.
  ASSERT_EQ(sec_store_host_token("node1.example.com", &token_a), SEC_E_OK);
  ASSERT_EQ(sec_store_host_token("node2", &token_a), SEC_E_OK);
  ASSERT_EQ(sec_store_host_token("NODE1.example.com", &token_b), SEC_E_OK);
  EXPECT_EQ(modeOf(root.at("/var/qz/sec/trusted_hosts")), 0600u);

  OwnedBuffer found;
  ASSERT_EQ(sec_get_host_token("node1.EXAMPLE.com", &found.desc), SEC_E_OK);
  EXPECT_EQ(found.bytes(), b);
  // The exact text shows that the replaced entry keeps its place and its first spelling:
  // node1.example.com stays ahead of node2 and now carries token b.
  EXPECT_EQ(root.read("/var/qz/sec/trusted_hosts"),
            "# trusted host tokens: host name, tab, token as hex\n"
            "node1.example.com\t" +
                hex(b) + "\nnode2\t" + hex(a) + "\n");

  EXPECT_EQ(sec_delete_host_token("node1.example.com"), SEC_E_OK);
  // Deleting is not silent when repeated; the caller learns that the name was no longer there.
  EXPECT_EQ(sec_delete_host_token("node1.example.com"), SEC_E_NOT_FOUND);
  OwnedBuffer gone;
  EXPECT_EQ(sec_get_host_token("node1.example.com", &gone.desc), SEC_E_NOT_FOUND);
  OwnedBuffer kept;
  // Deleting one name must leave the other entry readable.
  EXPECT_EQ(sec_get_host_token("node2", &kept.desc), SEC_E_OK);
}

TEST(SecHostTokenStore, ManyNamesAreStoredInOnePassOrNotAtAll) {
  kelmo_test::TempRoot root;
  std::string a = "token-a", b = "token-b";
  sec_buffer_desc token_a = view(a), token_b = view(b);
  // Stored beforehand so that name7 in the batch meets an existing entry that differs only in
  // case.
  ASSERT_EQ(sec_store_host_token("Name7", &token_a), SEC_E_OK);
  std::vector<std::string> names;
  for (int i = 0; i < 8000; ++i) names.push_back("name" + std::to_string(i));
  std::vector<const char*> pointers;
  // The pointers borrow from the strings in names, so that vector must not grow or change until
  // the call is over.
  for (const std::string& name : names) pointers.push_back(name.c_str());
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(sec_store_host_tokens(pointers.data(), 8000, &token_b), SEC_E_OK);
  // The time limit holds the batch to handling the file as a whole; work that grew with names
  // times entries would come to about 64 million steps for 8000 names.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The first name, the one that was already stored, and the last.
  for (const char* name : {"name0", "NAME7", "name7999"}) {
    OwnedBuffer found;
    ASSERT_EQ(sec_get_host_token(name, &found.desc), SEC_E_OK) << name;
    EXPECT_EQ(found.bytes(), b) << name;
  }
  // The name stored before keeps its place, under its own spelling.
  EXPECT_EQ(root.read("/var/qz/sec/trusted_hosts").find("Name7\t" + hex(b) + "\nname0\t"),
            std::string("# trusted host tokens: host name, tab, token as hex\n").size());

  // One bad name: nothing of the call is stored.
  const char* with_bad[] = {"fresh1", "bad name", "fresh2"};
  // The bad name stands in the middle, so finding no fresh1 afterwards shows that names are
  // checked before the file is changed.
  EXPECT_EQ(sec_store_host_tokens(with_bad, 3, &token_a), SEC_E_ARGUMENT);
  OwnedBuffer none;
  EXPECT_EQ(sec_get_host_token("fresh1", &none.desc), SEC_E_NOT_FOUND);
  // A count of zero is refused as well, rather than taken as nothing to do.
  EXPECT_EQ(sec_store_host_tokens(with_bad, 0, &token_a), SEC_E_ARGUMENT);
}

TEST(SecHostTokenStore, RefusesBadNamesAndLeavesAMalformedStoreAlone) {
  kelmo_test::TempRoot root;
  std::string a = "token-a";
  sec_buffer_desc token = view(a), empty{0, nullptr};
  // Tab, newline and # have a meaning in the store's text format, so a name holding one could not
  // be read back as written.
  for (const char* name : {"", "two words", "tab\there", "hash#name", "new\nline"})
    EXPECT_EQ(sec_store_host_token(name, &token), SEC_E_ARGUMENT) << name;
  // A name of 256 characters is over the limit.
  EXPECT_EQ(sec_store_host_token(std::string(256, 'n').c_str(), &token), SEC_E_ARGUMENT);
  EXPECT_EQ(sec_store_host_token("node1", &empty), SEC_E_ARGUMENT);
  EXPECT_EQ(sec_store_host_token(nullptr, &token), SEC_E_ARGUMENT);

  const std::string malformed = "node1\tnot-hex\n";
  root.write("/var/qz/sec/trusted_hosts", malformed);
  // Storing reads the present entries first. When they cannot be read the call gives up, because
  // writing a new file would lose what is there.
  EXPECT_EQ(sec_store_host_token("node2", &token), SEC_E_TRUSTED_HOSTS_FILE);
  EXPECT_EQ(root.read("/var/qz/sec/trusted_hosts"), malformed);
}

}  // namespace
