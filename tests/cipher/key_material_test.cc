// Key material: the length-prefixed field format, version and size checks
// of the importer, and the exporter's refusals and size answers.
#include <gtest/gtest.h>

#include "cipher/key_test_support.h"
#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"

namespace kelmo_test {
namespace {

// Fields of 2-byte lengths and their bytes.
Bytes fields(const std::vector<Bytes>& values) {
  // Each length takes two bytes, high byte first, so {01 00 01} becomes 00 03 01 00 01 in the row.
  // A value must stay below 65536 bytes for its length to survive the narrowing.
  Bytes row;
  for (const Bytes& value : values) {
    row.push_back(static_cast<unsigned char>(value.size() >> 8));
    row.push_back(static_cast<unsigned char>(value.size()));
    row.insert(row.end(), value.begin(), value.end());
  }
  return row;
}

// An odd value of size bytes.
Bytes odd_value(size_t size) {
  // The first byte has its top bit set, so 64 bytes make a full 512-bit number and the size the
  // library reports equals the size asked for. The last byte, 0x0b, makes it odd. The size must be
  // at least 1.
  Bytes value(size, 0xc5);
  value.back() = 0x0b;
  return value;
}

class KeyMaterialTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with its own context handle,
  // released when the test ends.
  SoftwareContext context_;
};

TEST_F(KeyMaterialTest, FieldFormatBuildsRsaAndDhPublicKeys) {
  const Bytes n = odd_value(64), e = {0x01, 0x00, 0x01}, p = odd_value(64), g = {0x02},
              y = {0x05, 0x06};
  Handle rsa, dh, four, refused;
  const Bytes rsa_row = fields({n, e});
  // The number of fields decides the kind of key: two give RSA from n and e, three give
  // Diffie-Hellman from p, g and y. A fourth field is accepted as well, while one or five are
  // refused.
  ASSERT_EQ(import_der(rsa, context_, 8, rsa_row), 0);
  EXPECT_EQ(Vrisk_getType(rsa), Vrisk_T_RSA_PUBLIC);
  EXPECT_EQ(Vrisk_getSize(rsa), 64);
  EXPECT_EQ(export_der(rsa, 8), rsa_row);
  ASSERT_EQ(import_der(dh, context_, 8, fields({p, g, y})), 0);
  EXPECT_EQ(Vrisk_getType(dh), Vrisk_T_DH_PUBLIC);
  EXPECT_EQ(export_der(dh, 8), fields({p, g, y}));
  ASSERT_EQ(import_der(four, context_, 8, fields({p, g, y, {0x07}})), 0);

  struct Refusal {
    const char* name;
    Bytes row;
  } refusals[] = {
      {"five fields", fields({p, g, y, e, e})},
      {"a length past the end", Bytes{0x00, 0x05, 0x01, 0x02}},
      {"half a length", Bytes{0x00}},
      {"a single field", fields({p})},
  };
  // All refusals share one handle. None of them may leave an object in it, which the null check at
  // the end of the test confirms for the whole series.
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(import_der(refused, context_, 8, refusal.row), Vrisk_ERR_BAD_LENGTH) << refusal.name;
  }
  // A valid pointer with length 0 is a length error, whereas a null pointer with length 4 is
  // refused as unsupported.
  EXPECT_EQ(Vrisk_importKey(refused.address(), context_, 8, rsa_row.data(), 0),
            Vrisk_ERR_BAD_LENGTH);
  EXPECT_EQ(Vrisk_importKey(refused.address(), context_, 8, nullptr, 4), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(import_der(refused, nullptr, 8, rsa_row), Vrisk_ERR_UNSUPPORTED);
  // An even modulus or exponent makes no key.
  EXPECT_EQ(import_der(refused, context_, 8, fields({Bytes(64, 0xc4), e})), Vrisk_ERR_BAD_ARGUMENT);
  EXPECT_EQ(import_der(refused, context_, 8, fields({n, {0x02}})), Vrisk_ERR_BAD_ARGUMENT);
  EXPECT_EQ(refused.object, nullptr);
}

TEST_F(KeyMaterialTest, VersionAlgorithmAndDsaPrimeSizeAreChecked) {
  const Bytes n = odd_value(64), e = {0x03};
  // Material type 1 takes n in slot 0 and e in slot 1; the six slots left out are zeroed by the
  // initializer.
  Vrisk_item_t items[8] = {{const_cast<unsigned char*>(n.data()), 64},
                           {const_cast<unsigned char*>(e.data()), 1}};
  // The encoder answers capacity minus needed bytes. With no buffer and capacity 0 that is the
  // negated size, and with a buffer of exactly that size it is 0.
  const int start = Vrisk_key_encodeMaterial(1, nullptr, 0, items);
  ASSERT_LT(start, 0);
  Bytes spki(static_cast<size_t>(-start));
  ASSERT_EQ(Vrisk_key_encodeMaterial(1, spki.data(), static_cast<int>(spki.size()), items), 0);
  Handle key, refused;
  ASSERT_EQ(import_der(key, context_, 3, spki), 0);
  EXPECT_EQ(export_der(key, 3), spki);
  EXPECT_EQ(Vrisk_key_encodeMaterial(99, nullptr, 0, items), Vrisk_ERR_UNSUPPORTED);

  // A PKCS#8 key of version 1; an unknown algorithm; RSA as parameters.
  EXPECT_EQ(import_der(refused, context_, 2,
                       from_hex("3015020101300d06092a864886f70d010101050004010"
                                "0")),
            Vrisk_ERR_VERSION);
  // The two algorithm identifiers differ only in the last OID byte, 02 against 01. The first is
  // not recognised; the second is known as RSA but cannot serve as parameters.
  EXPECT_EQ(import_der(refused, context_, 7, from_hex("300d06092a864886f70d0101020500")),
            Vrisk_ERR_ALGORITHM);
  EXPECT_EQ(import_der(refused, context_, 7, from_hex("300d06092a864886f70d0101010500")),
            Vrisk_ERR_UNSUPPORTED);

  // DSA public keys whose p is 63 bytes (refused) and 64 bytes (taken).
  for (int size : {63, 64}) {
    const Bytes p = odd_value(static_cast<size_t>(size)), q = odd_value(20), g = {0x02}, y = {0x03};
    Vrisk_item_t dsa[8] = {{const_cast<unsigned char*>(p.data()), size},
                           {const_cast<unsigned char*>(q.data()), 20},
                           {const_cast<unsigned char*>(g.data()), 1},
                           {const_cast<unsigned char*>(y.data()), 1}};
    Bytes der(400);
    // The encoding is written at the end of the buffer, and the result is the offset where it
    // begins. If 150 bytes were needed, the 400-byte buffer would give 250, so the unused front is
    // erased before the import.
    const int at = Vrisk_key_encodeMaterial(17, der.data(), static_cast<int>(der.size()), dsa);
    ASSERT_GE(at, 0);
    der.erase(der.begin(), der.begin() + at);
    Handle dsa_key;
    EXPECT_EQ(import_der(dsa_key, context_, 3, der), size == 63 ? Vrisk_ERR_BAD_LENGTH : 0);
  }
}

TEST_F(KeyMaterialTest, ExportRefusalsAndSizeAnswers) {
  const Bytes n = odd_value(64), e = {0x03};
  Handle pub;
  ASSERT_EQ(import_der(pub, context_, 8, fields({n, e})), 0);
  unsigned char out[200];
  // An RSA public key has no encoding in forms 1, 2 and 5, even though the buffer is large enough.
  EXPECT_EQ(Vrisk_exportKey(pub, 1, out, sizeof(out)), Vrisk_ERR_BAD_FORM);
  EXPECT_EQ(Vrisk_exportKey(pub, 2, out, sizeof(out)), Vrisk_ERR_BAD_FORM);
  EXPECT_EQ(Vrisk_exportKey(pub, 5, out, sizeof(out)), Vrisk_ERR_BAD_FORM);
  EXPECT_EQ(Vrisk_exportKey(pub, 3, out, -1), Vrisk_ERR_UNSUPPORTED);
  const int length = Vrisk_exportKey(pub, 3, out, sizeof(out));
  ASSERT_GT(length, 0);
  // A buffer that is too small gets capacity minus length, a negative number whose size is the
  // shortfall: for a length of 94, capacity 10 gives -84.
  EXPECT_EQ(Vrisk_exportKey(pub, 3, out, 0), -length);
  EXPECT_EQ(Vrisk_exportKey(pub, 3, out, 10), 10 - length);
  // The two length prefixes take 2 bytes each, the modulus 64 and the exponent 1, so the answer is
  // -69.
  EXPECT_EQ(Vrisk_exportKey(pub, 8, out, 0), -(2 + 64 + 2 + 1));
  Vrisk_item_t items[8] = {};
  // The buffer still has to hold the form 3 encoding from its first byte, so the short calls in
  // between must not have disturbed it. The result 1 is the same type code that the encoder takes
  // for RSA public material.
  EXPECT_EQ(Vrisk_key_decodeMaterial(out, length, items), 1);

  EXPECT_EQ(Vrisk_exportKey(context_, 3, out, sizeof(out)), Vrisk_ERR_NOT_A_KEY);
  EXPECT_EQ(Vrisk_exportKey(context_, 8, out, sizeof(out)), Vrisk_ERR_WRONG_TYPE);
  Handle dsa;
  ASSERT_EQ(Vrisk_dhParamGen(dsa.address(), context_, -1), 0);
  EXPECT_EQ(Vrisk_exportKey(dsa, 2, out, sizeof(out)), Vrisk_ERR_BAD_FORM);
  EXPECT_EQ(Vrisk_exportKey(dsa, 8, out, sizeof(out)), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_key_privateKey(pub), nullptr);
}

// A token key entry hands out its key and, when it goes, frees its label and
// drops its reference to the key.
TEST_F(KeyMaterialTest, KeyEntryHoldsOneReferenceToItsKey) {
  Handle key, entry;
  ASSERT_EQ(import_der(key, context_, 8, fields({odd_value(64), {0x03}})), 0);
  auto* body = static_cast<vrisk::KeyEntryBody*>(
      Vrisk_new(entry.address(), context_, Vrisk_T_KEY_ENTRY, sizeof(vrisk::KeyEntryBody)));
  ASSERT_NE(body, nullptr);
  *body = {nullptr, nullptr, Vrisk_link(key)};
  // The entry is built by hand here, so its hook has to be set by hand too; it is what gives back
  // the reference taken by Vrisk_link.
  vrisk::header_of(body)->hook = key_disposeHook;
  ASSERT_EQ(Vrisk_setLabel_utf8(entry, "signing key"), 0);
  EXPECT_EQ(Vrisk_key_privateKey(entry), key.object);
  EXPECT_EQ(Vrisk_key_privateKey(key), nullptr);
  // The entry goes first, so the key's own handle then holds the last reference and the next call
  // can end the key's life.
  EXPECT_EQ(Vrisk_dispose(entry.address()), 0);
  EXPECT_EQ(Vrisk_dispose(key.address()), 0);  // the entry's reference is gone
}

}  // namespace
}  // namespace kelmo_test
