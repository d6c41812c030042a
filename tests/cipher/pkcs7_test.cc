// PKCS#7 messages against openssl smime: its signed messages (RSA and DSA
// signers, with and without attributes) verify here, and what this library
// signs verifies with openssl smime -verify; tampered copies fail.
#include <gtest/gtest.h>

#include <algorithm>

#include "cipher/pki_bodies.h"
#include "cipher/pki_fixture.h"

namespace kelmo_test {
namespace {

// Checks PKCS#7 signed messages in both directions against openssl, along with extraction, content
// types, buffer sizes and malformed input. The base fixture holds the library context, the shared
// openssl-made files and a scratch folder; the signing fixture adds an empty token, certificates
// and separately loaded keys. A message from sign() or from the files goes to verify(), which can
// hand back a parsed token, and status_of() reads from that token why a signer passed or failed.
// The same message goes through a scratch file to openssl_verify(). Hand-made structures are
// nested from the inside out with tlv() and concat().
class Pkcs7Test : public ::testing::Test {
 protected:
  // A fatal assertion in a helper leaves only the helper, so the calling test runs on with an
  // unloaded handle after a failure here; the streamed name tells which file it was.
  void load(Handle& handle, const std::string& name) {
    ASSERT_EQ(parse_certificate(handle, context_, files_.bytes(name)), 0) << name;
  }
  void key(Handle& handle, const std::string& name) {
    ASSERT_EQ(import_der(handle, context_, 2, files_.bytes(name)), 0) << name;
  }
  // The result is the library's verdict on the whole message. A caller that needs to know which
  // signer failed, and why, passes a handle for the parsed token, which is filled even when the
  // verdict is 0.
  int verify(const Bytes& message, void* extra = nullptr, Handle* parsed = nullptr) {
    return Vrisk_p7_verify(context_, message.data(), static_cast<int>(message.size()), extra,
                           parsed != nullptr ? parsed->address() : nullptr);
  }
  // The message a token signs over the content, measured first.
  Bytes sign(void* token, const Bytes& content, int options) {
    // A null buffer of size 0 only measures. Both calls must get the same content and options, or
    // the measured size would belong to another message.
    const int size =
        Vrisk_p7_sign(token, content.data(), static_cast<int>(content.size()), nullptr, 0, options);
    EXPECT_GT(size, 0);
    // A negative error code cast to size_t would ask for an enormous buffer, so a failed
    // measurement becomes an empty one.
    Bytes out(static_cast<size_t>(size > 0 ? size : 0));
    const int written = Vrisk_p7_sign(token, content.data(), static_cast<int>(content.size()),
                                      out.data(), size, options);
    EXPECT_GT(written, 0);
    // Keeps as many bytes as the call reports written. The DER pair of a DSA signature varies in
    // length from one signing to the next, so the measured size need not be met exactly.
    out.resize(static_cast<size_t>(written > 0 ? written : 0));
    return out;
  }
  // openssl smime -verify of a DER message against the CA; its status.
  int openssl_verify(const Bytes& message, const std::string& ca, std::string* content) {
    // The counter gives each message of a test its own file, message-0, message-1 and so on, while
    // verified.txt is shared by all calls.
    const std::string in = scratch_.write("message-" + std::to_string(files_written_++), message);
    const std::string out = scratch_.at("verified.txt");
    std::string err;
    // The fixture files are kept between runs while their certificates live only for days, hence
    // -no_check_time. Level 0 admits the SHA-1 signatures and the 1024-bit DSA key, which higher
    // levels refuse.
    const int status = PkiFiles::openssl_status(
        {"smime", "-verify", "-binary", "-inform", "DER", "-in", in, "-CAfile", files_.at(ca),
         "-no_check_time", "-auth_level", "0", "-out", out},
        &err);
    if (content != nullptr) {
      // The output file is read whatever the status, so the content means something only when the
      // status is 0.
      const Bytes bytes = file_bytes_at(out);
      *content = std::string(bytes.begin(), bytes.end());
    }
    return status;
  }
  // A file that cannot be opened gives empty bytes without a test failure, unlike PkiFiles::bytes,
  // which expects content.
  static Bytes file_bytes_at(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The index must be below 4. The array starts zeroed, so an index past the message's last signer
  // passes null on. A status of 1 is a good signature, 0 a wrong one, and other values are error
  // codes.
  static int status_of(void* token, int index) {
    void* signers[4] = {};
    Vrisk_token_signerInfos(token, signers, 4);
    return Vrisk_signerInfo_status(signers[index]);
  }

  const PkiFiles& files_ = PkiFiles::get();
  SoftwareContext context_;
  Scratch scratch_;
  int files_written_ = 0;
};

TEST_F(Pkcs7Test, OpensslMessagesVerify) {
  const Bytes text = files_.bytes("message.txt");
  // Without attributes the signature covers the content's digest directly; in the other two it
  // covers the attributes, which carry that digest. The loop takes both paths.
  for (const char* name : {"signed-rsa.p7", "signed-noattr.p7", "signed-dsa.p7"}) {
    SCOPED_TRACE(name);
    const Bytes message = files_.bytes(name);
    EXPECT_EQ(Vrisk_p7_contentType(message.data(), static_cast<int>(message.size())), 2);
    Handle token;
    EXPECT_EQ(verify(message, nullptr, &token), 1);
    EXPECT_EQ(status_of(token, 0), 1);
    EXPECT_EQ(Vrisk_token_signerInfos(token, nullptr, 0), 1);
    // The data inside, through extraction.
    unsigned char* inner = nullptr;
    // The pointer goes in as null with size 0 and comes back pointing at the content, so no buffer
    // is supplied. With no pointer at all, the call below returns just the length.
    const int length = Vrisk_p7_extract(message.data(), static_cast<int>(message.size()), &inner, 0,
                                        0x12, nullptr);
    ASSERT_GT(length, 0);
    EXPECT_EQ(Bytes(inner, inner + length), text);
    EXPECT_EQ(Vrisk_p7_extract(message.data(), static_cast<int>(message.size()), nullptr, 0, 0x12,
                               nullptr),
              length);
    // One changed byte of the content, then of the signature.
    Bytes tampered = message;
    // The content stands unencoded in the DER, so it can be found by search. Flipping 0x20 turns
    // the first letter, 's', into 'S' and leaves all lengths alone: the message still parses and
    // only the digest is wrong.
    auto at = std::search(tampered.begin(), tampered.end(), text.begin(), text.end());
    ASSERT_NE(at, tampered.end());
    *at ^= 0x20;
    Handle bad;
    EXPECT_EQ(verify(tampered, nullptr, &bad), 0);
    EXPECT_EQ(status_of(bad, 0), 0);
    tampered = message;
    // The signature value is the last field of these messages, so the fifth byte from the end lies
    // within it.
    tampered[tampered.size() - 5] ^= 0x01;
    EXPECT_EQ(verify(tampered), 0);
  }
  // A detached signature has nothing here to check.
  EXPECT_EQ(verify(files_.bytes("detached.p7")), Vrisk_ERR_BAD_ARGUMENT);
}

// Signing here.
class Pkcs7SigningTest : public Pkcs7Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Vrisk_p7(token_.address(), context_, nullptr, 0), 0);
    load(ca_, "ca.der");
    load(leaf_, "leaf-sha1.der");
    load(dsa_leaf_, "dsa-leaf.der");
    key(leaf_key_, "leaf.p8");
    key(dsa_key_, "dsa.p8");
  }
  // A signer info for the certificate with the key, added to the token.
  void add_signer(void* certificate, void* signingKey, int mode,
                  const unsigned char* authenticated = nullptr) {
    Handle signer;
    // With a null signingKey the signer relies on the key bound to the certificate by
    // Vrisk_cert_matchingKey. That key is looked for when signing, so it may be bound after the
    // signer is added.
    ASSERT_EQ(Vrisk_signerInfo_params(signer.address(), certificate, signingKey, mode, nullptr,
                                      nullptr, 0, authenticated, nullptr),
              0);
    ASSERT_EQ(Vrisk_token_addSignerInfo(token_, signer), 1);
  }

  // Members of the derived fixture are destroyed before those of the base, so these handles go
  // while context_ still exists.
  Handle token_, ca_, leaf_, dsa_leaf_, leaf_key_, dsa_key_;
  const Bytes text_ = from_string("content signed by this library\n");
};

TEST_F(Pkcs7SigningTest, AcceptedByOpensslSmimeVerify) {
  ASSERT_EQ(Vrisk_token_addCert(token_, leaf_), 1);
  ASSERT_EQ(Vrisk_token_addCert(token_, dsa_leaf_), 1);
  struct Case {
    const char* what;
    void* certificate;
    void* key;
    int mode;
    bool attributes;
  };
  const Case cases[] = {
      {"rsa sha1", leaf_, leaf_key_, 0x23, false},
      {"rsa md5 with attributes", leaf_, leaf_key_, 0x22, true},
      {"dsa with attributes", dsa_leaf_, dsa_key_, Vrisk_HASH_SHA1, true},
  };
  // An authenticated attribute of the caller's own (signingTime).
  const Bytes attributes =
      tlv(0xA0, tlv(0x30, concat({from_hex("06092a864886f70d010905"),
                                  tlv(0x31, tlv(0x17, from_string("261227080000Z")))})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle token;
    ASSERT_EQ(Vrisk_p7(token.address(), context_, nullptr, 0), 0);
    Handle signer;
    // The caller's attributes hold only a signingTime. Openssl also needs a messageDigest among
    // signed attributes, so its acceptance shows that the library adds what the caller left out.
    ASSERT_EQ(
        Vrisk_signerInfo_params(signer.address(), c.certificate, c.key, c.mode, nullptr, nullptr, 0,
                                c.attributes ? attributes.data() : nullptr, nullptr),
        0);
    ASSERT_EQ(Vrisk_token_addSignerInfo(token, signer), 1);
    Handle copy;
    // leaf_ and dsa_leaf_ already sit in token_, so this token gets a fresh parse of the same DER.
    ASSERT_EQ(parse_certificate(copy, context_, element_at(Vrisk_cert_encoding(c.certificate))), 0);
    ASSERT_EQ(Vrisk_token_addCert(token, copy), 1);
    // Option 0x10 takes the raw text as content. With option 0 the input must be a whole
    // ContentInfo, and raw text ends in a template mismatch, as the next test shows.
    const Bytes message = sign(token, text_, 0x10);
    std::string content;
    EXPECT_EQ(openssl_verify(message, "ca.pem", &content), 0);
    EXPECT_EQ(content, std::string(text_.begin(), text_.end()));
    Handle parsed;
    EXPECT_EQ(verify(message, nullptr, &parsed), 1);
    // Content changed after signing.
    Bytes tampered = message;
    auto at = std::search(tampered.begin(), tampered.end(), text_.begin(), text_.end());
    ASSERT_NE(at, tampered.end());
    *(at + 3) ^= 0x01;
    // Any nonzero status will do here, since openssl's exact exit code is not the point.
    EXPECT_NE(openssl_verify(tampered, "ca.pem", nullptr), 0);
    EXPECT_EQ(verify(tampered), 0);
  }
}

TEST_F(Pkcs7SigningTest, ContentInfoContentAndMeasuring) {
  ASSERT_EQ(Vrisk_token_addCert(token_, leaf_), 1);
  add_signer(leaf_, nullptr, 0x23);  // the certificate has no key yet
  // Even measuring needs the key, so the missing one is reported before any buffer exists.
  EXPECT_EQ(Vrisk_p7_sign(token_, text_.data(), static_cast<int>(text_.size()), nullptr, 0, 0x10),
            Vrisk_ERR_NOT_FOUND);
  ASSERT_EQ(Vrisk_cert_matchingKey(leaf_, leaf_key_), 1);
  // A data ContentInfo as content: digested as the verifier digests it.
  const int info_size = Vrisk_p7_data(text_.data(), static_cast<int>(text_.size()), nullptr, 0);
  // 48 bytes here: 31 of text and 17 of framing around it.
  Bytes info(static_cast<size_t>(info_size));
  ASSERT_EQ(Vrisk_p7_data(text_.data(), static_cast<int>(text_.size()), info.data(), info_size),
            info_size);
  const Bytes message = sign(token_, info, 0);
  EXPECT_EQ(verify(message), 1);
  // Openssl digests only the text inside the ContentInfo, not its header, so this fails if the
  // library signs over the wrong range.
  EXPECT_EQ(openssl_verify(message, "ca.pem", nullptr), 0);
  const int size = Vrisk_p7_sign(token_, info.data(), info_size, nullptr, 0, 0);
  // An RSA signature is as long as its modulus, so measuring again gives exactly the size of the
  // finished message.
  EXPECT_EQ(size, static_cast<int>(message.size()));
  Bytes small(static_cast<size_t>(size - 1));
  EXPECT_EQ(Vrisk_p7_sign(token_, info.data(), info_size, small.data(), size - 1, 0), -1);
  // A null buffer means measuring only together with size 0; any other size is refused.
  EXPECT_EQ(Vrisk_p7_sign(token_, info.data(), info_size, nullptr, 5, 0), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_p7_sign(token_, text_.data(), 4, nullptr, 0, 0), Vrisk_ERR_TEMPLATE_MISMATCH);
  Handle empty;
  ASSERT_EQ(Vrisk_p7(empty.address(), context_, nullptr, 0), 0);
  EXPECT_EQ(Vrisk_p7_sign(empty, info.data(), info_size, nullptr, 0, 0), Vrisk_ERR_UNSUPPORTED);
}

TEST_F(Pkcs7SigningTest, MissingCertificateRevokedSignerAndBadAttributes) {
  // openssl's message of two signers that carries only the first one's
  // certificate (the SET of signer infos comes in either order).
  Handle parsed;
  // A signer whose certificate is absent does not fail the message when the other one verifies;
  // the gap shows only in that signer's own status.
  EXPECT_EQ(verify(files_.bytes("two-signers.p7"), nullptr, &parsed), 1);
  std::vector<int> statuses = {status_of(parsed, 0), status_of(parsed, 1)};
  // Sorting removes the dependence on SET order. The expected list relies on the error code being
  // less than 1.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{Vrisk_ERR_NOT_FOUND, 1}));

  ASSERT_EQ(Vrisk_cert_matchingKey(leaf_, leaf_key_), 1);
  ASSERT_EQ(Vrisk_token_addCert(token_, leaf_), 1);
  add_signer(leaf_, nullptr, 0x23);
  const Bytes message = sign(token_, text_, 0x10);
  EXPECT_EQ(verify(message), 1);

  // The leaf's serial in a CRL of its issuer, given beside the message.
  Handle ca_key;
  key(ca_key, "ca.p8");
  unsigned char* serial = nullptr;
  const int serial_length = Vrisk_cert_serialNumber(leaf_, &serial);
  // The library returns the serial's content without tag and length, so it is wrapped again as an
  // INTEGER: 4660 is 0x1234 and becomes 02 02 12 34.
  const Bytes entry = tlv(0x30, concat({tlv(0x02, Bytes(serial, serial + serial_length)),
                                        tlv(0x17, from_string("261201000000Z"))}));
  // The issuer name is copied from the leaf, so the CRL speaks for the same CA whose key signs it
  // below. Version 1 stands for a v2 CRL.
  const Bytes tbs = tlv(
      0x30, concat({from_hex("020101"), sha256_with_rsa(), element_at(Vrisk_cert_issuerName(leaf_)),
                    tlv(0x17, from_string("261201000000Z")),
                    tlv(0x17, from_string("270101000000Z")), tlv(0x30, entry)}));
  const Bytes crl_der = x509_sign(ca_key, 0x24, tbs);
  Handle crl, crls;
  ASSERT_EQ(Vrisk_crl(crl.address(), context_, crl_der.data()), 0);
  // An empty token serves as the carrier that brings the CRL to verify().
  ASSERT_EQ(Vrisk_p7(crls.address(), context_, nullptr, 0), 0);
  ASSERT_EQ(Vrisk_token_addCrl(crls, crl), 1);
  Handle revoked;
  // The same message verified just above, so the CRL alone turns the verdict to 0.
  EXPECT_EQ(verify(message, crls, &revoked), 0);
  EXPECT_EQ(status_of(revoked, 0), Vrisk_ERR_REVOKED);

  // Authenticated attributes of the caller: a messageDigest that is not the
  // content's, and a contentType that names another type before a right
  // messageDigest.
  unsigned char digest[20];
  Vrisk_sha(nullptr, text_.data(), static_cast<int>(text_.size()), digest);
  auto attribute = [](const char* oid, const Bytes& value) {
    return tlv(0x30, concat({from_hex(oid), tlv(0x31, value)}));
  };
  const Bytes good_digest =
      attribute("06092a864886f70d010904", tlv(0x04, Bytes(digest, digest + 20)));
  Bytes wrong(digest, digest + 20);
  // One changed bit keeps the length and type right, leaving the value as the only fault.
  wrong[0] ^= 1;
  const Bytes wrong_digest = attribute("06092a864886f70d010904", tlv(0x04, wrong));
  // The attribute names signedData, while the content signed below is plain data.
  const Bytes signed_data_type =
      attribute("06092a864886f70d010903", from_hex("06092a864886f70d010702"));
  struct Case {
    const char* what;
    Bytes attributes;
    int status;
  };
  // In the last case the right digest comes after the type mismatch and must not make up for it.
  const Case cases[] = {
      {"right digest", tlv(0xA0, good_digest), 1},
      {"wrong digest", tlv(0xA0, wrong_digest), 0},
      {"wrong type, then right digest", tlv(0xA0, concat({signed_data_type, good_digest})),
       Vrisk_ERR_ALGORITHM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle token;
    ASSERT_EQ(Vrisk_p7(token.address(), context_, nullptr, 0), 0);
    Handle copy;
    ASSERT_EQ(parse_certificate(copy, context_, element_at(Vrisk_cert_encoding(leaf_))), 0);
    ASSERT_EQ(Vrisk_token_addCert(token, copy), 1);
    Handle signer;
    // The attributes are passed without a length, so their own DER header must give their exact
    // extent.
    ASSERT_EQ(Vrisk_signerInfo_params(signer.address(), copy, leaf_key_, 0x23, nullptr, nullptr, 0,
                                      c.attributes.data(), nullptr),
              0);
    ASSERT_EQ(Vrisk_token_addSignerInfo(token, signer), 1);
    // Signing takes the caller's attributes as they are, even a wrong digest; the mismatch comes
    // out only on verification.
    const Bytes signed_message = sign(token, text_, 0x10);
    Handle result;
    // The overall verdict is 0 for both bad cases; only the signer's status tells a wrong digest
    // from a wrong type.
    EXPECT_EQ(verify(signed_message, nullptr, &result), c.status == 1 ? 1 : 0);
    EXPECT_EQ(status_of(result, 0), c.status);
  }
}

TEST_F(Pkcs7SigningTest, DsaSignatureAsFortyBytesVerifies) {
  // A signedData message put together here whose DSA signer carries r and
  // s as 40 bytes rather than their DER pair.
  unsigned char digest[20];
  Vrisk_sha(nullptr, text_.data(), static_cast<int>(text_.size()), digest);
  unsigned char raw[40];
  // With a 160-bit q, r and s take 20 bytes each, r first, without any DER framing.
  ASSERT_EQ(Vrisk_dsaSign(dsa_key_, 0, nullptr, digest, 20, raw), 40);
  unsigned char* serial = nullptr;
  const int serial_length = Vrisk_cert_serialNumber(dsa_leaf_, &serial);
  auto message_with = [&](const Bytes& signature) {
    const Bytes sha1 = from_hex("300906052b0e03021a0500");
    // There are no authenticated attributes here, so the signature is checked against the digest
    // of the text itself, the one signed above.
    const Bytes signer =
        tlv(0x30, concat({from_hex("020101"),
                          tlv(0x30, concat({element_at(Vrisk_cert_issuerName(dsa_leaf_)),
                                            tlv(0x02, Bytes(serial, serial + serial_length))})),
                          sha1, from_hex("300906072a8648ce380403"), tlv(0x04, signature)}));
    const Bytes signed_data = tlv(
        0x30,
        concat(
            {from_hex("020101"), tlv(0x31, sha1),
             tlv(0x30, concat({from_hex("06092a864886f70d010701"), tlv(0xA0, tlv(0x04, text_))})),
             tlv(0xA0, element_at(Vrisk_cert_encoding(dsa_leaf_))), tlv(0x31, signer)}));
    return tlv(0x30, concat({from_hex("06092a864886f70d010702"), tlv(0xA0, signed_data)}));
  };
  EXPECT_EQ(verify(message_with(Bytes(raw, raw + 40))), 1);
  // The last byte is the lowest of s, so r and the structure around the signature stay as they
  // were.
  raw[39] ^= 1;
  EXPECT_EQ(verify(message_with(Bytes(raw, raw + 40))), 0);
  // r = 0 is outside [1, q - 1] in either form.
  Bytes zero_r(raw, raw + 40);
  std::fill(zero_r.begin(), zero_r.begin() + 20, 0);
  EXPECT_EQ(verify(message_with(zero_r)), 0);
}

TEST(Pkcs7Message, DataContentInfoAndExtraction) {
  const Bytes data = from_hex("616263");
  unsigned char out[20];
  // Three bytes of content make 5 as an OCTET STRING and 7 inside the [0] wrapper; the 11-byte OID
  // brings that to 18, and the outer header to 20.
  EXPECT_EQ(Vrisk_p7_data(data.data(), 3, nullptr, 0), 20);
  EXPECT_EQ(Vrisk_p7_data(data.data(), 3, out, 20), 20);
  EXPECT_EQ(to_hex(out, 20), "301206092a864886f70d010701a0050403616263");
  EXPECT_EQ(Vrisk_p7_data(data.data(), 3, out, 19), -1);
  // Null data leaves the content field out altogether: the 11-byte OID and a 2-byte header make
  // 13.
  EXPECT_EQ(Vrisk_p7_data(nullptr, 0, out, 20), 13);
  // The result is placed at the end of the buffer, so 13 bytes in a buffer of 20 start at offset
  // 7.
  EXPECT_EQ(to_hex(out + 7, 13), "300b06092a864886f70d010701");
  EXPECT_EQ(Vrisk_p7_data(data.data(), -1, out, 20), Vrisk_ERR_UNSUPPORTED);

  const Bytes message = from_hex("301206092a864886f70d010701a0050403616263");
  const int length = static_cast<int>(message.size());
  EXPECT_EQ(Vrisk_p7_contentType(message.data(), length), 1);
  // The outer header claims 18 bytes but only 17 follow it.
  EXPECT_EQ(Vrisk_p7_contentType(message.data(), length - 1), Vrisk_ERR_TEMPLATE_MISMATCH);
  unsigned char copy[3];
  // A non-null pointer makes the library copy into the caller's buffer, bounded by the size given.
  unsigned char* into = copy;
  EXPECT_EQ(Vrisk_p7_extract(message.data(), length, &into, 3, 0, nullptr), 3);
  EXPECT_EQ(Bytes(copy, copy + 3), data);
  EXPECT_EQ(Vrisk_p7_extract(message.data(), length, &into, 2, 0, nullptr), -1);
  EXPECT_EQ(Vrisk_p7_extract(message.data(), length, &into, 3, 2, nullptr), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_p7_extract(message.data(), length, &into, 3, 0x10, nullptr),
            Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_p7_extract(message.data(), length, &into, 3, 0x20, nullptr),
            Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_p7_extract(message.data(), length, nullptr, 3, 0, nullptr),
            Vrisk_ERR_UNSUPPORTED);
  // Unknown content type under the PKCS#7 arc, and an encrypted one.
  Bytes other = message;
  // Byte 12 is the last byte of the content type OID, so changing it selects another type with no
  // length affected.
  other[12] = 7;
  EXPECT_EQ(Vrisk_p7_contentType(other.data(), length), Vrisk_ERR_ALGORITHM);
  other[12] = 6;
  // Type 6 is recognised, so the error concerns extracting from it and differs from that of the
  // unknown type 7.
  EXPECT_EQ(Vrisk_p7_extract(other.data(), length, nullptr, 0, 0, nullptr), Vrisk_ERR_CONTENT_TYPE);

  // An empty token from no message.
  SoftwareContext context;
  // Declared after the context so that it is destroyed first.
  Handle token;
  EXPECT_EQ(Vrisk_p7(token.address(), context, nullptr, 0), 0);
  EXPECT_EQ(Vrisk_getType(token), Vrisk_T_PKCS7);
  EXPECT_EQ(Vrisk_p7(token.address(), context, nullptr, 1), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_p7(nullptr, context, nullptr, 0), Vrisk_ERR_UNSUPPORTED);
  // A plain data message gives 1, distinct from the 0 of an empty token and from the error codes.
  EXPECT_EQ(Vrisk_p7(token.address(), context, message.data(), length), 1);
}

TEST_F(Pkcs7Test, CertificateElementsAreBoundedByTheirField) {
  // A certificate of the message made to claim far more than its field
  // (and the whole message) holds.
  const Bytes message = files_.bytes("signed-rsa.p7");
  const Bytes certificate = files_.bytes("leaf-sha1.der");
  Bytes tampered = message;
  auto at = std::search(tampered.begin(), tampered.end(), certificate.begin(), certificate.end());
  ASSERT_NE(at, tampered.end());
  // 0x82 means that two length bytes follow. Only then do the writes below replace the length,
  // with 0xFFF0 or 65520, rather than certificate content.
  ASSERT_EQ(*(at + 1), 0x82);
  *(at + 2) = 0xFF;
  *(at + 3) = 0xF0;
  Handle token;
  EXPECT_EQ(Vrisk_p7(token.address(), context_, tampered.data(), static_cast<int>(tampered.size())),
            Vrisk_ERR_TEMPLATE_MISMATCH);
  // A failed parse must leave the caller's handle null, with no half-built token to dispose of.
  EXPECT_EQ(token.object, nullptr);
}

}  // namespace
}  // namespace kelmo_test
