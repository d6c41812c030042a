// RSA against the openssl command-line tool and Python's pow(): keys that
// openssl made, encryption and signatures both ways, key generation, the
// size limits of each padding, and the checks on imported keys.
#include <gtest/gtest.h>

#include <thread>

#include "cipher/key_test_support.h"
#include "support/program_run.h"

namespace kelmo_test {
namespace {

// The status these tests expect when work that needs random bytes runs on a context from
// Vrisk_getUnseededSwContext: key generation and the random PKCS#1 padding. The literal does not
// fit a signed int, so the cast turns it into the negative int that the calls return.
constexpr int kUnseeded = static_cast<int>(0x8000000f);

// A key that openssl generated, in its three DER forms, kept for the suite.
struct OpensslRsaKey {
  // DER contents, not paths. The tests hand them to import_der as format 2 (pkcs8), 1 (pkcs1) and
  // 3 (spki).
  Bytes pkcs8, pkcs1, spki;
  // Paths of the PEM files, passed to openssl as -inkey, -sign or -verify arguments; the files
  // must exist as long as the tests run.
  std::string pem, public_pem;
};

// Fixture that shares three openssl keys between its tests, because making them starts many
// openssl processes. The tests only read the shared keys. gtest builds a new fixture object for
// each test, so context_ and runs_ start afresh while the static members stay.
class RsaTest : public ::testing::Test {
 protected:
  // tools_ has to come first: make_key dereferences it to run openssl and to place its files.
  static void SetUpTestSuite() {
    tools_ = new ReferenceTools;
    key2048_ = new OpensslRsaKey(make_key(2048, "k2048"));
    other2048_ = new OpensslRsaKey(make_key(2048, "other2048"));
    key512_ = new OpensslRsaKey(make_key(512, "k512"));
  }
  static void TearDownTestSuite() {
    delete key2048_;
    delete other2048_;
    delete key512_;
    delete tools_;
  }

  // Generates one key as PEM and has openssl rewrite that same key in the other encodings, so the
  // forms can be compared with one another. The name is the stem of the file names, so two keys
  // need different names or the second would overwrite the first one's PEM files, which tests
  // still use.
  static OpensslRsaKey make_key(int bits, const std::string& name) {
    ReferenceTools& t = *tools_;
    const std::string pem = t.at("/" + name + ".pem");
    t.openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt",
               "rsa_keygen_bits:" + std::to_string(bits), "-out", pem});
    // -nocrypt leaves the PKCS#8 structure unencrypted; import_der is given no password.
    t.openssl({"pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out",
               t.at("/" + name + ".p8")});
    // -traditional asks for the bare PKCS#1 structure; newer openssl versions would otherwise
    // write PKCS#8 here too.
    t.openssl(
        {"rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", t.at("/" + name + ".p1")});
    t.openssl(
        {"rsa", "-in", pem, "-pubout", "-outform", "DER", "-out", t.at("/" + name + ".spki")});
    t.openssl({"rsa", "-in", pem, "-pubout", "-out", t.at("/" + name + ".pub")});
    // Aggregate initialisation goes by position, so this order must stay that of the OpensslRsaKey
    // members. Swapping two DER forms would still compile.
    return {file_bytes(t, "/" + name + ".p8"), file_bytes(t, "/" + name + ".p1"),
            file_bytes(t, "/" + name + ".spki"), pem, t.at("/" + name + ".pub")};
  }

  // Runs openssl and gives its exit status (for checks that may fail).
  int openssl_status(const std::vector<std::string>& args) {
    // The counter gives each call within a test its own path. It starts again at 0 in the next
    // test, so the paths repeat between tests.
    return runProgram(kOpenssl, args, {}, tools_->at("/status-" + std::to_string(runs_++)),
                      std::chrono::seconds(60))
        .exit;
  }

  // Fills a handle passed by reference instead of returning one, because ASSERT_EQ can only be
  // used in a function that returns void. The handle may already hold a key, as in the blinding
  // test, which imports over it.
  void import_private(Handle& key, const OpensslRsaKey& source) {
    ASSERT_EQ(import_der(key, context_, 2, source.pkcs8), 0);
  }

  // Static because SetUpTestSuite is static and runs before the first fixture object exists.
  static ReferenceTools* tools_;
  static OpensslRsaKey* key2048_;
  static OpensslRsaKey* other2048_;
  static OpensslRsaKey* key512_;
  SoftwareContext context_;
  int runs_ = 0;
};

ReferenceTools* RsaTest::tools_ = nullptr;
OpensslRsaKey* RsaTest::key2048_ = nullptr;
OpensslRsaKey* RsaTest::other2048_ = nullptr;
OpensslRsaKey* RsaTest::key512_ = nullptr;

TEST_F(RsaTest, DecodesAndImportsOpensslKeysInEachForm) {
  Vrisk_item_t items[9] = {};
  const OpensslRsaKey& k = *key2048_;
  // The length may be the exact size or, as in the next call, -1; with -1 the extent can only come
  // from the DER header itself.
  EXPECT_EQ(Vrisk_key_decodeMaterial(k.pkcs8.data(), static_cast<int>(k.pkcs8.size()), items), 0);
  EXPECT_EQ(Vrisk_key_decodeMaterial(k.pkcs1.data(), -1, items), 0);
  // The result tells the kind of key: 0 for the two private forms above, 1 for a public key. So 1
  // is a success here.
  EXPECT_EQ(Vrisk_key_decodeMaterial(k.spki.data(), static_cast<int>(k.spki.size()), items), 1);
  // DER integers are signed. A 2048-bit n has its top bit set, so 256 bytes of value need one zero
  // byte in front: 257.
  EXPECT_EQ(items[0].len, 257);  // n with its leading zero byte
  // Slot 2 is the place of d. The array was passed to the private decodes before, so null also
  // shows that no d from them is left behind.
  EXPECT_EQ(items[2].data, nullptr);

  Handle pkcs8, pkcs1, spki, refused;
  EXPECT_EQ(import_der(pkcs8, context_, 2, k.pkcs8), 0);
  EXPECT_EQ(Vrisk_getType(pkcs8), Vrisk_T_RSA_PRIVATE);
  EXPECT_EQ(import_der(pkcs1, context_, 1, k.pkcs1), 0);
  EXPECT_EQ(import_der(spki, context_, 3, k.spki), 0);
  EXPECT_EQ(Vrisk_getType(spki), Vrisk_T_RSA_PUBLIC);
  EXPECT_EQ(Vrisk_getSize(spki), 256);
  EXPECT_EQ(Vrisk_getBitSize(spki), 2048);
  EXPECT_LT(import_der(refused, context_, 2, k.pkcs1), 0);  // PKCS#1 is not PKCS#8
  // A refused import must leave the handle empty, so that a caller cannot go on with a half-made
  // key.
  EXPECT_EQ(refused.object, nullptr);
  // The public key goes first and the private key second.
  EXPECT_EQ(Vrisk_isKeyPair(spki, pkcs8), 1);
  // Exports give openssl's own encodings back, byte for byte.
  EXPECT_EQ(export_der(pkcs8, 2), k.pkcs8);
  EXPECT_EQ(export_der(pkcs1, 1), k.pkcs1);
  EXPECT_EQ(export_der(spki, 3), k.spki);
}

// The public key inside an SPKAC, a certification request and a
// certificate that openssl made from the same key.
TEST_F(RsaTest, ImportsThePublicKeyOfSpkacRequestAndCertificate) {
  ReferenceTools& t = *tools_;
  const OpensslRsaKey& k = *key2048_;
  t.openssl({"req", "-new", "-key", k.pem, "-subj", "/CN=node01", "-outform", "DER", "-out",
             t.at("/request.der")});
  t.openssl({"req", "-new", "-x509", "-key", k.pem, "-subj", "/CN=node01", "-days", "2", "-outform",
             "DER", "-out", t.at("/certificate.der")});
  // openssl prints the SPKAC as a text line "SPKAC=<base64>". The search takes the first '=', so
  // padding signs at the end of the base64 do no harm.
  const std::string spkac = t.openssl({"spkac", "-key", k.pem, "-challenge", "hello"});
  const std::string base64 = spkac.substr(spkac.find('=') + 1);
  // Base64 decodes to fewer bytes than it has characters, so a buffer of the text's size is large
  // enough; the resize then cuts it to the decoded length.
  Bytes spkac_der(base64.size());
  spkac_der.resize(static_cast<size_t>(
      Vrisk_decodeBase64(base64.c_str(), static_cast<int>(base64.size()), spkac_der.data())));
  const struct {
    int format;
    Bytes der;
  } containers[] = {
      {4, spkac_der}, {5, file_bytes(t, "/request.der")}, {6, file_bytes(t, "/certificate.der")}};
  for (const auto& container : containers) {
    Handle key;
    ASSERT_EQ(import_der(key, context_, container.format, container.der), 0)
        << "format " << container.format;
    // Exporting as SPKI removes the container, so the three formats can be held against the same
    // bytes.
    EXPECT_EQ(export_der(key, 3), k.spki) << "format " << container.format;
  }
  // A request whose version is not 0.
  Bytes request = file_bytes(t, "/request.der");
  // Size of a DER tag and its length field. A length byte below 0x80 is the length itself, giving
  // 2. Otherwise its low seven bits count the length bytes that follow: 30 82 xx xx gives 2 + 2 =
  // 4.
  auto header_length = [&](size_t at) {
    return 2 + ((request[at + 1] & 0x80) != 0 ? (request[at + 1] & 0x7f) : 0);
  };
  // Skipping the outer header reaches the inner SEQUENCE, and skipping that one's header reaches
  // its first element. With two four-byte headers the version INTEGER starts at offset 8.
  const size_t inner = header_length(0);
  const size_t version = inner + header_length(inner);  // the INTEGER inside both SEQUENCEs
  // The version is encoded as 02 01 00: tag, length, value. Both asserts make sure that the byte
  // changed below really is that value, so a parsing slip cannot corrupt something else unnoticed.
  ASSERT_EQ(request[version], 0x02);
  ASSERT_EQ(request[version + 2], 0x00);
  // The change also spoils the request's own signature, yet the expected status is the one for the
  // version.
  request[version + 2] = 1;
  Handle refused;
  EXPECT_EQ(import_der(refused, context_, 5, request), Vrisk_ERR_VERSION);
}

// Pairs the library's padding mode with the name openssl takes in its rsa_padding_mode option.
struct PaddingCase {
  int mode;
  const char* openssl_padding;
};
const PaddingCase kPaddings[] = {{0x00, "none"}, {0x20, "pkcs1"}, {0x60, "oaep"}};

// The padded modes use random bytes, so two ciphertexts of one message differ and cannot be
// compared. Instead each side decrypts what the other encrypted.
TEST_F(RsaTest, EncryptionAgreesWithOpensslPkeyutlBothWays) {
  Handle priv, pub;
  import_private(priv, *key2048_);
  ASSERT_EQ(import_der(pub, context_, 3, key2048_->spki), 0);
  for (const PaddingCase& padding : kPaddings) {
    SCOPED_TRACE(padding.openssl_padding);
    Bytes message = from_string("a message for " + std::string(padding.openssl_padding));
    // Without padding openssl takes only a block of the full modulus size. A first byte of 0x11
    // keeps the number below n, whose first byte is at least 0x80.
    if (padding.mode == 0) message = Bytes(256, 0x11);
    Bytes cipher(256);
    ASSERT_EQ(Vrisk_rsaEncrypt(pub, padding.mode, nullptr, message.data(),
                               static_cast<int>(message.size()), cipher.data()),
              256);
    write_bytes(*tools_, "/ours.bin", cipher);
    tools_->openssl({"pkeyutl", "-decrypt", "-inkey", key2048_->pem, "-pkeyopt",
                     std::string("rsa_padding_mode:") + padding.openssl_padding, "-in",
                     tools_->at("/ours.bin"), "-out", tools_->at("/plain.bin")});
    EXPECT_EQ(file_bytes(*tools_, "/plain.bin"), message);

    write_bytes(*tools_, "/message.bin", message);
    tools_->openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", key2048_->public_pem, "-pkeyopt",
                     std::string("rsa_padding_mode:") + padding.openssl_padding, "-in",
                     tools_->at("/message.bin"), "-out", tools_->at("/theirs.bin")});
    const Bytes theirs = file_bytes(*tools_, "/theirs.bin");
    // The output buffer has the full modulus size even for a short message; the returned length
    // says how much of it is plaintext.
    Bytes plain(256);
    const int length = Vrisk_rsaDecrypt(priv, padding.mode, nullptr, theirs.data(),
                                        static_cast<int>(theirs.size()), plain.data());
    ASSERT_EQ(length, static_cast<int>(message.size()));
    plain.resize(static_cast<size_t>(length));
    EXPECT_EQ(plain, message);
  }
}

TEST_F(RsaTest, SignaturesAgreeWithOpensslDgstBothWays) {
  Handle priv, pub;
  import_private(priv, *key2048_);
  ASSERT_EQ(import_der(pub, context_, 3, key2048_->spki), 0);
  const Bytes message = from_string("signed text");
  write_bytes(*tools_, "/signed.txt", message);
  struct Digest {
    int id;
    const char* name;
  } digests[] = {{Vrisk_HASH_SHA1, "-sha1"},
                 {Vrisk_HASH_SHA256, "-sha256"},
                 {Vrisk_HASH_SHA512, "-sha512"},
                 {Vrisk_HASH_MD5, "-md5"}};
  for (const Digest& digest : digests) {
    SCOPED_TRACE(digest.name);
    // With 0x1000 set the call takes the message and hashes it itself. Without that bit the input
    // must already be a digest, as the 512-bit test shows with 20 bytes for SHA-1.
    const int mode = 0x1000 | 0x20 | digest.id;
    Bytes signature(256);
    ASSERT_EQ(Vrisk_rsaSign(priv, mode, nullptr, message.data(), static_cast<int>(message.size()),
                            signature.data()),
              256);
    write_bytes(*tools_, "/ours.sig", signature);
    // dgst -verify reports a good signature through exit status 0.
    EXPECT_EQ(openssl_status({"dgst", digest.name, "-verify", key2048_->public_pem, "-signature",
                              tools_->at("/ours.sig"), tools_->at("/signed.txt")}),
              0);
    tools_->openssl({"dgst", digest.name, "-sign", key2048_->pem, "-out", tools_->at("/theirs.sig"),
                     tools_->at("/signed.txt")});
    const Bytes theirs = file_bytes(*tools_, "/theirs.sig");
    EXPECT_EQ(theirs, signature);  // PKCS#1 v1.5 is deterministic
    EXPECT_EQ(Vrisk_rsaVerify(pub, mode, nullptr, message.data(), static_cast<int>(message.size()),
                              theirs.data(), static_cast<int>(theirs.size()), nullptr),
              1);
    // One byte more than the signed text. A mismatch has to come back as 0, apart from the
    // negative error codes.
    const Bytes other = from_string("signed text.");
    EXPECT_EQ(Vrisk_rsaVerify(pub, mode, nullptr, other.data(), static_cast<int>(other.size()),
                              theirs.data(), static_cast<int>(theirs.size()), nullptr),
              0);
  }
}

// An empty message may come as a null pointer: it is encrypted, signed and
// verified without that pointer being read (the sanitizer build would stop
// on a null argument to the byte moves), and openssl agrees on the results.
TEST_F(RsaTest, EmptyMessageWithoutAPointer) {
  Handle priv, pub;
  import_private(priv, *key2048_);
  ASSERT_EQ(import_der(pub, context_, 3, key2048_->spki), 0);
  for (const PaddingCase& padding : kPaddings) {
    SCOPED_TRACE(padding.openssl_padding);
    Bytes cipher(256), plain(256);
    ASSERT_EQ(Vrisk_rsaEncrypt(pub, padding.mode, nullptr, nullptr, 0, cipher.data()), 256);
    const int length =
        Vrisk_rsaDecrypt(priv, padding.mode, nullptr, cipher.data(), 256, plain.data());
    // Raw mode keeps no message length, so an empty message comes back as the whole 256-byte
    // block. The padded modes recover the length 0.
    EXPECT_EQ(length, padding.mode == 0 ? 256 : 0);
    // openssl's raw decryption would also give a full block, so the comparison with an empty file
    // below fits only the padded modes.
    if (padding.mode == 0) continue;
    write_bytes(*tools_, "/empty.bin", cipher);
    tools_->openssl({"pkeyutl", "-decrypt", "-inkey", key2048_->pem, "-pkeyopt",
                     std::string("rsa_padding_mode:") + padding.openssl_padding, "-in",
                     tools_->at("/empty.bin"), "-out", tools_->at("/empty-plain.bin")});
    EXPECT_EQ(file_bytes(*tools_, "/empty-plain.bin"), Bytes());
  }
  write_bytes(*tools_, "/empty.txt", Bytes());
  tools_->openssl({"dgst", "-sha256", "-sign", key2048_->pem, "-out", tools_->at("/empty.sig"),
                   tools_->at("/empty.txt")});
  const int hashed = 0x1000 | 0x20 | Vrisk_HASH_SHA256;
  // Three ways to sign nothing: the hash of an empty message, PKCS#1 padding without a hash, and a
  // raw block. Only the first has a counterpart from openssl dgst, hence the comparison under the
  // if.
  for (int mode : {hashed, 0x20, 0}) {
    SCOPED_TRACE(mode);
    Bytes signature(256);
    ASSERT_EQ(Vrisk_rsaSign(priv, mode, nullptr, nullptr, 0, signature.data()), 256);
    if (mode == hashed) {
      EXPECT_EQ(signature, file_bytes(*tools_, "/empty.sig"));
    }
    EXPECT_EQ(Vrisk_rsaVerify(pub, mode, nullptr, nullptr, 0, signature.data(), 256, nullptr), 1);
  }
}

// A key keeps its blinding pair between signatures and renews it at every
// use; threads that sign with one key at once share or bypass that pair.
// PKCS#1 v1.5 is deterministic, so every signature must be openssl's own for
// its message, whatever pair blinded it: a pair used by two signatures at
// once, or left half-renewed, would give a wrong one (or an error from the
// check with the public exponent).
TEST_F(RsaTest, ManySignaturesFromOneKeyAcrossThreadsAreOpensslsOwn) {
  constexpr int kThreads = 8, kSignaturesEach = 40, kMessages = 4;
  const int mode = 0x1000 | 0x20 | Vrisk_HASH_SHA256;
  std::vector<Bytes> messages, expected;
  for (int m = 0; m < kMessages; ++m) {
    messages.push_back(from_string("message " + std::to_string(m)));
    write_bytes(*tools_, "/many.txt", messages.back());
    tools_->openssl({"dgst", "-sha256", "-sign", key2048_->pem, "-out", tools_->at("/many.sig"),
                     tools_->at("/many.txt")});
    expected.push_back(file_bytes(*tools_, "/many.sig"));
  }
  Handle key;
  import_private(key, *key2048_);
  // One int per thread, so the threads count without a lock and without sharing an element. The
  // checks on the counts wait until after the join.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      Bytes signature(256);
      for (int i = 0; i < kSignaturesEach; ++i) {
        // The offset by t makes neighbouring threads sign different messages at the same step: at
        // i = 0, threads 0 and 1 take messages 0 and 1. With 40 rounds over 4 messages, a thread
        // signs each message 10 times.
        const Bytes& message = messages[(t + i) % kMessages];
        const int length = Vrisk_rsaSign(key, mode, nullptr, message.data(),
                                         static_cast<int>(message.size()), signature.data());
        if (length != 256 || signature != expected[(t + i) % kMessages]) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// A handle that takes another key in place (its block is reused) starts
// without the first key's pair: blinding by a pair of another modulus would
// pass the public-exponent check and still give a wrong signature. Each key
// signs often enough to renew its pair more than once.
TEST_F(RsaTest, BlindingPairNeverPassesToTheNextKeyOfAHandle) {
  const Bytes message = from_string("signed after a key change");
  write_bytes(*tools_, "/change.txt", message);
  const int mode = 0x1000 | 0x20 | Vrisk_HASH_SHA256;
  Handle key;
  void* block = nullptr;
  // Coming back to the first key in the third round also covers a pair left over from the second
  // one.
  for (const OpensslRsaKey* source : {key2048_, other2048_, key2048_}) {
    tools_->openssl({"dgst", "-sha256", "-sign", source->pem, "-out", tools_->at("/change.sig"),
                     tools_->at("/change.txt")});
    const Bytes expected = file_bytes(*tools_, "/change.sig");
    import_private(key, *source);
    if (block != nullptr) {
      EXPECT_EQ(key.object, block);  // the same block, another key
    }
    block = key.object;
    for (int i = 0; i < 70; ++i) {
      Bytes signature(256);
      ASSERT_EQ(Vrisk_rsaSign(key, mode, nullptr, message.data(), static_cast<int>(message.size()),
                              signature.data()),
                256);
      // ASSERT stops at the first wrong signature; its index shows how many uses of the key came
      // before it.
      ASSERT_EQ(signature, expected) << "signature " << i;
    }
  }
}

TEST_F(RsaTest, SizeLimitsOfEachPaddingOnA512BitKey) {
  Handle key;
  import_private(key, *key512_);
  ASSERT_EQ(Vrisk_getSize(key), 64);
  Bytes in(64, 0), out(64), message(64, 0x42);
  // The first byte stays 0, so the number is below n and raw decryption accepts it.
  in[1] = 5;
  EXPECT_EQ(Vrisk_rsaDecrypt(key, 0, nullptr, in.data(), 64, out.data()), 64);
  // A ciphertext must have the full modulus size; 63 bytes are refused rather than filled up with
  // zeros.
  EXPECT_EQ(Vrisk_rsaDecrypt(key, 0, nullptr, in.data(), 63, out.data()),
            static_cast<int>(0x80000007));
  EXPECT_EQ(Vrisk_rsaDecrypt(key, 0x10, nullptr, in.data(), 64, out.data()), Vrisk_ERR_UNSUPPORTED);
  // Encryption takes at most 52 bytes here, 12 fewer than the modulus. Decryption goes one
  // further: the short-padding test below gets 53 bytes out of a block of this size.
  EXPECT_EQ(Vrisk_rsaEncrypt(key, 0x20, nullptr, message.data(), 52, out.data()), 64);
  EXPECT_EQ(Vrisk_rsaEncrypt(key, 0x20, nullptr, message.data(), 53, out.data()),
            static_cast<int>(0x80000007));
  // OAEP with SHA-1 costs two 20-byte hashes and two more bytes: 64 - 40 - 2 = 22. Exceeding it
  // gives a different code from the other length errors in this test.
  EXPECT_EQ(Vrisk_rsaEncrypt(key, 0x60, nullptr, message.data(), 22, out.data()), 64);
  EXPECT_EQ(Vrisk_rsaEncrypt(key, 0x60, nullptr, message.data(), 23, out.data()),
            static_cast<int>(0x80000008));
  EXPECT_EQ(Vrisk_rsaEncrypt(key, 0, nullptr, message.data(), 65, out.data()),
            static_cast<int>(0x80000007));
  // A null output asks for the size only: the call returns the 64 bytes that the buffer must hold.
  EXPECT_EQ(Vrisk_rsaEncrypt(key, 0x20, nullptr, message.data(), 10, nullptr), 64);
  // Raw input not below n (all FF) is refused, not reduced.
  Bytes high(64, 0xff);
  EXPECT_EQ(Vrisk_rsaDecrypt(key, 0, nullptr, high.data(), 64, out.data()),
            static_cast<int>(0x80000007));

  // Without 0x1000 the input counts as a finished digest, so its length must be that of the named
  // hash: 16 bytes are refused for SHA-1, 20 are taken below.
  EXPECT_EQ(Vrisk_rsaSign(key, 0x20 | Vrisk_HASH_SHA1, nullptr, message.data(), 16, out.data()),
            Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_rsaSign(key, 0x1000 | 0x20 | 1, nullptr, message.data(), 5, out.data()),
            Vrisk_ERR_UNSUPPORTED);
  // Leaves its signature in out, which the two verifications below read; a call that writes to out
  // must not come between them.
  EXPECT_EQ(Vrisk_rsaSign(key, 0x20 | Vrisk_HASH_SHA1, nullptr, message.data(), 20, out.data()),
            64);
  // A signature of the wrong length is simply not valid: the result is 0, not an error code.
  EXPECT_EQ(Vrisk_rsaVerify(key, 0x20 | Vrisk_HASH_SHA1, nullptr, message.data(), 20, out.data(),
                            63, nullptr),
            0);
  EXPECT_EQ(Vrisk_rsaVerify(key, 0x20 | Vrisk_HASH_SHA1, nullptr, message.data(), 20, out.data(),
                            64, nullptr),
            1);
}

TEST_F(RsaTest, Pkcs1DecryptionRefusesShortPaddingWithTheUniformError) {
  Handle key;
  import_private(key, *key512_);
  // 00 02, seven non-zero PS bytes, 00, then the message: one PS byte short.
  Bytes block(64, 0x33);
  // Raw encryption puts this hand-made block under the key as it stands, which the padding mode
  // would not allow. The zero first byte also keeps it below n.
  block[0] = 0;
  block[1] = 2;
  block[9] = 0;
  Bytes cipher(64), out(64);
  ASSERT_EQ(Vrisk_rsaEncrypt(key, 0, nullptr, block.data(), 64, cipher.data()), 64);
  EXPECT_EQ(Vrisk_rsaDecrypt(key, 0x20, nullptr, cipher.data(), 64, out.data()),
            Vrisk_ERR_BAD_ARGUMENT);
  block[9] = 0x33;
  // PS now fills indexes 2 to 9 and the separator is at 10, so the message runs from 11 to 63: 53
  // bytes.
  block[10] = 0;  // eight bytes of PS: accepted
  ASSERT_EQ(Vrisk_rsaEncrypt(key, 0, nullptr, block.data(), 64, cipher.data()), 64);
  EXPECT_EQ(Vrisk_rsaDecrypt(key, 0x20, nullptr, cipher.data(), 64, out.data()), 53);
}

TEST_F(RsaTest, Iso9796SignatureVerifiesOnlyForItsOwnLength) {
  Handle key;
  import_private(key, *key512_);
  const Bytes message = from_string("0123456789abcdefghij0123456789abcdef");
  Bytes signature(64);
  // 16 L <= 512 + 4: at most 32 bytes on this key.
  EXPECT_EQ(Vrisk_rsaSign(key, 0x40, nullptr, message.data(), 33, signature.data()),
            static_cast<int>(0x80000007));
  // Signs the first 20 characters. The checks below drop the last character and then the first
  // one, so neither a prefix nor a suffix of the signed text may pass.
  ASSERT_EQ(Vrisk_rsaSign(key, 0x40, nullptr, message.data(), 20, signature.data()), 64);
  EXPECT_EQ(Vrisk_rsaVerify(key, 0x40, nullptr, message.data(), 20, signature.data(), 64, nullptr),
            1);
  EXPECT_EQ(Vrisk_rsaVerify(key, 0x40, nullptr, message.data(), 19, signature.data(), 64, nullptr),
            0);
  EXPECT_EQ(
      Vrisk_rsaVerify(key, 0x40, nullptr, message.data() + 1, 19, signature.data(), 64, nullptr),
      0);
}

TEST_F(RsaTest, KeyGenerationGivesKeysThatOpensslAccepts) {
  Handle key;
  // An odd modulus size is refused.
  EXPECT_EQ(Vrisk_rsaKeyGen(key.address(), context_, 1023, Vrisk_RSA_PUB_EXP_FERMAT4),
            Vrisk_ERR_UNSUPPORTED);
  // (p - 1)(q - 1) is even, so an even exponent has no inverse modulo it and no d could exist.
  const unsigned char even[] = {0x02, 0x01, 0x02};
  EXPECT_EQ(Vrisk_rsaKeyGen(key.address(), context_, 1024, even), Vrisk_ERR_UNSUPPORTED);
  ASSERT_EQ(Vrisk_rsaKeyGen(key.address(), context_, 1024, Vrisk_RSA_PUB_EXP_FERMAT4), 0);
  EXPECT_EQ(Vrisk_getBitSize(key), 1024);
  // The PKCS#1 export lists n, e, d, p, q, dp, dq, qi in the order in which the script reads its
  // arguments.
  const std::vector<std::string> parts = decoded_hex(export_der(key, 1), 0);
  // Python recomputes the relations between the parts. d must be the inverse of e modulo (p - 1)(q
  // - 1) itself; a d that is an inverse only modulo their least common multiple would decrypt
  // correctly and still fail here. p > q and an exact length of 1024 bits are required too.
  const std::string verdict = tools_->python(
      "import sys\n"
      "n, e, d, p, q, dp, dq, qi = (int(a, 16) for a in sys.argv[1:9])\n"
      "print(n == p * q and p > q and n.bit_length() == 1024 and e == 65537 and\n"
      "      (e * d) % ((p - 1) * (q - 1)) == 1 and dp == d % (p - 1) and dq == d % (q - 1) and\n"
      "      (qi * q) % p == 1)\n",
      {parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]});
  EXPECT_EQ(verdict, "True\n");
  write_bytes(*tools_, "/generated.p8", export_der(key, 2));
  EXPECT_EQ(openssl_status(
                {"pkey", "-inform", "DER", "-in", tools_->at("/generated.p8"), "-check", "-noout"}),
            0);

  Handle unseeded, from_unseeded;
  ASSERT_EQ(Vrisk_getUnseededSwContext(unseeded.address()), 0);
  EXPECT_EQ(Vrisk_rsaKeyGen(from_unseeded.address(), unseeded, 1024, Vrisk_RSA_PUB_EXP_3),
            kUnseeded);
}

TEST_F(RsaTest, UnseededContextRefusesRandomPaddingButStillDecrypts) {
  Handle unseeded, key;
  ASSERT_EQ(Vrisk_getUnseededSwContext(unseeded.address()), 0);
  // Importing needs no random bytes, so it succeeds on the unseeded context.
  ASSERT_EQ(import_der(key, unseeded, 2, key512_->pkcs8), 0);
  Bytes message(10, 1), out(64), back(64);
  EXPECT_EQ(Vrisk_rsaEncrypt(key, 0x20, nullptr, message.data(), 10, out.data()), kUnseeded);
  // A raw block holding the number 9. With no padding to fill there is nothing random in the
  // encryption, and the decryption must give back the leading zeros as well.
  Bytes block(64, 0);
  block[63] = 9;
  ASSERT_EQ(Vrisk_rsaEncrypt(key, 0, nullptr, block.data(), 64, out.data()), 64);
  ASSERT_EQ(Vrisk_rsaDecrypt(key, 0, nullptr, out.data(), 64, back.data()), 64);
  EXPECT_EQ(back, block);
}

// Keys built from parts that Python computes: q > p, a key completed from
// its primes, and parts that make no usable key.
TEST_F(RsaTest, ImportedPartsAreCompletedOrRefusedAndMatchPythonPow) {
  // n, e, d, p, q, dp, dq, qi go to Python as arguments. In the rows it prints, a part written as
  // 00 is one left for the import to work out or do without. The swapped key needs a new
  // coefficient, the inverse of p modulo q, because the primes have changed places.
  const std::vector<std::string> parts = decoded_hex(key2048_->pkcs1, 0);
  // Lines: the swapped key (q > p), the key from p, q and e only, the key
  // without primes (n, e, d), a key whose n is not p q, one with an even e, and one whose e shares
  // a factor with (p - 1)(q - 1); then x and x^d mod n.
  const auto records =
      python_records(*tools_,
                     "import sys\n"
                     "n, e, d, p, q, dp, dq, qi = (int(a, 16) for a in sys.argv[1:9])\n"
                     "h = lambda v: '%x' % v if v else '00'\n"
                     "row = lambda *v: print(' '.join(h(x) for x in v))\n"
                     "row(n, e, d, q, p, dq, dp, pow(p, -1, q))\n"
                     "row(0, e, 0, p, q, 0, 0, 0)\n"
                     "row(n, e, d, 0, 0, 0, 0, 0)\n"
                     "row(n + 2, e, d, p, q, dp, dq, qi)\n"
                     "row(n, 65538, d, p, q, dp, dq, qi)\n"
                     "f = next(r for r in range(3, 10**6, 2) if ((p - 1) * (q - 1)) % r == 0 and\n"
                     "         all(r % s for s in range(3, int(r ** 0.5) + 1, 2)))\n"
                     "row(0, f, 0, p, q, 0, 0, 0)\n"
                     "x = int.from_bytes(b'python pow reference' * 12, 'big') % n\n"
                     "row(x, pow(x, d, n))\n",
                     parts);
  ASSERT_EQ(records.size(), 7u);
  // Turns a row of eight hex numbers into a PKCS#1 structure. Python drops leading zeros, so an
  // odd count of digits gets a 0 in front: 10001 becomes 010001. The items point into values,
  // which therefore has to live until the encoding is done.
  auto encode = [](const std::vector<std::string>& row) {
    std::vector<Bytes> values;
    for (const std::string& hex : row) values.push_back(from_hex(hex.size() % 2 ? "0" + hex : hex));
    Vrisk_item_t items[8];
    for (size_t i = 0; i < 8; ++i) {
      items[i] = {values[i].data(), static_cast<int>(values[i].size())};
    }
    // Without a buffer the call returns the needed size as a negative number. It acts like a start
    // offset counted back from the buffer's end: 0 minus the length now, and exactly 0 once the
    // buffer fits.
    const int start = Vrisk_key_encodeMaterial(4, nullptr, 0, items);
    Bytes der(static_cast<size_t>(-start));
    // EXPECT rather than ASSERT, because the lambda returns a value.
    EXPECT_EQ(Vrisk_key_encodeMaterial(4, der.data(), static_cast<int>(der.size()), items), 0);
    return der;
  };
  const Bytes x = from_hex(records[6][0].size() % 2 ? "0" + records[6][0] : records[6][0]);
  const Bytes expected = from_hex(records[6][1].size() % 2 ? "0" + records[6][1] : records[6][1]);
  auto raw_private = [&](void* key) {
    Bytes in(256, 0), out(256);
    // The value sits at the end of the block behind zeros. x is 12 times 20 characters, 240 bytes,
    // so 16 zero bytes come before it.
    std::copy(x.begin(), x.end(), in.end() - static_cast<long>(x.size()));
    EXPECT_EQ(Vrisk_rsaDecrypt(key, 0, nullptr, in.data(), 256, out.data()), 256);
    // Only the last bytes are compared, as many as Python printed, since its number may lack
    // leading zeros.
    return to_hex(Bytes(out.end() - static_cast<long>(expected.size()), out.end()));
  };
  // The three keys have different parts but the same n and e, so one expected result serves them.
  // In row 1 the import has to derive n and d from the primes, and the size check confirms that n
  // is there.
  for (int usable = 0; usable < 3; ++usable) {
    Handle key;
    ASSERT_EQ(import_der(key, context_, 1, encode(records[usable])), 0) << "row " << usable;
    EXPECT_EQ(raw_private(key), to_hex(expected)) << "row " << usable;
    EXPECT_EQ(Vrisk_getSize(key), 256);
  }
  for (int refused = 3; refused < 6; ++refused) {
    Handle key;
    EXPECT_EQ(import_der(key, context_, 1, encode(records[refused])), Vrisk_ERR_BAD_ARGUMENT)
        << "row " << refused;
    EXPECT_EQ(key.object, nullptr);
  }
}

// A key whose q has more digits than p (992 and 1056 bits), as other tools
// make them: openssl finds the primes and writes the PKCS#1 structure, and
// its signatures and decryptions agree with ours.
TEST_F(RsaTest, KeyWithALongerQIsTakenAndAgreesWithOpenssl) {
  ReferenceTools& t = *tools_;
  // The command prints the prime in decimal, which int() in the script below reads as it is.
  const std::string p = lines_of(t.openssl({"prime", "-generate", "-bits", "992"}))[0];
  const std::string q = lines_of(t.openssl({"prime", "-generate", "-bits", "1056"}))[0];
  // Writes a configuration from which asn1parse builds the key. Its lines follow the PKCS#1 order,
  // version first, with the shorter prime as p and the coefficient as the inverse of q modulo p.
  t.write("/unbalanced.cnf",
          t.python("import sys\n"
                   "p, q, e = int(sys.argv[1]), int(sys.argv[2]), 65537\n"
                   "d = pow(e, -1, (p - 1) * (q - 1))\n"
                   "print('asn1=SEQUENCE:key\\n[key]\\nversion=INTEGER:0')\n"
                   "for name, v in (('n', p * q), ('e', e), ('d', d), ('p', p), ('q', q),\n"
                   "                ('dp', d % (p - 1)), ('dq', d % (q - 1)),\n"
                   "                ('qinv', pow(q, -1, p))):\n"
                   "    print('%s=INTEGER:0x%X' % (name, v))\n",
                   {p, q}));
  t.openssl({"asn1parse", "-genconf", t.at("/unbalanced.cnf"), "-noout", "-out",
             t.at("/unbalanced.der")});
  t.openssl({"rsa", "-inform", "DER", "-in", t.at("/unbalanced.der"), "-check", "-noout"});
  t.openssl(
      {"rsa", "-inform", "DER", "-in", t.at("/unbalanced.der"), "-out", t.at("/unbalanced.pem")});
  t.openssl({"rsa", "-in", t.at("/unbalanced.pem"), "-pubout", "-out", t.at("/unbalanced.pub")});
  const Bytes der = file_bytes(t, "/unbalanced.der");

  Handle key;
  ASSERT_EQ(import_der(key, context_, 1, der), 0);
  // Primes of 992 and 1056 bits give a product of 2047 or 2048 bits, and both take 256 bytes.
  EXPECT_EQ(Vrisk_getSize(key), 256);
  // Equal bytes mean that the import kept the primes in their given order; exchanging them to put
  // the longer one first would show up here.
  EXPECT_EQ(export_der(key, 1), der);
  const Bytes message = from_string("signed by an unbalanced key");
  write_bytes(t, "/unbalanced.txt", message);
  t.openssl({"dgst", "-sha256", "-sign", t.at("/unbalanced.pem"), "-out", t.at("/theirs.sig"),
             t.at("/unbalanced.txt")});
  Bytes signature(256);
  ASSERT_EQ(Vrisk_rsaSign(key, 0x1000 | 0x20 | Vrisk_HASH_SHA256, nullptr, message.data(),
                          static_cast<int>(message.size()), signature.data()),
            256);
  EXPECT_EQ(signature, file_bytes(t, "/theirs.sig"));
  // With no padding option pkeyutl uses PKCS#1 v1.5, which is mode 0x20 in the decryption below.
  t.openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", t.at("/unbalanced.pub"), "-in",
             t.at("/unbalanced.txt"), "-out", t.at("/theirs.bin")});
  const Bytes cipher = file_bytes(t, "/theirs.bin");
  Bytes plain(256);
  const int length = Vrisk_rsaDecrypt(key, 0x20, nullptr, cipher.data(),
                                      static_cast<int>(cipher.size()), plain.data());
  ASSERT_EQ(length, static_cast<int>(message.size()));
  plain.resize(static_cast<size_t>(length));
  EXPECT_EQ(plain, message);
}

}  // namespace
}  // namespace kelmo_test
