// PKCS#12 files made by openssl pkcs12, and the key derivation against an
// independent reference in Python.
#include <gtest/gtest.h>

#include "cipher/pki_fixture.h"

namespace kelmo_test {
namespace {

class Pkcs12Test : public ::testing::Test {
 protected:
  // The file is taken by value because Vrisk_p12 overwrites its input; the caller's copy stays
  // usable for further cases. A caller that wants to see what was left of the buffer passes after,
  // which is filled on success and failure alike.
  int open(Handle& token, Bytes file, const std::string& password, Bytes* after = nullptr) {
    const Bytes pw = bmp_password(password);
    const int result =
        Vrisk_p12(token.address(), context_, file.data(), pw.data(), static_cast<int>(pw.size()));
    if (after != nullptr) *after = file;
    return result;
  }

  // The generated files are reached through one shared object, while the context is made afresh
  // for each test.
  const PkiFiles& files_ = PkiFiles::get();
  SoftwareContext context_;
};

TEST_F(Pkcs12Test, OpensslFilesOpen) {
  struct Case {
    const char* file;
    // The PBE numbers are the library's own codes, not the last OID arc: three-key triple DES has
    // arc 3 and code 2. The iteration count is that of the MAC, which is why the file made without
    // MAC iterations expects 1.
    int contentPbe, keyPbe, iterations;
    const char* label;
    bool dsa;
  };
  const Case cases[] = {
      {"leaf.p12", 2, 2, 2048, "kelmo key", false},
      {"leaf-2des.p12", 3, 3, 1000, "kelmo key", false},
      {"leaf-nomaciter.p12", 2, 2, 1, "kelmo key", false},
      {"dsa.p12", 2, 2, 2048, "dsa key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Handle token;
    Bytes after;
    ASSERT_EQ(open(token, files_.bytes(c.file), "secret", &after), 0);
    // The expected vector takes its size from the buffer itself, so this checks that every byte is
    // zero.
    EXPECT_EQ(after, Bytes(after.size(), 0));  // the input is zeroed
    int content_pbe = 0, key_pbe = 0, iterations = 0;
    ASSERT_EQ(Vrisk_p12_info(token, &content_pbe, &key_pbe, &iterations), 0);
    EXPECT_EQ(content_pbe, c.contentPbe);
    EXPECT_EQ(key_pbe, c.keyPbe);
    EXPECT_EQ(iterations, c.iterations);
    // The key joined its certificate; no key entry is left.
    EXPECT_EQ(Vrisk_token_keys(token, nullptr, 0), 0);
    // Four slots are more than any case needs: two certificates for a leaf with its issuer, one
    // for the DSA file.
    void* certs[4] = {};
    const int count = Vrisk_token_certs(token, certs, 4);
    EXPECT_EQ(count, c.dsa ? 1 : 2);
    void* keyed = nullptr;
    // The order of certificates in the token is not assumed; the one with a private key attached
    // is searched for.
    for (int i = 0; i < count; ++i) {
      if (Vrisk_cert_subjectPrivateKey(certs[i]) != nullptr) keyed = certs[i];
    }
    ASSERT_NE(keyed, nullptr);
    EXPECT_EQ(Vrisk_cert_matchingKey(keyed, Vrisk_cert_subjectPrivateKey(keyed)), 1);
    EXPECT_STREQ(Vrisk_label_utf8(keyed), c.label);
    EXPECT_EQ(Vrisk_getType(Vrisk_cert_subjectPrivateKey(keyed)),
              c.dsa ? Vrisk_T_DSA_PRIVATE : Vrisk_T_RSA_PRIVATE);
    if (!c.dsa) {
      // The leaf's issuer came with it, and the link was made.
      Handle leaf;
      ASSERT_EQ(parse_certificate(leaf, context_, files_.bytes("leaf-sha1.der")), 0);
      EXPECT_EQ(element_at(Vrisk_cert_encoding(keyed)), files_.bytes("leaf-sha1.der"));
      EXPECT_NE(Vrisk_cert_signer(keyed), nullptr);
    }
  }
}

TEST_F(Pkcs12Test, WrongPasswordDamageAndUnsupportedAlgorithms) {
  Handle token;
  Bytes after;
  // The password differs only in the case of its first letter. The MAC check catches this, no
  // token is handed out, and the input is wiped all the same.
  EXPECT_EQ(open(token, files_.bytes("leaf.p12"), "Secret", &after), Vrisk_ERR_INTEGRITY);
  EXPECT_EQ(token.object, nullptr);
  EXPECT_EQ(after, Bytes(after.size(), 0));
  // A byte of the encrypted content changed: the MAC no longer matches.
  Bytes damaged = files_.bytes("leaf.p12");
  damaged[damaged.size() / 2] ^= 0x01;
  EXPECT_EQ(open(token, damaged, "secret"), Vrisk_ERR_INTEGRITY);
  // openssl's own defaults (PBES2 with AES, a SHA-256 MAC) are not read.
  EXPECT_EQ(open(token, files_.bytes("default.p12"), "secret"), Vrisk_ERR_ALGORITHM);
  EXPECT_EQ(Vrisk_p12_info(context_, nullptr, nullptr, nullptr), Vrisk_ERR_WRONG_TYPE);
  Handle p7;
  // A PKCS#7 call without data still yields a token, but one that does not come from a PKCS#12
  // file, so it has no PBE details to report.
  ASSERT_EQ(Vrisk_p7(p7.address(), context_, nullptr, 0), 0);
  EXPECT_EQ(Vrisk_p12_info(p7, nullptr, nullptr, nullptr), Vrisk_ERR_WRONG_TYPE);
}

// A PFX put together here: a key bag with a friendlyName and a secret bag in
// a SafeContents encrypted with three-key triple DES, with the MAC over it.
// The parts a case changes are parameters.
struct CraftedPfx {
  int pbeArc = 3;         // 1.2.840.113549.1.12.1.x
  int version = 0;        // of the EncryptedData
  // Deliberately different from the MAC's count of 1, so the test can tell which of the two
  // Vrisk_p12_info reports.
  int iterations = 3;     // of the content's PBE
  // The marker is -1 because 0 is itself one of the wrong pad bytes to be tested.
  int padding = -1;       // -1: correct PKCS#5 padding; else every pad byte
  int trailingBytes = 0;  // ciphertext bytes beyond whole blocks
  Bytes password = bmp_password("pw");

  // Builds the file from the inside out: bags, padding, encryption, the EncryptedData around it,
  // and last the MAC. Since the MAC is computed after all changes, an altered part still passes
  // the integrity check and has to be refused by the check meant for it.
  Bytes build(const Bytes& pkcs8) const {
    const Bytes salt = from_hex("0011223344556677");
    // friendlyName "Schlüssel" as a BMPString.
    Bytes name;
    // Each unit becomes two bytes, high byte first, so 0xFC turns into 00 FC. The name is expected
    // back as UTF-8, where the same letter is C3 BC.
    for (unsigned unit : {0x53u, 0x63u, 0x68u, 0x6Cu, 0xFCu, 0x73u, 0x73u, 0x65u, 0x6Cu})
      name.insert(name.end(),
                  {static_cast<unsigned char>(unit >> 8), static_cast<unsigned char>(unit)});
    const Bytes friendly =
        tlv(0x30, concat({from_hex("06092a864886f70d010914"), tlv(0x31, tlv(0x1E, name))}));
    // The PKCS#8 key goes into a plain key bag with no encryption of its own; only the
    // SafeContents around it is encrypted. This is why the key PBE is later reported as -1.
    const Bytes key_bag = tlv(0x30, concat({from_hex("060b2a864886f70d010c0a0101"),
                                            tlv(0xA0, pkcs8), tlv(0x31, friendly)}));
    const Bytes secret_bag =
        tlv(0x30,
            concat({from_hex("060b2a864886f70d010c0a0105"),
                    tlv(0xA0, tlv(0x30, concat({from_hex("06032a0304"),
                                                tlv(0xA0, tlv(0x04, from_string("s3cr3t")))})))}));
    Bytes plain = tlv(0x30, concat({key_bag, secret_bag}));
    // The pad is 1 to 8 bytes: a length of 20 gets 4, and a length already divisible by 8 gets a
    // whole extra block.
    const int pad = 8 - static_cast<int>(plain.size() % 8);
    // A padding case changes only the value of these bytes. Their number stays correct, so the
    // ciphertext still consists of whole blocks.
    for (int k = 0; k < pad; ++k)
      plain.push_back(static_cast<unsigned char>(padding < 0 ? pad : padding));
    for (int k = 0; k < trailingBytes; ++k) plain.push_back(0);

    unsigned char key[24], iv[8];
    // One derivation serves three purposes, told apart by the id: 1 for the cipher key, 2 for the
    // IV and 3 for the MAC key. For the first two no data is passed, and the derived bytes
    // themselves are the output.
    p12_pbe(key, 24, iterations, 1, password.data(), static_cast<int>(password.size()), salt.data(),
            8, nullptr, 0);
    p12_pbe(iv, 8, iterations, 2, password.data(), static_cast<int>(password.size()), salt.data(),
            8, nullptr, 0);
    void* des = nullptr;
    Vrisk_desKey(&des, nullptr, 0, key, 24);
    // Rounds down to whole blocks, so extra trailing bytes stay in the file unencrypted. With 3 of
    // them the content length is no longer a multiple of 8.
    const int whole = static_cast<int>(plain.size()) / 8 * 8;
    Vrisk_des(des, 0, iv, plain.data(), plain.data(), whole);
    Vrisk_dispose(&des);

    // A minimal INTEGER.
    Bytes count;
    // Each step puts the next higher byte in front, so 2048 becomes 08 00. A leading zero is added
    // when the top bit is set, as 128 would otherwise read as negative, and when no byte was
    // produced at all.
    for (int value = iterations; value > 0; value >>= 8)
      count.insert(count.begin(), static_cast<unsigned char>(value));
    if (count.empty() || (count[0] & 0x80) != 0) count.insert(count.begin(), 0);
    const Bytes iteration_count = tlv(0x02, count);
    const Bytes algorithm =
        tlv(0x30, concat({tlv(0x06, concat({from_hex("2a864886f70d010c01"),
                                            {static_cast<unsigned char>(pbeArc)}})),
                          tlv(0x30, concat({tlv(0x04, salt), iteration_count}))}));
    // The tag 0x80 is an implicit [0] that replaces the OCTET STRING tag, so the ciphertext
    // follows its length directly.
    const Bytes encrypted_data =
        tlv(0x30, concat({tlv(0x02, {static_cast<unsigned char>(version)}),
                          tlv(0x30, concat({from_hex("06092a864886f70d010701"), algorithm,
                                            tlv(0x80, plain)}))}));
    const Bytes content_info =
        tlv(0x30, concat({from_hex("06092a864886f70d010706"), tlv(0xA0, encrypted_data)}));
    const Bytes auth_safe = tlv(0x30, content_info);
    const Bytes mac_salt = from_hex("8899aabbccddeeff");
    unsigned char mac[20];
    // The MAC covers the AuthenticatedSafe bytes without the OCTET STRING header put around them
    // below. It uses one iteration, which lets the MacData leave out its count because the default
    // is 1.
    p12_pbe(mac, 20, 1, 3, password.data(), static_cast<int>(password.size()), mac_salt.data(), 8,
            auth_safe.data(), static_cast<int>(auth_safe.size()));
    const Bytes mac_data = tlv(0x30, concat({tlv(0x30, concat({from_hex("300906052b0e03021a0500"),
                                                               tlv(0x04, Bytes(mac, mac + 20))})),
                                             tlv(0x04, mac_salt)}));
    return tlv(0x30, concat({from_hex("020103"),
                             tlv(0x30, concat({from_hex("06092a864886f70d010701"),
                                               tlv(0xA0, tlv(0x04, auth_safe))})),
                             mac_data}));
  }
};

TEST_F(Pkcs12Test, CraftedFileWithKeyBagSecretAndPadding) {
  const Bytes pkcs8 = files_.bytes("ca.p8");
  {
    const CraftedPfx crafted;
    const Bytes file = crafted.build(pkcs8);
    // openssl reads it too.
    Scratch scratch;
    std::string err;
    // An independent reader has to accept the crafted file first. This shows that the builder is
    // right, so a later failure points to the library.
    EXPECT_EQ(PkiFiles::openssl_status({"pkcs12", "-in", scratch.write("crafted.p12", file),
                                        "-passin", "pass:pw", "-nodes", "-noout"},
                                       &err),
              0)
        << err;
    Handle token;
    ASSERT_EQ(open(token, file, "pw"), 0);
    void* keys[2] = {};
    // There is no certificate in this file for the key to join, so it stays in the token as a key
    // entry of its own.
    ASSERT_EQ(Vrisk_token_keys(token, keys, 2), 1);
    EXPECT_STREQ(Vrisk_label_utf8(keys[0]), "Schl\xc3\xbcssel");
    EXPECT_EQ(Vrisk_inToken(keys[0]), token.object);
    Handle expected_key;
    ASSERT_EQ(import_der(expected_key, context_, 2, pkcs8), 0);
    EXPECT_EQ(Vrisk_equals(Vrisk_key_privateKey(keys[0]), expected_key), 1);
    void* blobs[2] = {};
    // The secret bag comes out as a blob of the token.
    ASSERT_EQ(Vrisk_token_blobs(token, blobs, 2), 1);
    unsigned char* bytes = nullptr;
    const int type_length = Vrisk_blob_type(blobs[0], &bytes);
    // The type is the content of the OID without its 06 03 header, whereas the data below keeps
    // its OCTET STRING header 04 06.
    EXPECT_EQ(Bytes(bytes, bytes + type_length), from_hex("2a0304"));
    const int data_length = Vrisk_blob_data(blobs[0], &bytes);
    EXPECT_EQ(Bytes(bytes, bytes + data_length), tlv(0x04, from_string("s3cr3t")));
    int content_pbe = 0, key_pbe = 0, iterations = 0;
    Vrisk_p12_info(token, &content_pbe, &key_pbe, &iterations);
    EXPECT_EQ(content_pbe, 2);
    EXPECT_EQ(key_pbe, -1);
    EXPECT_EQ(iterations, 1);
  }
  struct Case {
    const char* what;
    CraftedPfx crafted;
    int result;
  };
  // Starts from the valid defaults and applies one change, so that each case can fail for a single
  // reason.
  auto with = [](auto change) {
    CraftedPfx crafted;
    change(crafted);
    return crafted;
  };
  const Case cases[] = {
      {"padding byte 9", with([](CraftedPfx& c) { c.padding = 9; }), Vrisk_ERR_BAD_PADDING},
      {"padding byte 0", with([](CraftedPfx& c) { c.padding = 0; }), Vrisk_ERR_BAD_PADDING},
      {"a partial block", with([](CraftedPfx& c) { c.trailingBytes = 3; }), Vrisk_ERR_BAD_PADDING},
      {"RC4", with([](CraftedPfx& c) { c.pbeArc = 1; }), Vrisk_ERR_ALGORITHM},
      {"unknown PBE", with([](CraftedPfx& c) { c.pbeArc = 9; }), Vrisk_ERR_ALGORITHM},
      {"EncryptedData version 1", with([](CraftedPfx& c) { c.version = 1; }), Vrisk_ERR_VERSION},
      {"iterations over the cap",
       with([](CraftedPfx& c) { c.iterations = Vrisk_P12_MAX_ITERATIONS + 1; }),
       Vrisk_ERR_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle token;
    Bytes after;
    // Whichever stage refuses the file, the token handle must stay null and the input must have
    // been wiped.
    EXPECT_EQ(open(token, c.crafted.build(pkcs8), "pw", &after), c.result);
    EXPECT_EQ(token.object, nullptr);
    EXPECT_EQ(after, Bytes(after.size(), 0));
  }
}

// Appendix B of PKCS#12 v1.0 in Python, for comparison.
const char* kReference = R"(
import hashlib, sys
def pbe(out_len, iterations, ident, password, salt):
    u, v = 20, 64
    d = bytes([ident]) * v
    def fill(b):
        return (b * ((v * ((len(b) + v - 1) // v)) // len(b) + 1))[:v * ((len(b) + v - 1) // v)] if b else b''
    i = bytearray(fill(salt) + fill(password))
    out = b''
    while len(out) < out_len:
        a = hashlib.sha1(d + bytes(i)).digest()
        for _ in range(max(iterations, 1) - 1):
            a = hashlib.sha1(a).digest()
        out += a
        if len(out) < out_len:
            b = int.from_bytes((a * 4)[:v], 'big')
            for j in range(0, len(i), v):
                block = (int.from_bytes(i[j:j + v], 'big') + b + 1) % (1 << 512)
                i[j:j + v] = block.to_bytes(v, 'big')
    return out[:out_len]
n, it, ident, pw, salt = sys.argv[1:6]
print(pbe(int(n), int(it), int(ident), bytes.fromhex(pw), bytes.fromhex(salt)).hex())
)";

TEST(Pkcs12Derivation, AgreesWithTheReference) {
  ReferenceTools tools;
  struct Case {
    int length, iterations, id;
    std::string password, salt;
  };
  const Case cases[] = {
      {20, 1, 1, "", ""},                            // D alone
      {24, 0, 1, "0073000000", "0102030405060708"},  // two rounds, I incremented
      {24, 1, 1, "0073000000", "0102030405060708"},
      {8, 2048, 2, "007300650063007200650074000000", "aabbccddeeff0011"},
      {40, 3, 1, std::string(130, 'a'), std::string(140, 'b')},  // I of several blocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes password = from_hex(c.password);
    const Bytes salt = from_hex(c.salt);
    Bytes out(static_cast<size_t>(c.length));
    ASSERT_EQ(p12_pbe(out.data(), c.length, c.iterations, c.id, password.data(),
                      static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                      nullptr, 0),
              c.length);
    const std::string expected = tools.python(
        kReference, {std::to_string(c.length), std::to_string(c.iterations), std::to_string(c.id),
                     c.password.empty() ? "" : c.password, c.salt.empty() ? "" : c.salt});
    // Python's print ends its line with a newline, which is added here to the computed side.
    EXPECT_EQ(to_hex(out) + "\n", expected);
  }
}

// With id 3 and data, the function returns a finished MAC and not the key, so the key has to come
// from the Python reference.
TEST(Pkcs12Derivation, MacAndBounds) {
  const Bytes password = bmp_password("secret");
  const Bytes salt = from_hex("0102030405060708");
  const Bytes data = from_string("authenticated safe");
  unsigned char key[20], mac[20], expected[20];
  // The MAC is HMAC-SHA-1 under the id-3 key.
  ASSERT_EQ(p12_pbe(mac, 20, 5, 3, password.data(), static_cast<int>(password.size()), salt.data(),
                    8, data.data(), static_cast<int>(data.size())),
            20);
  // The id-3 key from the reference, and HMAC-SHA-1 of the library under it.
  ReferenceTools tools;
  const std::string key_hex =
      tools.python(kReference, {"20", "5", "3", to_hex(password), to_hex(salt)});
  // The first 40 hex digits are the 20-byte key; cutting there also drops the newline at the end
  // of the output.
  const Bytes mac_key = from_hex(key_hex.substr(0, 40));
  void* hmac = nullptr;
  ASSERT_EQ(Vrisk_hmacInit(&hmac, nullptr, Vrisk_HASH_SHA1, mac_key.data(), 20), 20);
  ASSERT_EQ(Vrisk_hmac(hmac, data.data(), static_cast<int>(data.size()), expected), 20);
  Vrisk_dispose(&hmac);
  EXPECT_EQ(Bytes(mac, mac + 20), Bytes(expected, expected + 20));

  // One byte more than the salt limit. The same buffer then serves as a password one byte over its
  // own limit, and both must be length errors.
  const Bytes big(Vrisk_P12_MAX_SALT + 1, 7);
  EXPECT_EQ(p12_pbe(key, 20, 1, 1, password.data(), 4, big.data(), static_cast<int>(big.size()),
                    nullptr, 0),
            Vrisk_ERR_BAD_LENGTH);
  EXPECT_EQ(
      p12_pbe(key, 20, 1, 1, big.data(), Vrisk_P12_MAX_PASSWORD + 1, salt.data(), 8, nullptr, 0),
      Vrisk_ERR_BAD_LENGTH);
  // A MAC always has the 20 bytes of SHA-1, so asking for 19 under id 3 is refused and not
  // answered with a shortened value.
  EXPECT_EQ(p12_pbe(mac, 19, 5, 3, password.data(), 4, salt.data(), 8, data.data(), 1),
            Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(p12_pbe(key, 20, Vrisk_P12_MAX_ITERATIONS + 1, 1, password.data(), 4, salt.data(), 8,
                    nullptr, 0),
            Vrisk_ERR_UNSUPPORTED);
}

}  // namespace
}  // namespace kelmo_test
