// DSA and Diffie-Hellman against the openssl command-line tool: DSA keys
// with a 160-bit q made by openssl, signatures both ways, the forgeries
// that range checks stop, FIPS 186-2 parameter generation and its
// verification, and key agreement with openssl's own keys.
#include <gtest/gtest.h>

#include <algorithm>

#include "cipher/key_test_support.h"
#include "support/program_run.h"

namespace kelmo_test {
namespace {

// The cast turns the 32-bit pattern into a negative int, -2147483633, so it compares equal to the
// signed status the library calls return.
constexpr int kUnseeded = static_cast<int>(0x8000000f);

// The openssl-made DSA key files are produced once and shared by the whole suite through the
// static tools_, while context_ and runs_ are fresh for each test because gtest builds a new
// fixture object every time. Tests add their own files to the same place, so a new file name must
// not clash with one that another test relies on.
class DsaDhTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools_ = new ReferenceTools;
    ReferenceTools& t = *tools_;
    // A 160-bit q makes r and s 20 bytes each, which is what the 40-byte raw signatures and
    // 48-byte DER buffers below count on.
    t.openssl({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024",
               "-pkeyopt", "dsa_paramgen_q_bits:160", "-out", t.at("/dsa.param")});
    t.openssl({"genpkey", "-paramfile", t.at("/dsa.param"), "-out", t.at("/dsa.pem")});
    // The unencrypted PKCS#8 DER is the input for imports with form 2, and the
    // SubjectPublicKeyInfo DER made next is the input for form 3.
    t.openssl({"pkcs8", "-topk8", "-nocrypt", "-in", t.at("/dsa.pem"), "-outform", "DER", "-out",
               t.at("/dsa.p8")});
    t.openssl(
        {"pkey", "-in", t.at("/dsa.pem"), "-pubout", "-outform", "DER", "-out", t.at("/dsa.spki")});
    // The same public key again, but in PEM, for openssl's own dgst -verify.
    t.openssl({"pkey", "-in", t.at("/dsa.pem"), "-pubout", "-out", t.at("/dsa.pub")});
  }
  static void TearDownTestSuite() { delete tools_; }

  // Hands back openssl's exit code so that a test can assert on it, where the code itself is the
  // verdict. The growing runs_ number gives every call within one test its own path, and the run
  // is limited to 60 seconds.
  int openssl_status(const std::vector<std::string>& args) {
    return runProgram(kOpenssl, args, {}, tools_->at("/status-" + std::to_string(runs_++)),
                      std::chrono::seconds(60))
        .exit;
  }

  static ReferenceTools* tools_;
  SoftwareContext context_;
  int runs_ = 0;
};

ReferenceTools* DsaDhTest::tools_ = nullptr;

TEST_F(DsaDhTest, SignaturesAgreeWithOpensslBothWays) {
  Handle priv, pub;
  const Bytes pkcs8 = file_bytes(*tools_, "/dsa.p8");
  const Bytes spki = file_bytes(*tools_, "/dsa.spki");
  ASSERT_EQ(import_der(priv, context_, 2, pkcs8), 0);
  ASSERT_EQ(import_der(pub, context_, 3, spki), 0);
  EXPECT_EQ(Vrisk_getType(priv), Vrisk_T_DSA_PRIVATE);
  EXPECT_EQ(Vrisk_isKeyPair(pub, priv), 1);  // y computed at import matches openssl's
  // Both exports must equal openssl's files byte for byte, so the encoders are held to the same
  // DER choices and not just to an equivalent key.
  EXPECT_EQ(export_der(priv, 2), pkcs8);
  EXPECT_EQ(export_der(pub, 3), spki);

  const Bytes message = from_string("dsa signed text");
  write_bytes(*tools_, "/text", message);
  // 48 is the largest DER signature for a 160-bit q: each INTEGER takes 2 header bytes, a possible
  // sign byte and 20 value bytes, so 2 * 23 + 2 for the SEQUENCE header.
  Bytes signature(48);
  const int length =
      Vrisk_dsaSign(priv, Vrisk_DSA_HASH_SHA1 | Vrisk_DSA_DER, nullptr, message.data(),
                    static_cast<int>(message.size()), signature.data());
  ASSERT_GT(length, 0);
  // DER drops leading zero bytes of r and s, so the real length varies from one signature to the
  // next and the buffer is cut to it before openssl reads it.
  signature.resize(static_cast<size_t>(length));
  write_bytes(*tools_, "/ours.sig", signature);
  EXPECT_EQ(openssl_status({"dgst", "-sha1", "-verify", tools_->at("/dsa.pub"), "-signature",
                            tools_->at("/ours.sig"), tools_->at("/text")}),
            0);
  tools_->openssl({"dgst", "-sha1", "-sign", tools_->at("/dsa.pem"), "-out",
                   tools_->at("/theirs.sig"), tools_->at("/text")});
  const Bytes theirs = file_bytes(*tools_, "/theirs.sig");
  // Mode 5 combines the two modes used singly in these tests: 1 hashes the message with SHA-1 and
  // 4 reads the signature as DER.
  EXPECT_EQ(Vrisk_dsaVerify(pub, 5, nullptr, message.data(), static_cast<int>(message.size()),
                            theirs.data(), static_cast<int>(theirs.size()), nullptr),
            1);
  // Only the first 3 bytes, "dsa", are passed, so the digest differs. A mismatch answers 0, which
  // is distinct from the negative error codes.
  EXPECT_EQ(Vrisk_dsaVerify(pub, 5, nullptr, message.data(), 3, theirs.data(),
                            static_cast<int>(theirs.size()), nullptr),
            0);

  // The raw form and a precomputed digest.
  unsigned char digest[20];
  Vrisk_sha(nullptr, message.data(), static_cast<int>(message.size()), digest);
  Bytes raw(40);
  // A null output buffer makes the call report the size it needs, 40 for raw r and s, without
  // signing into anything.
  EXPECT_EQ(Vrisk_dsaSign(priv, 0, nullptr, digest, 20, nullptr), 40);
  ASSERT_EQ(Vrisk_dsaSign(priv, 0, nullptr, digest, 20, raw.data()), 40);
  // The signature was made over the precomputed digest but is checked in mode 1 over the message,
  // which proves that both routes hash alike.
  EXPECT_EQ(Vrisk_dsaVerify(pub, 1, nullptr, message.data(), static_cast<int>(message.size()),
                            raw.data(), 40, nullptr),
            1);
  // Mode 0 takes exactly a 20-byte digest. Signing reports 19 bytes as an error, while
  // verification below simply answers 0.
  EXPECT_EQ(Vrisk_dsaSign(priv, 0, nullptr, digest, 19, raw.data()), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_dsaSign(priv, 2, nullptr, digest, 20, raw.data()), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_dsaVerify(pub, 0, nullptr, digest, 19, raw.data(), 40, nullptr), 0);
  EXPECT_EQ(Vrisk_dsaSign(pub, 0, nullptr, digest, 20, raw.data()), Vrisk_ERR_WRONG_TYPE);
}

// Signatures that must verify nothing: values outside [1, q - 1] and DER
// that is not strictly formed.
TEST_F(DsaDhTest, ForgedAndMalformedSignaturesAllFail) {
  Handle pub;
  const Bytes spki = file_bytes(*tools_, "/dsa.spki");
  ASSERT_EQ(import_der(pub, context_, 3, spki), 0);
  const std::vector<std::string> parts = decoded_hex(spki, 17);
  // q has its top bit set, so its DER INTEGER starts with a 00 sign byte. Keeping the last 40 hex
  // digits leaves the bare 20 bytes that a raw signature needs.
  const std::string q = parts[1].substr(parts[1].size() - 40);  // 20 bytes
  unsigned char digest[20] = {1, 2, 3};
  // 38 zero digits plus two more make one 20-byte number, so zeros + "01" is the value 1 and two
  // such halves form a raw signature.
  const std::string zeros(38, '0');
  // The DER rows break one rule each. For instance, 302f declares 47 content bytes, one more than
  // the 46 that two 20-byte values can need, and 020181 is negative because 81 has its top bit
  // set. In "trailing byte" the extra byte lies inside the SEQUENCE, in "wrong total length" after
  // it.
  struct Forgery {
    const char* name;
    bool der;
    std::string signature;
  } forgeries[] = {
      {"r = 1, s = 0 (raw)", false, zeros + "01" + zeros + "00"},
      {"r = 1, s = 0 (DER)", true, "3006020101020100"},
      {"r = 0, s = 1", false, zeros + "00" + zeros + "01"},
      {"r = 1, s = q", false, zeros + "01" + q},
      {"r = q, s = 1", false, q + zeros + "01"},
      {"SEQUENCE length 47", true, "302f020101020101" + std::string(78, '0')},
      {"negative r", true, "3006020181020101"},
      {"r with a needless zero byte", true, "300702020001020101"},
      {"trailing byte", true, "300702010102010100"},
      {"wrong total length", true, "3006020101020101ff"},
  };
  for (const Forgery& forgery : forgeries) {
    const Bytes signature = from_hex(forgery.signature);
    EXPECT_EQ(Vrisk_dsaVerify(pub, forgery.der ? 4 : 0, nullptr, digest, 20, signature.data(),
                              static_cast<int>(signature.size()), nullptr),
              0)
        << forgery.name;
  }
}

TEST_F(DsaDhTest, ParameterGenerationFollowsFips186AndVerifies) {
  Handle params;
  // Sizes run from 512 in steps of 64: 500 is too small, and 520 is large enough but off the step.
  EXPECT_EQ(Vrisk_dsaParamGen(params.address(), context_, 500, nullptr, nullptr),
            Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_dsaParamGen(params.address(), context_, 520, nullptr, nullptr),
            Vrisk_ERR_UNSUPPORTED);
  unsigned char seed[20];
  int counter = -1;
  // A seed buffer without a counter is refused, since one is of no use for verification without
  // the other.
  EXPECT_EQ(Vrisk_dsaParamGen(params.address(), context_, 512, seed, nullptr),
            Vrisk_ERR_UNSUPPORTED);
  // A counter of -1 on entry asks for fresh generation, which fills in seed and counter. A counter
  // of 0 or more asks for the parameters to be rebuilt from the given seed.
  ASSERT_EQ(Vrisk_dsaParamGen(params.address(), context_, 512, seed, &counter), 0);
  ASSERT_GE(counter, 0);
  EXPECT_EQ(Vrisk_getBitSize(params), 512);
  const Bytes first = export_der(params, 7);
  const std::vector<std::string> parts = decoded_hex(first, 18);

  // Python checks p and q: q | p - 1, both prime by Miller-Rabin.
  const std::string verdict = tools_->python(
      "import sys, random\n"
      "p, q, g = (int(a, 16) for a in sys.argv[1:4])\n"
      "def prime(n):\n"
      "  d, s = n - 1, 0\n"
      "  while d % 2 == 0: d, s = d // 2, s + 1\n"
      "  for _ in range(30):\n"
      "    x = pow(random.randrange(2, n - 1), d, n)\n"
      "    if x in (1, n - 1): continue\n"
      "    for _ in range(s - 1):\n"
      "      x = pow(x, 2, n)\n"
      "      if x == n - 1: break\n"
      "    else: return False\n"
      "  return True\n"
      "print(prime(p) and prime(q) and (p - 1) % q == 0 and q.bit_length() == 160 and\n"
      "      p.bit_length() == 512 and g > 1 and pow(g, q, p) == 1)\n",
      {parts[0], parts[1], parts[2]});
  // The verdict covers g as well: q is prime, so g > 1 with g^q = 1 mod p means that g has order
  // exactly q.
  EXPECT_EQ(verdict, "True\n");

  Handle again, wrong;
  int same = counter;
  ASSERT_EQ(Vrisk_dsaParamGen(again.address(), context_, 512, seed, &same), 0);
  const std::vector<std::string> again_parts = decoded_hex(export_der(again, 7), 18);
  // Only p and q are compared, because seed and counter determine those two and not g.
  EXPECT_EQ(again_parts[0], parts[0]);
  EXPECT_EQ(again_parts[1], parts[1]);
  // The search ends at the first counter that yields a prime p, so a claim of one step later must
  // be refused for the same seed.
  int next = counter + 1;
  EXPECT_EQ(Vrisk_dsaParamGen(wrong.address(), context_, 512, seed, &next), Vrisk_ERR_BAD_ARGUMENT);

  // The parameters read back from their AlgorithmIdentifier make keys too.
  Handle imported, from_imported;
  ASSERT_EQ(import_der(imported, context_, 7, first), 0);
  EXPECT_EQ(Vrisk_getType(imported), Vrisk_T_DSA_PARAMS);
  EXPECT_EQ(Vrisk_compare(params, imported), 3);
  ASSERT_EQ(Vrisk_dsaKeyGen(from_imported.address(), context_, imported, 0), 0);

  // Keys from these parameters sign and verify; openssl reads them.
  Handle key, other_context, foreign;
  ASSERT_EQ(Vrisk_dsaKeyGen(key.address(), context_, params, 0), 0);
  ASSERT_EQ(Vrisk_getDefaultContext(other_context.address()), 0);
  // The parameters belong to context_, and a key may not be made from them in a different context.
  EXPECT_EQ(Vrisk_dsaKeyGen(foreign.address(), other_context, params, 0), Vrisk_ERR_UNSUPPORTED);
  // The output slot already holds an object here, the parameters themselves, and the call must
  // refuse it. The raw pointer is a borrowed copy that params still owns, so it needs no release.
  void* params_handle = params.object;
  EXPECT_EQ(Vrisk_dsaKeyGen(&params_handle, context_, params, 0), Vrisk_ERR_UNSUPPORTED);
  write_bytes(*tools_, "/ours.p8", export_der(key, 2));
  EXPECT_EQ(openssl_status({"pkey", "-inform", "DER", "-in", tools_->at("/ours.p8"), "-noout"}), 0);
  const Bytes text = from_string("x");
  Bytes signature(48);
  const int length = Vrisk_dsaSign(key, 5, nullptr, text.data(), 1, signature.data());
  ASSERT_GT(length, 0);
  // The private key handle verifies too, with no separate public key.
  EXPECT_EQ(Vrisk_dsaVerify(key, 5, nullptr, text.data(), 1, signature.data(), length, nullptr), 1);
}

// The example of FIPS 186-2 Appendix 5: its seed and counter give its p and
// q, and any other counter is refused.
TEST_F(DsaDhTest, VerificationModeReproducesThePublishedFips186Example) {
  Bytes seed = from_hex("d5014e4b60ef2ba8b6211b4062ba3224e0427dd3");
  int counter = 105;
  Handle params, wrong;
  ASSERT_EQ(Vrisk_dsaParamGen(params.address(), context_, 512, seed.data(), &counter), 0);
  const std::vector<std::string> parts = decoded_hex(export_der(params, 7), 18);
  // The leading 00 is the INTEGER sign byte, needed because the value starts with 8d; q has one
  // for its c7.
  EXPECT_EQ(parts[0],
            "008df2a494492276aa3d25759bb06869cbeac0d83afb8d0cf7cbb8324f0d7882e5d0762fc5b7210eafc2e9"
            "adac32ab7aac49693dfbf83724c2ec0736ee31c80291");
  EXPECT_EQ(parts[1], "00c773218c737ec8ee993b4f2ded30f48edace915f");
  // One step below the true counter, where the other test tries one above: the search for this
  // seed has not reached its prime at 104.
  int other = 104;
  EXPECT_EQ(Vrisk_dsaParamGen(wrong.address(), context_, 512, seed.data(), &other),
            Vrisk_ERR_BAD_ARGUMENT);
}

TEST_F(DsaDhTest, KeyGenerationWithoutParametersAndUnseededContexts) {
  Handle key, unseeded, refused;
  // With no parameters the last argument is the bit size of new ones; with parameters the tests
  // pass 0.
  ASSERT_EQ(Vrisk_dsaKeyGen(key.address(), context_, nullptr, 512), 0);
  EXPECT_EQ(Vrisk_getType(key), Vrisk_T_DSA_PRIVATE);
  const Bytes spki = export_der(key, 3);
  Handle pub;
  ASSERT_EQ(import_der(pub, context_, 3, spki), 0);
  EXPECT_EQ(Vrisk_isKeyPair(pub, key), 1);
  // DSA parameters (here those a key carries) serve Diffie-Hellman too.
  Handle dh_key;
  ASSERT_EQ(Vrisk_dhKeyGen(dh_key.address(), context_, key, 0), 0);
  EXPECT_EQ(Vrisk_getType(dh_key), Vrisk_T_DH_PRIVATE);
  EXPECT_EQ(Vrisk_dsaKeyGen(refused.address(), context_, context_, 0), Vrisk_ERR_WRONG_TYPE);
  ASSERT_EQ(Vrisk_getUnseededSwContext(unseeded.address()), 0);
  // Both calls must draw random numbers, the second for its private value even though the group is
  // built in.
  EXPECT_EQ(Vrisk_dsaKeyGen(refused.address(), unseeded, nullptr, 512), kUnseeded);
  EXPECT_EQ(Vrisk_dhKeyGen(refused.address(), unseeded, nullptr, -1), kUnseeded);
}

TEST_F(DsaDhTest, BuiltInGroupsAndAgreementBetweenTwoKeys) {
  Handle group, bad;
  ASSERT_EQ(Vrisk_dhParamGen(group.address(), context_, -2), 0);
  EXPECT_EQ(Vrisk_getType(group), Vrisk_T_DH_PARAMS);
  EXPECT_EQ(Vrisk_getBitSize(group), 1024);
  // Negative selectors name built-in groups, and the accepted ones are -1 to -3.
  EXPECT_EQ(Vrisk_dhParamGen(bad.address(), context_, -4), Vrisk_ERR_UNSUPPORTED);
  const std::vector<std::string> parts = decoded_hex(export_der(group, 7), 34);
  EXPECT_EQ(tools_->python("import sys\n"
                           "p, g = int(sys.argv[1], 16), int(sys.argv[2], 16)\n"
                           "print(p == 2**1024 - 1093337 and g == 7)\n",
                           {parts[0], parts[1]}),
            "True\n");

  for (int selector : {-1, -3}) {
    SCOPED_TRACE(selector);
    Handle a, b;
    ASSERT_EQ(Vrisk_dhKeyGen(a.address(), context_, nullptr, selector), 0);
    ASSERT_EQ(Vrisk_dhKeyGen(b.address(), context_, nullptr, selector), 0);
    // The selector sets the length of p: -1 gives 64 << 0 = 64 bytes, -3 gives 64 << 2 = 256.
    const int bytes = 64 << (-selector - 1);
    Bytes public_a(static_cast<size_t>(bytes)), public_b(public_a.size());
    // A null peer value asks for the key's own public value instead of a shared secret.
    ASSERT_EQ(Vrisk_dh(a, nullptr, 0, public_a.data()), bytes);
    ASSERT_EQ(Vrisk_dh(b, nullptr, 0, public_b.data()), bytes);
    Bytes secret_a(public_a.size()), secret_b(public_a.size());
    ASSERT_EQ(Vrisk_dh(a, public_b.data(), bytes, secret_a.data()), bytes);
    ASSERT_EQ(Vrisk_dh(b, public_a.data(), bytes, secret_b.data()), bytes);
    EXPECT_EQ(secret_a, secret_b);
    // Guards against a call that ignores the peer and returns the public value again.
    EXPECT_NE(secret_a, public_a);
  }
}

TEST_F(DsaDhTest, AgreementMatchesOpensslDeriveAndPeerValuesAreChecked) {
  ReferenceTools& t = *tools_;
  for (const char* name : {"/dh-a", "/dh-b"}) {
    t.openssl({"genpkey", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out",
               t.at(std::string(name) + ".pem")});
    t.openssl({"pkcs8", "-topk8", "-nocrypt", "-in", t.at(std::string(name) + ".pem"), "-outform",
               "DER", "-out", t.at(std::string(name) + ".p8")});
    t.openssl({"pkey", "-in", t.at(std::string(name) + ".pem"), "-pubout", "-out",
               t.at(std::string(name) + ".pub")});
    t.openssl({"pkey", "-in", t.at(std::string(name) + ".pem"), "-pubout", "-outform", "DER",
               "-out", t.at(std::string(name) + ".spki")});
  }
  // The secret comes from a's private and b's public half, the same halves imported below.
  t.openssl({"pkeyutl", "-derive", "-inkey", t.at("/dh-a.pem"), "-peerkey", t.at("/dh-b.pub"),
             "-out", t.at("/secret")});
  Handle a, b;
  ASSERT_EQ(import_der(a, context_, 2, file_bytes(t, "/dh-a.p8")), 0);
  ASSERT_EQ(import_der(b, context_, 3, file_bytes(t, "/dh-b.spki")), 0);
  EXPECT_EQ(Vrisk_getType(a), Vrisk_T_DH_PRIVATE);
  EXPECT_EQ(Vrisk_getType(b), Vrisk_T_DH_PUBLIC);
  // openssl's private values are longer than 160 bits; they survive whole.
  EXPECT_EQ(export_der(a, 2), file_bytes(t, "/dh-a.p8"));
  EXPECT_EQ(export_der(b, 3), file_bytes(t, "/dh-b.spki"));
  Bytes peer(256), secret(256);
  ASSERT_EQ(Vrisk_dh(b, nullptr, 0, peer.data()), 256);
  ASSERT_EQ(Vrisk_dh(a, peer.data(), 256, secret.data()), 256);
  // openssl writes the secret without its leading zero bytes; ours has the
  // length of p.
  Bytes expected = file_bytes(t, "/secret");
  // A 255-byte secret gets one zero in front. The min keeps the unsigned subtraction from wrapping
  // if openssl's file were longer than 256 bytes, so the comparison then fails normally.
  expected.insert(expected.begin(), secret.size() - std::min(secret.size(), expected.size()), 0);
  EXPECT_EQ(secret, expected);
  // b holds only a public value, so it can report that value but not derive a secret.
  EXPECT_EQ(Vrisk_dh(b, peer.data(), 256, secret.data()), Vrisk_ERR_WRONG_TYPE);

  // Peer values outside 1 < y < p - 1, and one longer than p.
  Bytes p_minus_1 = from_hex(decoded_hex(file_bytes(t, "/dh-b.spki"), 33)[0]);
  if (p_minus_1.front() == 0) p_minus_1.erase(p_minus_1.begin());  // INTEGER sign byte
  // p is odd, so lowering the last byte by one never needs a borrow.
  p_minus_1.back() -= 1;
  const Bytes one(1, 1), zero(1, 0), longer(257, 1);
  // The cast gives all three pointers the type const Bytes*; p_minus_1 is not const, and a mixed
  // list would not compile. These values would force a secret of 0, 1 or p - 1 whatever the
  // private key is.
  for (const Bytes* value : {&one, &zero, static_cast<const Bytes*>(&p_minus_1)}) {
    EXPECT_EQ(Vrisk_dh(a, value->data(), static_cast<int>(value->size()), secret.data()),
              Vrisk_ERR_BAD_ARGUMENT);
  }
  // Excess length gets a different error from a value out of range.
  EXPECT_EQ(Vrisk_dh(a, longer.data(), 257, secret.data()), Vrisk_ERR_UNSUPPORTED);

  // In a group with a q, a value outside the order-q subgroup is refused.
  Handle group, key;
  ASSERT_EQ(Vrisk_dhParamGen(group.address(), context_, 512), 0);
  ASSERT_EQ(Vrisk_dhKeyGen(key.address(), context_, group, 0), 0);
  // 2 passes the range check, so only the subgroup test can refuse it. The subgroup holds about
  // 2^160 of some 2^512 values, so a random group practically never contains 2.
  const Bytes two(1, 2);
  Bytes small(64);
  EXPECT_EQ(Vrisk_dh(key, two.data(), 1, small.data()), Vrisk_ERR_BAD_ARGUMENT);
  Bytes own(64);
  ASSERT_EQ(Vrisk_dh(key, nullptr, 0, own.data()), 64);
  // The key's own public value is a power of g and thus inside the subgroup, which shows that the
  // check lets proper values through.
  EXPECT_EQ(Vrisk_dh(key, own.data(), 64, small.data()), 64);
}

}  // namespace
}  // namespace kelmo_test
