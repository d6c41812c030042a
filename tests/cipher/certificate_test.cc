// Certificates, CRLs and certification requests against the openssl
// command-line tool: files it made are parsed and verified here, and what
// this library signs is accepted by openssl verify and openssl req.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"
#include "cipher/pki_fixture.h"

namespace kelmo_test {
namespace {

// Fixture for tests that hold the library's answers against the openssl tool. Each test gets its
// own software context, while files_ refers to the one shared set of generated files, so a test
// changes copies of those bytes. Certificates come in through load, and expected values come from
// openssl_field.
class CertificateTest : public ::testing::Test {
 protected:
  const PkiFiles& files_ = PkiFiles::get();
  SoftwareContext context_;

  // The certificate of a DER file, parsed.
  void load(Handle& handle, const std::string& name) {
    // An ASSERT in a helper returns from the helper alone. After a failed load the calling test
    // carries on with an empty handle, so the first reported failure is the one to read.
    ASSERT_EQ(parse_certificate(handle, context_, files_.bytes(name)), 0) << name;
  }
  // A field as openssl prints it ("serial=..." etc.).
  std::string openssl_field(const std::string& pem, const std::string& option) {
    std::string out;
    // RFC2253 name output is the form the test compares with Vrisk_x500name_utf8. A failed run is
    // reported here but does not stop the test; the comparison with whatever text came back
    // follows.
    EXPECT_EQ(PkiFiles::openssl_status(
                  {"x509", "-in", files_.at(pem), "-noout", option, "-nameopt", "RFC2253"}, &out),
              0);
    // The cut is at the first equals sign because names contain more of them: "subject=CN=x" must
    // give "CN=x". Output without an equals sign is kept whole.
    const size_t equals = out.find('=');
    std::string value = equals == std::string::npos ? out : out.substr(equals + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
  }
  static std::string name_text(const unsigned char* name) {
    char text[256];
    Vrisk_x500name_utf8(name, text, sizeof(text));
    return text;
  }
};

TEST_F(CertificateTest, FieldsAgreeWithOpenssl) {
  for (const char* name :
       {"ca", "leaf-sha1", "leaf-sha256", "dsa-sha1", "dsa-sha256", "dsa-leaf"}) {
    SCOPED_TRACE(name);
    Handle cert;
    load(cert, std::string(name) + ".der");
    const std::string pem = std::string(name) + ".pem";
    EXPECT_EQ(name_text(Vrisk_cert_subjectName(cert)), openssl_field(pem, "-subject"));
    EXPECT_EQ(name_text(Vrisk_cert_issuerName(cert)), openssl_field(pem, "-issuer"));
    unsigned char* serial = nullptr;
    const int serial_length = Vrisk_cert_serialNumber(cert, &serial);
    // The library hands out the content bytes of the DER INTEGER, where a positive number with its
    // top bit set starts with a zero byte that openssl does not print. Leading "00" pairs are
    // dropped, but one byte always stays, so a serial of zero remains "00".
    std::string serial_hex = to_hex(serial, static_cast<size_t>(serial_length));
    while (serial_hex.size() > 2 && serial_hex.rfind("00", 0) == 0) serial_hex.erase(0, 2);
    std::string expected_serial = openssl_field(pem, "-serial");
    for (char& c : expected_serial) c = static_cast<char>(std::tolower(c));
    // to_hex works in whole bytes, so an odd number of digits is filled up: "abc" becomes "0abc".
    if (expected_serial.size() % 2) expected_serial = "0" + expected_serial;
    EXPECT_EQ(serial_hex, expected_serial);

    // SHA-1 fingerprint of the whole DER.
    unsigned char sha1[20];
    EXPECT_EQ(Vrisk_cert_fingerprint(cert, Vrisk_HASH_SHA1, sha1, sizeof(sha1)), 20);
    std::string fingerprint = openssl_field(pem, "-fingerprint");
    std::string expected;
    // openssl prints the fingerprint as upper-case pairs with colons, so "AB:CD" is brought to
    // "abcd" before comparing.
    for (char c : fingerprint)
      if (c != ':') expected += static_cast<char>(std::tolower(c));
    EXPECT_EQ(to_hex(sha1, 20), expected);
    // The buffer is also too short for a SHA-256 digest, yet the answer names the hash and not the
    // missing room. With SHA-1, a buffer one byte short gives -1.
    EXPECT_EQ(Vrisk_cert_fingerprint(cert, Vrisk_HASH_SHA256, sha1, 20), Vrisk_ERR_UNSUPPORTED);
    EXPECT_EQ(Vrisk_cert_fingerprint(cert, Vrisk_HASH_SHA1, sha1, 19), -1);

    // Validity as fourteen digits in UTC.
    const char* not_before = nullptr;
    const char* not_after = nullptr;
    ASSERT_EQ(Vrisk_cert_validity(cert, &not_before, &not_after), 0);
    std::string dates;
    PkiFiles::openssl_status(
        {"x509", "-in", files_.at(pem), "-noout", "-startdate", "-dateopt", "iso_8601"}, &dates);
    std::string digits;
    // The label and the ISO separators hold no digits, so keeping the digits alone turns
    // "notBefore=2026-12-01 00:00:00Z" into "20261201000000", the library's own form.
    for (char c : dates)
      if (c >= '0' && c <= '9') digits += c;
    EXPECT_EQ(std::string(not_before), digits);
    EXPECT_EQ(std::strlen(not_after), 14u);
    EXPECT_EQ(element_at(Vrisk_cert_encoding(cert)), files_.bytes(std::string(name) + ".der"));
  }
}

TEST_F(CertificateTest, SignaturesOfEveryAlgorithmVerify) {
  Handle ca, dsa1, dsa256;
  load(ca, "ca.der");
  load(dsa1, "dsa-sha1.der");
  load(dsa256, "dsa-sha256.der");
  for (const char* name : {"ca", "leaf-sha1", "leaf-sha256", "dsa-leaf"}) {
    Handle cert;
    load(cert, std::string(name) + ".der");
    // Vrisk_x509_verify takes raw DER and checks the signature with the key of its first argument.
    // Vrisk_cert_isSignerOf takes two parsed certificates, compares the names as well, and records
    // the signer on success.
    EXPECT_EQ(Vrisk_x509_verify(ca, Vrisk_cert_encoding(cert)), 1) << name;
    EXPECT_EQ(Vrisk_cert_isSignerOf(ca, cert), 1) << name;
    // The recorded signer is the very object that was passed in, not a copy, so the pointers must
    // be equal.
    EXPECT_EQ(Vrisk_cert_signer(cert), ca.object);
  }
  // DSA with SHA-1 and with SHA-256, self-signed.
  EXPECT_EQ(Vrisk_x509_verify(dsa1, Vrisk_cert_encoding(dsa1)), 1);
  EXPECT_EQ(Vrisk_x509_verify(dsa256, Vrisk_cert_encoding(dsa256)), 1);
  // Wrong key: a verification, not an error.
  EXPECT_EQ(Vrisk_x509_verify(dsa1, Vrisk_cert_encoding(dsa256)), 1);  // same key, both names
  Handle leaf;
  load(leaf, "leaf-sha1.der");
  // The wrong direction is a plain 0. Negative codes are kept for calls that could not be carried
  // out, such as the one below that passes a context where a certificate belongs.
  EXPECT_EQ(Vrisk_cert_isSignerOf(leaf, ca), 0);
  EXPECT_EQ(Vrisk_cert_isSignerOf(dsa1, leaf), 0);  // names differ
  EXPECT_EQ(Vrisk_cert_isSignerOf(context_, leaf), Vrisk_ERR_WRONG_TYPE);
}

TEST_F(CertificateTest, SelfSignedSignerHoldsNoReferenceToItself) {
  Handle ca;
  load(ca, "ca.der");
  EXPECT_EQ(Vrisk_cert_isSignerOf(ca, ca), 1);
  EXPECT_EQ(Vrisk_cert_signer(ca), ca.object);
  // The one reference is the handle's own. If the certificate also counted itself as its signer,
  // this would read 2, and the object would outlive the release of its handle.
  EXPECT_EQ(vrisk::header_of(ca)->references, 1);
  EXPECT_EQ(Vrisk_cert_isSignerOf(ca, ca), 1);  // known signer: at once
}

TEST_F(CertificateTest, TamperedCopiesFail) {
  Handle ca;
  load(ca, "ca.der");
  const Bytes original = files_.bytes("leaf-sha256.der");
  // One byte of the subject inside the signed part, then one of the signature.
  Bytes tampered = original;
  Handle leaf;
  ASSERT_EQ(parse_certificate(leaf, context_, original), 0);
  // Both pointers lie in the parsed object's encoding, so their difference is an offset that holds
  // for the separate copy of the same bytes too. The added 12 moves from the start of the subject
  // into its contents.
  const size_t subject_at =
      static_cast<size_t>(Vrisk_cert_subjectName(leaf) - Vrisk_cert_encoding(leaf)) + 12;
  tampered[subject_at] ^= 0x01;
  EXPECT_EQ(Vrisk_x509_verify(ca, tampered.data()), 0);
  Handle changed;
  // Parsing does not check the signature, so the changed certificate still parses. The forgery
  // shows up when the signer is asked.
  ASSERT_EQ(parse_certificate(changed, context_, tampered), 0);
  EXPECT_EQ(Vrisk_cert_isSignerOf(ca, changed), 0);
  tampered = original;
  // The signature is the last field of a certificate, so the third byte from the end belongs to
  // it. The copy was restored first, which leaves this as the single change.
  tampered[tampered.size() - 3] ^= 0x40;
  EXPECT_EQ(Vrisk_x509_verify(ca, tampered.data()), 0);
}

TEST_F(CertificateTest, SignatureAlgorithmsMustAgreeAndBeKnown) {
  // The outer algorithm of a SHA-256 certificate changed to SHA-1: refused
  // at parse, and with the inner one changed as well the signature fails.
  Bytes der = files_.bytes("leaf-sha256.der");
  // These are the nine content bytes of the object identifier for SHA-256 with RSA. Index 8 is its
  // last arc, and putting 0x05 there makes it SHA-1 with RSA without changing any length.
  const Bytes sha256 = from_hex("2a864886f70d01010b");
  // The identifier occurs twice, inside the signed part and again after it. Searching from the end
  // finds the outer one; the later search from the front finds the inner one.
  auto last = std::find_end(der.begin(), der.end(), sha256.begin(), sha256.end());
  ASSERT_NE(last, der.end());
  *(last + 8) = 0x05;
  Handle cert;
  EXPECT_EQ(parse_certificate(cert, context_, der), Vrisk_ERR_SIGNATURE_ALGORITHM);
  EXPECT_EQ(cert.object, nullptr);
  auto first = std::search(der.begin(), der.end(), sha256.begin(), sha256.end());
  *(first + 8) = 0x05;
  Handle ca, swapped;
  load(ca, "ca.der");
  ASSERT_EQ(parse_certificate(swapped, context_, der), 0);
  // Both identifiers now say SHA-1, so the certificate is consistent, but the signed bytes and the
  // hash no longer match the signature. That is a failed verification, not an error.
  EXPECT_EQ(Vrisk_x509_verify(ca, der.data()), 0);
  // Unknown algorithm, and MD2 which no digest implements.
  *(last + 8) = 0x0E;
  // The iterator is still valid because der only had single bytes overwritten. The inner
  // identifier stays at 0x05 from here on, so the two different errors follow from the outer one.
  EXPECT_EQ(Vrisk_x509_verify(ca, der.data()), Vrisk_ERR_ALGORITHM);
  *(last + 8) = 0x02;
  EXPECT_EQ(Vrisk_x509_verify(ca, der.data()), Vrisk_ERR_UNSUPPORTED);
}

TEST_F(CertificateTest, ExtensionsAsOpensslWroteThem) {
  Handle ca, leaf, plain;
  load(ca, "ca.der");
  load(leaf, "leaf-sha256.der");
  load(plain, "leaf-sha1.der");
  // The start values differ from the expected results, path in particular starting at 0, so the
  // checks prove that the call wrote them. A path of -1 means that the certificate sets no limit.
  int critical = -1, ca_flag = -1, path = 0, bits = -1;
  EXPECT_EQ(Vrisk_cert_extnBasicConstraints(ca, &critical, &ca_flag, &path), 1);
  EXPECT_EQ(critical, 0xFF);
  EXPECT_EQ(ca_flag, 0xFF);
  EXPECT_EQ(path, -1);
  // The first bit of the BIT STRING is 0x80, so 0x86 is 0x80 for signing, 0x04 for signing
  // certificates and 0x02 for signing CRLs.
  EXPECT_EQ(Vrisk_cert_extnKeyUsage(ca, &critical, &bits), 0x86);  // sign, certSign, cRLSign
  EXPECT_EQ(critical, 0xFF);
  // 0xA0 is 0x80 for digital signature plus 0x20 for key encipherment. The critical flag goes back
  // to 0 here, which shows that each query sets it anew.
  EXPECT_EQ(Vrisk_cert_extnKeyUsage(leaf, &critical, &bits), 0xA0);
  EXPECT_EQ(critical, 0);
  EXPECT_EQ(Vrisk_cert_extnBasicConstraints(leaf, &critical, &ca_flag, &path), 0);

  // The leaf's authority key identifier is the CA's subject key identifier.
  unsigned char ski[64], aki[64];
  const int ski_length = Vrisk_cert_extnSubjectKeyIdentifier(ca, &critical, ski, sizeof(ski));
  EXPECT_EQ(ski_length, 20);
  // Without a buffer the query just reports the length, which lets a caller size one. A buffer
  // that is one byte short gives -1, as checked for the authority key identifier below.
  EXPECT_EQ(Vrisk_cert_extnSubjectKeyIdentifier(ca, &critical, nullptr), 20);
  EXPECT_EQ(Vrisk_cert_extnAuthKeyIdentifier(leaf, &critical, aki, sizeof(aki)), 20);
  EXPECT_EQ(Bytes(ski, ski + 20), Bytes(aki, aki + 20));
  EXPECT_EQ(Vrisk_cert_extnAuthKeyIdentifier(leaf, &critical, aki, 19), -1);
  EXPECT_EQ(Vrisk_cert_extnAuthKeyIdentifier(plain, &critical, aki, sizeof(aki)), 20);
}

// Certificates written and signed here, with chosen extensions.
class WrittenCertificateTest : public CertificateTest {
 protected:
  // Everything a written certificate needs: the CA certificate, private keys from PKCS #8 files,
  // and a spec. The issuer is copied from the CA's subject because Vrisk_cert_isSignerOf compares
  // names. The spec has no extensions, and each test works on its own copy before changing it.
  void SetUp() override {
    load(ca_, "ca.der");
    ASSERT_EQ(import_der(ca_key_, context_, 2, files_.bytes("ca.p8")), 0);
    ASSERT_EQ(import_der(leaf_key_, context_, 2, files_.bytes("leaf.p8")), 0);
    ASSERT_EQ(import_der(dsa_key_, context_, 2, files_.bytes("dsa.p8")), 0);
    spec_.issuer = element_at(Vrisk_cert_subjectName(ca_));
    // A name with a single part, built from the outside in: SEQUENCE, SET, SEQUENCE, then the
    // common name identifier and a UTF8String.
    spec_.subject = tlv(
        0x30,
        tlv(0x31, tlv(0x30, concat({from_hex("0603550403"), tlv(0x0C, from_string("written"))}))));
    spec_.publicKeyInfo = export_der(leaf_key_, 3);
  }
  // The certificate of the spec signed by the CA key, as parsed.
  int written(Handle& cert, const TbsSpec& spec, Bytes* der = nullptr) {
    // Mode 0x24 signs with SHA-256 and RSA. The algorithm named in the spec has to agree with it,
    // or the parse answers Vrisk_ERR_SIGNATURE_ALGORITHM. The parse result is returned unchecked
    // so that callers can expect errors.
    const Bytes signed_der = x509_sign(ca_key_, 0x24, tbs_certificate(spec));
    if (der != nullptr) *der = signed_der;
    return parse_certificate(cert, context_, signed_der);
  }
  Handle ca_, ca_key_, leaf_key_, dsa_key_;
  TbsSpec spec_;
};

TEST_F(WrittenCertificateTest, ExtensionEdgeCases) {
  struct Case {
    const char* what;
    Bytes extension;
    // basic is the return value of the basic constraints query, and ca_flag and path count only
    // when it is 1. usage is both the return value and the bits of the key usage query.
    int basic, ca_flag, path, usage;  // expected results
  };
  // Each case holds one extension, so the query for the other one must answer 0. In "usage 180"
  // the second byte continues the bit numbering: 0x80 from the first byte plus 0x100 for the ninth
  // bit gives 0x180. A negative path is refused, which keeps -1 free to mean that none is given.
  const Case cases[] = {
      {"usage A0", extension("551d0f", true, from_hex("030205a0")), 0, 0, 0, 0xA0},
      {"usage 180", extension("551d0f", false, from_hex("0303078080")), 0, 0, 0, 0x180},
      {"usage no bits", extension("551d0f", false, from_hex("030100")), 0, 0, 0, 0},
      {"ca no path", extension("551d13", true, from_hex("30030101ff")), 1, 0xFF, -1, 0},
      {"ca path 3", extension("551d13", true, from_hex("30060101ff020103")), 1, 0xFF, 3, 0},
      {"no cA field", extension("551d13", false, from_hex("3000")), Vrisk_ERR_TEMPLATE_MISMATCH, 0,
       0, 0},
      {"negative path", extension("551d13", false, from_hex("30060101ff0201ff")),
       Vrisk_ERR_TEMPLATE_MISMATCH, 0, 0, 0},
      {"path of 5 bytes", extension("551d13", false, from_hex("30090101ff02040100000000")),
       Vrisk_ERR_TEMPLATE_MISMATCH, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TbsSpec spec = spec_;
    spec.extensions = {c.extension};
    Handle cert;
    // Even the cases with malformed basic constraints parse. The value of the extension is decoded
    // when it is queried, so that is where their errors appear.
    ASSERT_EQ(written(cert, spec), 0);
    int critical = -1, ca_flag = 0, path = 0, bits = -1;
    EXPECT_EQ(Vrisk_cert_extnBasicConstraints(cert, &critical, &ca_flag, &path), c.basic);
    if (c.basic == 1) {
      EXPECT_EQ(ca_flag, c.ca_flag);
      EXPECT_EQ(path, c.path);
    }
    EXPECT_EQ(Vrisk_cert_extnKeyUsage(cert, &critical, &bits), c.usage);
    // bits starts at -1, so this also shows that it is set to 0 when the certificate has no key
    // usage.
    EXPECT_EQ(bits, c.usage);
  }
  // Without extensions every query answers 0.
  Handle none;
  ASSERT_EQ(written(none, spec_), 0);
  // critical starts at -1 and is compared with 0 after the queries, so an absent extension has to
  // report itself as not critical.
  int critical = -1, flag = 0, path = 0, bits = 0;
  EXPECT_EQ(Vrisk_cert_extnBasicConstraints(none, &critical, &flag, &path), 0);
  EXPECT_EQ(Vrisk_cert_extnKeyUsage(none, &critical, &bits), 0);
  EXPECT_EQ(Vrisk_cert_extnSubjectKeyIdentifier(none, &critical, nullptr), 0);
  EXPECT_EQ(Vrisk_cert_extnAuthKeyIdentifier(none, &critical, nullptr), 0);
  EXPECT_EQ(critical, 0);
}

TEST_F(WrittenCertificateTest, DuplicateAndUnknownCriticalExtensionsAreRefused) {
  const Bytes usage = extension("551d0f", false, from_hex("030205a0"));
  struct Case {
    const char* what;
    std::vector<Bytes> extensions;
    int result;
  };
  // The duplicates stand apart with another extension between them, so comparing neighbours would
  // not find them. The two unknown cases differ in the critical flag alone, which decides between
  // refusal and acceptance.
  const Case cases[] = {
      {"duplicate",
       {usage, extension("551d0e", false, from_hex("0401aa")), usage},
       Vrisk_ERR_BAD_ARGUMENT},
      {"unknown critical", {extension("2a0304", true, from_hex("0500"))}, Vrisk_ERR_UNSUPPORTED},
      {"unknown, not critical", {extension("2a0304", false, from_hex("0500"))}, 0},
      {"critical field of two bytes",
       {tlv(0x30, concat({tlv(0x06, from_hex("551d0f")), from_hex("0102ffff"),
                          tlv(0x04, from_hex("030205a0"))}))},
       Vrisk_ERR_TEMPLATE_MISMATCH},
      {"extension without value",
       {tlv(0x30, tlv(0x06, from_hex("551d0f")))},
       Vrisk_ERR_TEMPLATE_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TbsSpec spec = spec_;
    spec.extensions = c.extensions;
    Handle cert;
    EXPECT_EQ(written(cert, spec), c.result);
    // The handle holds an object exactly when the parse succeeded.
    EXPECT_EQ(cert.object == nullptr, c.result != 0);
  }
}

TEST_F(WrittenCertificateTest, FailedParseLeavesTheHandleEmpty) {
  // A time that does not parse, into a handle that held a certificate.
  Handle cert;
  ASSERT_EQ(written(cert, spec_), 0);
  TbsSpec spec = spec_;
  // Month 13 makes the time invalid while its length and form stay right. The handle still owns
  // the earlier certificate, and the failed parse must clear it rather than leave the old one in
  // place.
  spec.notAfter = "361301000000Z";
  EXPECT_EQ(written(cert, spec), Vrisk_ERR_BAD_LENGTH);
  EXPECT_EQ(cert.object, nullptr);
  Handle crl;
  EXPECT_EQ(Vrisk_crl(crl.address(), context_, files_.bytes("ca.der").data()),
            Vrisk_ERR_TEMPLATE_MISMATCH);
  EXPECT_EQ(crl.object, nullptr);
  // A key object is passed where the context belongs.
  EXPECT_EQ(Vrisk_cert(cert.address(), ca_key_, files_.bytes("ca.der").data()),
            Vrisk_ERR_UNSUPPORTED);  // not a software context
}

TEST_F(WrittenCertificateTest, AcceptedByOpensslVerifyAndTamperedCopyRefused) {
  Scratch scratch;
  const std::string ca_pem = files_.at("ca.pem");
  struct Case {
    const char* what;
    int mode;
    Bytes algorithm;
  };
  // The mode chooses the signature and the outer algorithm, while the spec supplies the inner one,
  // so the two must be changed together.
  const Case cases[] = {{"sha256", 0x24, sha256_with_rsa()}, {"sha1", 0x23, sha1_with_rsa()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TbsSpec spec = spec_;
    spec.algorithm = c.algorithm;
    spec.extensions = {extension("551d0f", true, from_hex("030205a0"))};
    const Bytes der = x509_sign(ca_key_, c.mode, tbs_certificate(spec));
    Handle cert;
    ASSERT_EQ(parse_certificate(cert, context_, der), 0);
    EXPECT_EQ(Vrisk_cert_isSignerOf(ca_, cert), 1);
    const std::string path = scratch.write(std::string(c.what) + ".der", der);
    std::string err;
    // Level 0 admits the SHA-1 signature, and leaving out the time check keeps the result
    // independent of the day on which the test runs.
    EXPECT_EQ(PkiFiles::openssl_status(
                  {"verify", "-auth_level", "0", "-CAfile", ca_pem, "-no_check_time", path}, &err),
              0)
        << err;
    Bytes tampered = der;
    // Wherever the middle byte falls, openssl must refuse the file, either because it no longer
    // parses or because the signature fails. So the test asks for a nonzero status, not a certain
    // one.
    tampered[tampered.size() / 2] ^= 0x01;
    const std::string bad = scratch.write(std::string(c.what) + "-bad.der", tampered);
    EXPECT_NE(PkiFiles::openssl_status(
                  {"verify", "-auth_level", "0", "-CAfile", ca_pem, "-no_check_time", bad}),
              0);
  }
}

TEST_F(WrittenCertificateTest, DsaSignedCertificateVerifiesBothWays) {
  Handle dsa_ca;
  load(dsa_ca, "dsa-sha1.der");
  TbsSpec spec = spec_;
  spec.algorithm = dsa_with_sha1();
  // The spec names the RSA CA as issuer. Without this change the signature would verify, but
  // Vrisk_cert_isSignerOf would answer 0 because the names differ.
  spec.issuer = element_at(Vrisk_cert_subjectName(dsa_ca));
  const Bytes der = x509_sign(dsa_key_, Vrisk_HASH_SHA1, tbs_certificate(spec));
  Handle cert;
  ASSERT_EQ(parse_certificate(cert, context_, der), 0);
  EXPECT_EQ(Vrisk_cert_isSignerOf(dsa_ca, cert), 1);
  Scratch scratch;
  std::string err;
  EXPECT_EQ(PkiFiles::openssl_status(
                {"verify", "-auth_level", "0", "-partial_chain", "-CAfile",
                 files_.at("dsa-sha1.pem"), "-no_check_time", scratch.write("dsa.der", der)},
                &err),
            0)
      << err;
}

TEST_F(WrittenCertificateTest, SigningChecksKeyAndMode) {
  const Bytes tbs = tbs_certificate(spec_);
  // 0x26 without its 0x20 bit is 0x06. The RSA modes that work here, 0x23 and 0x24, carry that
  // bit, and a bare hash is refused for an RSA key.
  EXPECT_EQ(Vrisk_x509_sign(ca_key_, 0x26 & ~0x20, nullptr, tbs.data(), nullptr, 0),
            Vrisk_ERR_UNSUPPORTED);
  // This has to come before Vrisk_cert_matchingKey below: the CA certificate has no private key
  // yet and so cannot sign.
  EXPECT_EQ(Vrisk_x509_sign(ca_, 0x23, nullptr, tbs.data(), nullptr, 0), Vrisk_ERR_WRONG_TYPE);
  Handle pub;
  ASSERT_EQ(import_der(pub, context_, 3, export_der(ca_key_, 3)), 0);
  EXPECT_EQ(Vrisk_x509_sign(pub, 0x23, nullptr, tbs.data(), nullptr, 0), Vrisk_ERR_WRONG_TYPE);
  // Too small a buffer: minus the room still needed, nothing signed.
  const int start = Vrisk_x509_sign(ca_key_, 0x23, nullptr, tbs.data(), nullptr, 0);
  // The first call returned minus the full size. If that was -500, this buffer has 495 bytes and
  // the next call must answer -5.
  Bytes small(static_cast<size_t>(-start - 5));
  EXPECT_EQ(Vrisk_x509_sign(ca_key_, 0x23, nullptr, tbs.data(), small.data(),
                            static_cast<int>(small.size())),
            -5);
  // A certificate holding a private key signs with it.
  ASSERT_EQ(Vrisk_cert_matchingKey(ca_, ca_key_), 1);
  // A successful match attached the key object itself. The failed match with the other key must
  // not replace it, since the CA certificate signs right afterwards.
  EXPECT_EQ(Vrisk_cert_subjectPrivateKey(ca_), ca_key_.object);
  EXPECT_EQ(Vrisk_cert_matchingKey(ca_, leaf_key_), 0);
  // The spec names SHA-256 and this mode signs with SHA-1, so a parse would refuse the result.
  // Vrisk_x509_verify goes by the outer algorithm and accepts it.
  const Bytes der = x509_sign(ca_, 0x23, tbs);
  EXPECT_EQ(Vrisk_x509_verify(ca_, der.data()), 1);
}

TEST_F(WrittenCertificateTest, DsaSignatureIntegerLengths) {
  Handle dsa_ca;
  load(dsa_ca, "dsa-sha1.der");
  TbsSpec spec = spec_;
  spec.algorithm = dsa_with_sha1();
  const Bytes tbs = tbs_certificate(spec);
  const Bytes der = x509_sign(dsa_key_, Vrisk_HASH_SHA1, tbs);
  ASSERT_EQ(Vrisk_x509_verify(dsa_ca, der.data()), 1);
  // Rebuild the signature with r and s padded: 21 bytes with a leading zero
  // verify, 22 bytes do not.
  Vrisk_asn1elem_t slots[3] = {};
  Bytes copy = der;
  // Slots 1 and 2 receive r and s. They point into copy, which therefore has to live as long as
  // padded is used.
  ASSERT_GE(Vrisk_asn1_scan("30(30:30:03(00 30(02[1]02[2])))", copy.data(), -1, slots), 0);
  // Strips the leading zeros of each integer and fills it up to exactly width bytes: a 20-byte
  // value gets one zero at 21 and two at 22. The width must not be less than the stripped length,
  // because the difference is unsigned.
  auto padded = [&](int width) {
    auto integer = [&](const Vrisk_asn1elem_t& slot) {
      Bytes value(slot.value, slot.value + slot.len);
      while (!value.empty() && value[0] == 0) value.erase(value.begin());
      Bytes out(static_cast<size_t>(width) - value.size(), 0);
      out.insert(out.end(), value.begin(), value.end());
      return tlv(0x02, out);
    };
    // The leading zero byte is the BIT STRING's count of unused bits.
    const Bytes bits =
        tlv(0x03, concat({{0}, tlv(0x30, concat({integer(slots[1]), integer(slots[2])}))}));
    // The signed part is reused unchanged, so the hash is the same and the verdict depends on the
    // encoding of the integers alone.
    return tlv(0x30, concat({tbs, dsa_with_sha1(), bits}));
  };
  EXPECT_EQ(Vrisk_x509_verify(dsa_ca, padded(21).data()), 1);
  EXPECT_EQ(Vrisk_x509_verify(dsa_ca, padded(22).data()), 0);
}

TEST_F(CertificateTest, CrlsFromOpensslCa) {
  Handle ca;
  load(ca, "ca.der");
  Handle revoked;
  load(revoked, "leaf-sha256.der");
  for (const char* name : {"crl-sha256.der", "crl-sha1.der"}) {
    SCOPED_TRACE(name);
    const Bytes der = files_.bytes(name);
    Handle crl;
    ASSERT_EQ(Vrisk_crl(crl.address(), context_, der.data()), 0);
    EXPECT_EQ(element_at(Vrisk_crl_issuerName(crl)), element_at(Vrisk_cert_subjectName(ca)));
    EXPECT_EQ(Vrisk_x509_verify(ca, der.data()), 1);
    auto* body = static_cast<vrisk::CrlBody*>(crl.object);
    EXPECT_EQ(std::strlen(body->thisUpdate), 14u);
    EXPECT_EQ(std::strlen(body->nextUpdate), 14u);
    // Both times are fourteen digits from year to second, so comparing them as text compares them
    // in time.
    EXPECT_GT(std::string(body->nextUpdate), std::string(body->thisUpdate));
    // The revoked leaf's serial is in the list.
    unsigned char* serial = nullptr;
    const int serial_length = Vrisk_cert_serialNumber(revoked, &serial);
    const Bytes list(body->revokedCertificates.data,
                     body->revokedCertificates.data + body->revokedCertificates.len);
    // The serial is searched for as a complete INTEGER, with tag and length, so that a stretch of
    // some longer value cannot match by chance. The single length byte is enough for serials below
    // 128 bytes.
    const Bytes wanted = concat(
        {{0x02, static_cast<unsigned char>(serial_length)}, Bytes(serial, serial + serial_length)});
    EXPECT_NE(std::search(list.begin(), list.end(), wanted.begin(), wanted.end()), list.end());
    Bytes tampered = der;
    // The offset comes from the parsed body and is applied to the copy. It lands in the issuer
    // name, inside the signed part.
    tampered[body->issuer.data - body->encoding.data + 10] ^= 1;
    EXPECT_EQ(Vrisk_x509_verify(ca, tampered.data()), 0);
  }
}

TEST_F(WrittenCertificateTest, CrlEdgeCases) {
  const Bytes issuer = element_at(Vrisk_cert_subjectName(ca_));
  const Bytes this_update = tlv(0x17, from_string("261201000000Z"));
  const Bytes next_update = tlv(0x17, from_string("270101000000Z"));
  const Bytes revoked =
      tlv(0x30, tlv(0x30, concat({from_hex("020105"), tlv(0x17, from_string("261130000000Z"))})));
  // Signs the given fields as a CRL. With an outer algorithm given, the signature is lifted out
  // and put together again with that algorithm, because the signing call would write the matching
  // one itself.
  auto crl_of = [&](const Bytes& fields, const Bytes& outerAlgorithm) {
    const Bytes tbs = tlv(0x30, fields);
    const Bytes signed_der = x509_sign(ca_key_, 0x24, tbs);
    if (outerAlgorithm.empty()) return signed_der;
    Vrisk_asn1elem_t slots[2] = {};
    Bytes copy = signed_der;
    Vrisk_asn1_scan("30(30[0+]30:03[1+])", copy.data(), -1, slots);
    return tlv(0x30,
               concat({tbs, outerAlgorithm, Bytes(slots[1].value, slots[1].value + slots[1].len)}));
  };
  struct Case {
    const char* what;
    Bytes fields;
    Bytes outer;
    int result;
  };
  // Versions count from zero in the encoding, so the value 1 is version 2, and the value 2 in the
  // version 3 case is refused.
  const Bytes v2 = from_hex("020101");
  // The parser takes a list of revoked certificates only after a nextUpdate. The same list is
  // accepted with both times and refused when nextUpdate is left out.
  const Case cases[] = {
      {"ends at thisUpdate", concat({v2, sha256_with_rsa(), issuer, this_update}), {}, 0},
      {"both times and a list",
       concat({v2, sha256_with_rsa(), issuer, this_update, next_update, revoked}),
       {},
       0},
      {"no nextUpdate, a list",
       concat({v2, sha256_with_rsa(), issuer, this_update, revoked}),
       {},
       Vrisk_ERR_TEMPLATE_MISMATCH},
      {"version 3",
       concat({from_hex("020102"), sha256_with_rsa(), issuer, this_update}),
       {},
       Vrisk_ERR_VERSION},
      {"algorithms differ", concat({v2, sha256_with_rsa(), issuer, this_update}), sha1_with_rsa(),
       Vrisk_ERR_SIGNATURE_ALGORITHM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes der = crl_of(c.fields, c.outer);
    Handle crl;
    EXPECT_EQ(Vrisk_crl(crl.address(), context_, der.data()), c.result);
    if (c.result != 0) {
      EXPECT_EQ(crl.object, nullptr);
      continue;
    }
    auto* body = static_cast<vrisk::CrlBody*>(crl.object);
    EXPECT_STREQ(body->thisUpdate, "20261201000000");
    if (std::string(c.what) == "ends at thisUpdate") {
      // All 15 bytes are compared, the fourteen digits and the terminator, so leftovers behind an
      // empty string would be noticed.
      EXPECT_EQ(Bytes(body->nextUpdate, body->nextUpdate + 15), Bytes(15, 0));
    } else {
      EXPECT_STREQ(body->nextUpdate, "20270101000000");
    }
    EXPECT_EQ(Vrisk_x509_verify(ca_, der.data()), 1);
  }
}

TEST_F(WrittenCertificateTest, RequestsBothWays) {
  // openssl's requests, with and without attributes, verified here.
  for (const char* name : {"leaf.csr.der", "leaf-attr.csr.der", "dsa-leaf.csr.der"}) {
    SCOPED_TRACE(name);
    const Bytes der = files_.bytes(name);
    Handle key;
    // On success these point into the request itself, as the subtraction below relies on, so der
    // must outlive them.
    unsigned char* subject = nullptr;
    unsigned char* attributes = nullptr;
    EXPECT_EQ(Vrisk_p10_decodeAndVerify(key.address(), context_, &subject, &attributes, der.data()),
              1);
    ASSERT_NE(key.object, nullptr);
    EXPECT_NE(name_text(subject).find("CN="), std::string::npos);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes[0], 0xA0);
    // A request without attributes still yields a pointer, to the empty element A0 00. Its second
    // byte is the length, and it is nonzero just for the request made with attributes.
    EXPECT_EQ(attributes[1] == 0, std::string(name) != "leaf-attr.csr.der");
    Bytes tampered = der;
    tampered[static_cast<size_t>(subject - der.data()) + 12] ^= 1;
    Handle other;
    EXPECT_EQ(
        Vrisk_p10_decodeAndVerify(other.address(), context_, nullptr, nullptr, tampered.data()), 0);
    EXPECT_EQ(other.object, nullptr);
  }

  // Requests written here, accepted by openssl req -verify.
  Scratch scratch;
  const Bytes attributes = tlv(0xA0, tlv(0x30, concat({from_hex("06092a864886f70d010907"),
                                                       tlv(0x31, tlv(0x0C, from_string("pw")))})));
  struct Case {
    const char* what;
    void* key;
    int mode;
    const Bytes* attributes;
  };
  const Case cases[] = {{"rsa", leaf_key_, 0x24, nullptr},
                        {"rsa-attributes", leaf_key_, 0x23, &attributes},
                        {"dsa", dsa_key_, Vrisk_HASH_SHA1, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With no buffer the call returns minus the room needed, which sizes the buffer for the second
    // call.
    const int start =
        Vrisk_p10_encodeAndSign(c.key, c.mode, nullptr, spec_.subject.data(),
                                c.attributes ? c.attributes->data() : nullptr, nullptr, 0);
    ASSERT_LT(start, 0);
    Bytes out(static_cast<size_t>(-start));
    // The request is written against the end of the buffer and the result is the offset where it
    // starts. With 300 bytes and a result of 2, the request is the last 298. This matters for DSA,
    // whose signature encoding varies in length.
    const int at = Vrisk_p10_encodeAndSign(c.key, c.mode, nullptr, spec_.subject.data(),
                                           c.attributes ? c.attributes->data() : nullptr,
                                           out.data(), static_cast<int>(out.size()));
    ASSERT_GE(at, 0);
    const Bytes request(out.begin() + at, out.end());
    std::string err;
    EXPECT_EQ(PkiFiles::openssl_status({"req", "-verify", "-noout", "-inform", "DER", "-in",
                                        scratch.write(std::string(c.what) + ".csr", request)},
                                       &err),
              0)
        << err;
    Handle key;
    unsigned char* read_attributes = nullptr;
    EXPECT_EQ(Vrisk_p10_decodeAndVerify(key.address(), context_, nullptr, &read_attributes,
                                        request.data()),
              1);
    // Ties the decoded public key to the private key that signed, which a valid signature alone
    // would not show for the caller's key object.
    EXPECT_EQ(Vrisk_isKeyPair(key, c.key), 1);
    // A null attributes argument is encoded as the empty element A0 00, not left out.
    EXPECT_EQ(element_at(read_attributes), c.attributes ? *c.attributes : from_hex("a000"));
  }
}

}  // namespace
}  // namespace kelmo_test
