// Tokens: their lists, how items are linked as they arrive, and deletion.
#include <gtest/gtest.h>

#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"
#include "cipher/pki_fixture.h"

namespace kelmo_test {
namespace {

// Tests a token through its C-style interface: what each add or delete returns, what the lists
// then hold and which objects end up linked. Each test gets a new token_ from SetUp, parses or
// imports its own objects from the fixture files, adds them in a chosen order and reads the links
// back. Order matters because an arriving item can be tied to ones listed before it, such as a key
// to its certificate or a certificate to its issuer. Where a test needs a link or capacity without
// a query, it casts the object to its body type.
class TokenTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a token that was
  // not made.
  void SetUp() override { ASSERT_EQ(Vrisk_p7(token_.address(), context_, nullptr, 0), 0); }
  void load(Handle& handle, const std::string& name) {
    ASSERT_EQ(parse_certificate(handle, context_, files_.bytes(name)), 0) << name;
  }
  void key(Handle& handle, const std::string& name) {
    ASSERT_EQ(import_der(handle, context_, 2, files_.bytes(name)), 0) << name;
  }
  // Reads the count straight from the object's header, so the handle must refer to a live object.
  static int references(void* handle) { return vrisk::header_of(handle)->references; }

  const PkiFiles& files_ = PkiFiles::get();
  // Declared before token_, so it is destroyed after it: members go in reverse order of
  // declaration.
  SoftwareContext context_;
  Handle token_;
};

TEST_F(TokenTest, CertificateThenKeyAndKeyThenCertificate) {
  Handle leaf, leaf_key;
  load(leaf, "leaf-sha1.der");
  key(leaf_key, "leaf.p8");
  EXPECT_EQ(Vrisk_token_addCert(token_, leaf), 1);
  EXPECT_EQ(Vrisk_inToken(leaf), token_.object);
  void* entry = nullptr;
  // A result of 1 means that the key joined a listed certificate: the entry handed back is the
  // certificate itself, and the list of key entries stays empty.
  EXPECT_EQ(Vrisk_token_addKey(&entry, token_, leaf_key), 1);
  EXPECT_EQ(entry, leaf.object);
  EXPECT_EQ(Vrisk_cert_subjectPrivateKey(leaf), leaf_key.object);
  EXPECT_EQ(Vrisk_token_keys(token_, nullptr, 0), 0);
  entry = nullptr;
  EXPECT_EQ(Vrisk_token_addKey(&entry, token_, leaf_key), Vrisk_ERR_ALREADY_PAIRED);

  // Key first: an entry, which the certificate then takes over.
  Handle other;
  ASSERT_EQ(Vrisk_p7(other.address(), context_, nullptr, 0), 0);
  Handle ca, ca_key;
  load(ca, "ca.der");
  key(ca_key, "ca.p8");
  void* ca_entry = nullptr;
  // With no matching certificate listed the result is 0, and the key gets an entry of its own.
  EXPECT_EQ(Vrisk_token_addKey(&ca_entry, other, ca_key), 0);
  EXPECT_EQ(Vrisk_getType(ca_entry), Vrisk_T_KEY_ENTRY);
  EXPECT_EQ(Vrisk_inToken(ca_entry), other.object);
  EXPECT_EQ(Vrisk_key_privateKey(ca_entry), ca_key.object);
  void* again = nullptr;
  EXPECT_EQ(Vrisk_token_addKey(&again, other, ca_key), Vrisk_ERR_DUPLICATE_KEY);
  // The handle of the first entry used again for a second key: the first
  // entry stays listed.
  Handle leaf_key_copy;
  key(leaf_key_copy, "leaf.p8");
  void* reused = ca_entry;
  EXPECT_EQ(Vrisk_token_addKey(&reused, other, leaf_key_copy), 0);
  EXPECT_NE(reused, ca_entry);
  void* entries[4] = {};
  EXPECT_EQ(Vrisk_token_keys(other, entries, 4), 2);
  EXPECT_EQ(entries[0], ca_entry);
  EXPECT_EQ(Vrisk_key_privateKey(ca_entry), ca_key.object);
  // The entry leaves the token here, so ca_entry must not be used after this call; the entry of
  // leaf_key_copy moves from index 1 to index 0.
  EXPECT_EQ(Vrisk_token_addCert(other, ca), 1);
  EXPECT_EQ(Vrisk_token_keys(other, entries, 4), 1);  // the CA's entry went
  EXPECT_EQ(Vrisk_key_privateKey(entries[0]), leaf_key_copy.object);
  EXPECT_EQ(Vrisk_cert_subjectPrivateKey(ca), ca_key.object);
  EXPECT_EQ(Vrisk_cert_signer(ca), ca.object);  // self-signed, found on adding
  EXPECT_EQ(references(ca_key), 2);             // the caller's and the certificate's
  EXPECT_EQ(Vrisk_token_addKey(&again, token_, context_), Vrisk_ERR_WRONG_TYPE);
}

TEST_F(TokenTest, DuplicatesAndMembership) {
  const Bytes der = files_.bytes("leaf-sha1.der");
  Handle first, second, leaf_key;
  ASSERT_EQ(parse_certificate(first, context_, der), 0);
  ASSERT_EQ(parse_certificate(second, context_, der), 0);
  key(leaf_key, "leaf.p8");
  EXPECT_EQ(Vrisk_token_addCert(token_, first), 1);
  EXPECT_EQ(Vrisk_token_addCert(token_, first), Vrisk_ERR_TOKEN_MEMBERSHIP);
  // The second object of the same DER is refused, but its key completes
  // the one listed.
  ASSERT_EQ(Vrisk_cert_matchingKey(second, leaf_key), 1);
  EXPECT_EQ(Vrisk_token_addCert(token_, second), Vrisk_ERR_ALREADY_PAIRED);
  // first had no key until now, so this one can only have come from second.
  EXPECT_EQ(Vrisk_cert_subjectPrivateKey(first), leaf_key.object);
  EXPECT_EQ(Vrisk_token_certs(token_, nullptr, 0), 1);
  EXPECT_EQ(Vrisk_inToken(second), nullptr);

  // CRLs: the same CRL twice, and a second object of the same DER.
  const Bytes crl_der = files_.bytes("crl-sha1.der");
  Handle crl, crl_copy;
  ASSERT_EQ(Vrisk_crl(crl.address(), context_, crl_der.data()), 0);
  ASSERT_EQ(Vrisk_crl(crl_copy.address(), context_, crl_der.data()), 0);
  EXPECT_EQ(Vrisk_token_addCrl(token_, crl), 1);
  EXPECT_EQ(Vrisk_token_addCrl(token_, crl), Vrisk_ERR_TOKEN_MEMBERSHIP);
  EXPECT_EQ(Vrisk_token_addCrl(token_, crl_copy), Vrisk_ERR_DUPLICATE_CRL);
  EXPECT_EQ(Vrisk_token_crls(token_, nullptr, 0), 1);

  // An item of another token cannot be deleted from this one.
  Handle other;
  ASSERT_EQ(Vrisk_p7(other.address(), context_, nullptr, 0), 0);
  EXPECT_EQ(Vrisk_token_delete(other, first), Vrisk_ERR_TOKEN_MEMBERSHIP);
  EXPECT_EQ(Vrisk_token_delete(token_, first), 0);
  EXPECT_EQ(Vrisk_inToken(first), nullptr);
  EXPECT_EQ(Vrisk_token_certs(token_, nullptr, 0), 0);
  EXPECT_EQ(references(first), 1);
  // Once out of token_, the same object may join another token.
  EXPECT_EQ(Vrisk_token_addCert(other, first), 1);
}

TEST_F(TokenTest, DuplicateHandsOnlyAKeyThatPairs) {
  // The leaf's DER with the CA's public key in place of its own: the same
  // signature bytes, so a duplicate, but with a key of another pair.
  Bytes leaf_der = files_.bytes("leaf-sha1.der");
  Handle ca, ca_key, leaf;
  load(ca, "ca.der");
  key(ca_key, "ca.p8");
  Vrisk_asn1elem_t slots[4] = {};
  // As used below, slots[0] starts at the leaf's public key, slots[1] covers the rest of the
  // signed part after that key, and slots[2] and slots[3] are the signature's algorithm and the
  // signature itself.
  ASSERT_GE(Vrisk_asn1_scan("30(30(A0:02:30:30:30:30:30[0+]*[1])30[2+]03[3+])", leaf_der.data(), -1,
                            slots),
            0);
  const Bytes tbs_head(leaf_der.data() + 8, slots[0].value);  // after both outer headers
  // 0x82 announces a length in two further bytes, so each outer header takes 1 + 1 + 2 = 4 bytes.
  // Only then does the signed content begin at offset 8, where tbs_head starts.
  ASSERT_EQ(leaf_der[1], 0x82);
  ASSERT_EQ(leaf_der[5], 0x82);
  // Both outer sequences are wrapped anew by tlv, so their lengths are right even if the CA's
  // public key differs in size from the leaf's.
  const Bytes swapped =
      tlv(0x30, concat({tlv(0x30, concat({tbs_head, export_der(ca_key, 3),
                                          Bytes(slots[1].value, slots[1].value + slots[1].len)})),
                        Bytes(slots[2].value, slots[2].value + slots[2].len),
                        Bytes(slots[3].value, slots[3].value + slots[3].len)}));
  Handle impostor;
  ASSERT_EQ(parse_certificate(impostor, context_, swapped), 0);
  ASSERT_EQ(Vrisk_cert_matchingKey(impostor, ca_key), 1);
  ASSERT_EQ(parse_certificate(leaf, context_, leaf_der), 0);
  ASSERT_EQ(Vrisk_token_addCert(token_, leaf), 1);
  EXPECT_EQ(Vrisk_token_addCert(token_, impostor), Vrisk_ERR_ALREADY_PAIRED);
  // The refusal code is the same as when a key is handed on, so the leaf itself must be checked:
  // ca_key pairs with the public key in impostor, not with the leaf's.
  EXPECT_EQ(Vrisk_cert_subjectPrivateKey(leaf), nullptr);
}

TEST_F(TokenTest, ListsGrowAndCopyUpToTheirCapacity) {
  // 33 distinct certificates: the SHA-1 leaf with one signature bit changed
  // each time (the token compares signatures).
  Bytes der = files_.bytes("leaf-sha1.der");
  std::vector<void*> added;
  for (int i = 0; i < 33; ++i) {
    // Flips bit i % 8 of the byte i / 8 places before the last: i = 0 changes bit 0 of the last
    // byte, i = 10 bit 2 of the one before it. The flips add up, since der is never restored, and
    // no bit is flipped twice, so no two signatures are equal.
    der[der.size() - 1 - static_cast<size_t>(i / 8)] ^= static_cast<unsigned char>(1 << (i % 8));
    Handle cert;
    ASSERT_EQ(parse_certificate(cert, context_, der), 0);
    ASSERT_EQ(Vrisk_token_addCert(token_, cert), 1) << i;
    // A plain pointer is enough: cert goes at the end of each round, but the token's own reference
    // keeps the object alive.
    added.push_back(cert.object);
  }
  auto* lists = static_cast<vrisk::TokenBody*>(token_.object);
  EXPECT_EQ(lists->certificates.capacity, 64);
  void* copied[10] = {};
  // The result is the full count, not the number copied: 10 slots are filled and 33 is returned.
  EXPECT_EQ(Vrisk_token_certs(token_, copied, 10), 33);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(copied[i], added[static_cast<size_t>(i)]);
  // A null array is accepted only with a capacity of 0, the form used elsewhere to ask for the
  // count.
  EXPECT_EQ(Vrisk_token_certs(token_, nullptr, 10), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_token_certs(context_, copied, 10), Vrisk_ERR_WRONG_TYPE);
  // A borrowed handle parsed into makes a new certificate; the listed one
  // stays.
  void* borrowed = copied[0];
  ASSERT_EQ(Vrisk_cert(&borrowed, context_, der.data()), 0);
  EXPECT_NE(borrowed, copied[0]);
  EXPECT_EQ(Vrisk_inToken(copied[0]), token_.object);
  // The new certificate is in no token and in no Handle, so the test must release it itself.
  Vrisk_dispose(&borrowed);
  // Deleting one moves the last into its place.
  EXPECT_EQ(Vrisk_token_delete(token_, added[3]), 0);
  EXPECT_EQ(Vrisk_token_certs(token_, copied, 10), 32);
  EXPECT_EQ(copied[3], added[32]);
}

TEST_F(TokenTest, CertificatesLinkToIssuersInEitherOrder) {
  Handle ca, leaf, dsa_leaf;
  load(ca, "ca.der");
  load(leaf, "leaf-sha1.der");
  load(dsa_leaf, "dsa-leaf.der");
  EXPECT_EQ(Vrisk_token_addCert(token_, leaf), 1);
  EXPECT_EQ(Vrisk_cert_signer(leaf), nullptr);
  EXPECT_EQ(Vrisk_token_addCert(token_, ca), 1);
  EXPECT_EQ(Vrisk_cert_signer(leaf), ca.object);
  EXPECT_EQ(Vrisk_token_addCert(token_, dsa_leaf), 1);
  EXPECT_EQ(Vrisk_cert_signer(dsa_leaf), ca.object);
  // The CA is also its own signer, but that link takes no reference, or the count would be 5.
  EXPECT_EQ(references(ca), 4);  // caller, token, two issued certificates
}

TEST_F(TokenTest, SignerInfosFollowTheirCertificates) {
  Handle leaf, signer;
  load(leaf, "leaf-sha1.der");
  ASSERT_EQ(Vrisk_signerInfo_params(signer.address(), leaf, nullptr, 0x23, nullptr, nullptr, 0,
                                    nullptr, nullptr),
            0);
  auto* body = static_cast<vrisk::SignerInfoBody*>(signer.object);
  EXPECT_EQ(body->certificate, leaf.object);
  EXPECT_EQ(Vrisk_token_addSignerInfo(token_, signer), 1);
  // The pointer set at creation does not survive adding: the token looks for the certificate among
  // its own, and leaf is not there yet.
  EXPECT_EQ(body->certificate, nullptr);  // not listed yet
  EXPECT_EQ(Vrisk_token_addSignerInfo(token_, signer), Vrisk_ERR_TOKEN_MEMBERSHIP);
  EXPECT_EQ(Vrisk_token_addCert(token_, leaf), 1);
  EXPECT_EQ(body->certificate, leaf.object);
  EXPECT_EQ(Vrisk_token_delete(token_, leaf), 0);
  // Deleting the certificate clears the link, so the signer info keeps no pointer to something
  // outside the token.
  EXPECT_EQ(body->certificate, nullptr);
  EXPECT_EQ(Vrisk_token_addSignerInfo(token_, context_), Vrisk_ERR_WRONG_TYPE);
}

TEST_F(TokenTest, BlobsAndKeyEntriesBelongToTheToken) {
  // A plain pointer and not a Handle, because the token owns the blob; the same holds for the key
  // entry below.
  void* blob = nullptr;
  const Bytes type = from_hex("2a0304");
  const Bytes data = from_string("secret value");
  ASSERT_EQ(Vrisk_token_addBlob(&blob, token_, type.data(), 3, data.data(),
                                static_cast<int>(data.size())),
            0);
  unsigned char* bytes = nullptr;
  EXPECT_EQ(Vrisk_blob_type(blob, &bytes), 3);
  EXPECT_EQ(Bytes(bytes, bytes + 3), type);
  EXPECT_EQ(Vrisk_blob_data(blob, &bytes), static_cast<int>(data.size()));
  EXPECT_EQ(Bytes(bytes, bytes + data.size()), data);
  EXPECT_EQ(Vrisk_inToken(blob), token_.object);
  EXPECT_EQ(Vrisk_setLabel_utf8(blob, "label"), 0);
  EXPECT_STREQ(Vrisk_label_utf8(blob), "label");
  EXPECT_EQ(Vrisk_token_addBlob(&blob, token_, type.data(), 3, nullptr, 0),
            Vrisk_ERR_UNSUPPORTED);  // the handle must be empty
  // Still 1: the refused call added nothing.
  EXPECT_EQ(Vrisk_token_blobs(token_, nullptr, 0), 1);

  Handle ca_key;
  key(ca_key, "ca.p8");
  void* entry = nullptr;
  ASSERT_EQ(Vrisk_token_addKey(&entry, token_, ca_key), 0);
  EXPECT_EQ(Vrisk_token_delete(token_, entry), 0);
  EXPECT_EQ(Vrisk_token_keys(token_, nullptr, 0), 0);
  EXPECT_EQ(references(ca_key), 1);  // the entry's reference went with it
  EXPECT_EQ(Vrisk_token_delete(token_, blob), 0);
  EXPECT_EQ(Vrisk_token_blobs(token_, nullptr, 0), 0);
}

}  // namespace
}  // namespace kelmo_test
