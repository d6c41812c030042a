// Rijndael and DES block functions: against the openssl tool, the published
// Rijndael vectors for 24- and 32-byte blocks, and the block-function
// contract (chaining across calls, CBC-MAC without output, in place, errors).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher/aes_internal.h"
#include "cipher/object_block.h"
#include "cipher/symmetric_bodies.h"
#include "cipher/vrisk.h"
#include "openssl_enc.h"

namespace {

using kelmo_test::Bytes;
using kelmo_test::from_hex;
using kelmo_test::pattern_bytes;

// Holds one key object for the length of a scope, so that a failing ASSERT, which returns from the
// test, still releases it. The handle must start null: the key functions receive its address, and
// a handle that is already set is taken as an object to rebuild, as the reuse test below shows.
struct Key {
  void* handle = nullptr;
  // Loops because one call need not end the object's life; only a null handle ends the loop. A
  // handle that was never filled, as after a refused key, skips it.
  ~Key() {
    while (handle != nullptr) Vrisk_dispose(&handle);
  }
};

// Selects the 16-byte AES core for one test and restores the default after.
class CorePath {
 public:
  // The initializer reads the current choice before the body changes it. In the other order the
  // destructor would restore the test's own setting instead of the earlier one.
  explicit CorePath(bool hardware) : previous_(vrisk::aes_hardware_in_use()) {
    vrisk::aes_use_hardware(hardware);
  }
  // Runs on an early return from a failed ASSERT too, so one test's core does not carry over into
  // the next.
  ~CorePath() { vrisk::aes_use_hardware(previous_); }

 private:
  // The choice in force at construction. The setting itself lives outside this object, so
  // overlapping CorePath objects have to end in reverse order of creation, as scopes do.
  bool previous_;
};

// Runs a block function over data; out empty means no output.
int run(Vrisk_blockFunction f, void* key, bool decrypt, Bytes* iv, const Bytes& in, Bytes* out) {
  // Sized to the input and zeroed, so bytes left from an earlier call cannot make a comparison
  // succeed.
  if (out != nullptr) out->assign(in.size(), 0);
  // A null iv selects ECB. Otherwise the function overwrites iv with the chaining value for the
  // next call, so callers pass a copy when they still need the start value. The result is handed
  // on unchanged: the block length on success, an error code on refusal.
  return f(key, decrypt ? 1 : 0, iv == nullptr ? nullptr : iv->data(), in.data(),
           out == nullptr ? nullptr : out->data(), static_cast<int>(in.size()));
}

// The settings a test should loop over: false, the core without AES instructions, is listed on
// every machine, and true only where the processor has them, so the tests also run on processors
// without.
std::vector<bool> core_paths() {
  std::vector<bool> paths = {false};
  if (vrisk::aes_cpu_has_instructions()) paths.push_back(true);
  return paths;
}

// Four nested loops give 2 x 3 x 2 x 2 = 24 comparisons where both cores exist, and 12 otherwise.
// Decryption gets the same pattern as encryption, since any block is valid input to a block cipher
// and no real ciphertext is needed.
TEST(AesTest, MatchesOpensslInEcbAndCbcOnBothCores) {
  // 41 blocks: for decryption two groups of sixteen for the vector AES core
  // where the processor has it, then a group of eight for the pipelined core
  // and a lone tail.
  const Bytes data = pattern_bytes(41 * 16, 1);
  const Bytes ivStart = pattern_bytes(16, 2);
  for (bool hardware : core_paths()) {
    // Made before the key and alive until the end of the pass, so the key setup and the cipher
    // calls run under the same choice of core.
    CorePath path(hardware);
    for (int keyLength : {16, 24, 32}) {
      const Bytes keyBytes = pattern_bytes(static_cast<size_t>(keyLength), keyLength);
      Key key;
      // One key object serves both modes and both directions: direction and chaining are arguments
      // of the cipher call, not of the key. A call that altered the key would therefore spoil the
      // later comparisons.
      ASSERT_EQ(Vrisk_aesKey(&key.handle, nullptr, 0, keyBytes.data(), keyLength, 16), 0);
      for (bool cbc : {false, true}) {
        for (bool decrypt : {false, true}) {
          SCOPED_TRACE(testing::Message() << "hardware " << hardware << " key " << keyLength
                                          << " cbc " << cbc << " decrypt " << decrypt);
          // The tool names key sizes in bits: a 24-byte key in CBC gives "aes-192-cbc".
          std::string name = "aes-" + std::to_string(8 * keyLength) + (cbc ? "-cbc" : "-ecb");
          Bytes expected;
          ASSERT_TRUE(kelmo_test::openssl_enc(name, keyBytes, cbc ? &ivStart : nullptr, decrypt,
                                              false, data, &expected));
          // A new copy for each case, because the call below advances it.
          Bytes iv = ivStart, out;
          EXPECT_EQ(run(Vrisk_aes, key.handle, decrypt, cbc ? &iv : nullptr, data, &out), 16);
          EXPECT_EQ(out, expected);
          if (cbc) {
            // The chaining value left behind is the last ciphertext block, which is the input when
            // decrypting and the output when encrypting.
            const Bytes& ciphertext = decrypt ? data : expected;
            EXPECT_EQ(iv, Bytes(ciphertext.end() - 16, ciphertext.end()));
          }
        }
      }
    }
  }
}

// The key length alone picks the form: 8 bytes for single DES, 16 for EDE with two keys, 24 for
// EDE with three. Vrisk_des is called the same way for each.
TEST(DesTest, MatchesOpensslForDesAndBothEdeForms) {
  const Bytes data = pattern_bytes(9 * 8, 3);
  const Bytes ivStart = pattern_bytes(8, 4);
  struct Case {
    const char* name;
    int keyLength;
    bool cbc;
    // Set for the single DES rows, which OpenSSL keeps in its legacy provider; the EDE forms work
    // without it.
    bool legacy;
  } cases[] = {
      {"des-ecb", 8, false, true},    {"des-cbc", 8, true, true},
      {"des-ede", 16, false, false},  {"des-ede-cbc", 16, true, false},
      {"des-ede3", 24, false, false}, {"des-ede3-cbc", 24, true, false},
  };
  for (const Case& c : cases) {
    const Bytes keyBytes = pattern_bytes(static_cast<size_t>(c.keyLength), 5);
    Key key;
    ASSERT_EQ(Vrisk_desKey(&key.handle, nullptr, 0, keyBytes.data(), c.keyLength), 0);
    for (bool decrypt : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " decrypt " << decrypt);
      Bytes expected;
      ASSERT_TRUE(kelmo_test::openssl_enc(c.name, keyBytes, c.cbc ? &ivStart : nullptr, decrypt,
                                          false, data, &expected,
                                          c.legacy ? kelmo_test::kLegacyProvider : ""));
      Bytes iv = ivStart, out;
      EXPECT_EQ(run(Vrisk_des, key.handle, decrypt, c.cbc ? &iv : nullptr, data, &out), 8);
      EXPECT_EQ(out, expected);
    }
  }
}

// A fixed answer that does not depend on the openssl tool. It is one block with a null iv, so the
// bare block function is compared.
TEST(DesTest, PublishedKnownAnswer) {
  // The worked example of the standard's textbook key 133457799BBCDFF1.
  Key key;
  const Bytes keyBytes = from_hex("133457799bbcdff1");
  ASSERT_EQ(Vrisk_desKey(&key.handle, nullptr, 0, keyBytes.data(), 8), 0);
  Bytes out;
  run(Vrisk_des, key.handle, false, nullptr, from_hex("0123456789abcdef"), &out);
  EXPECT_EQ(out, from_hex("85e813540f0ab405"));
}

// EDE encrypts, decrypts and encrypts again. A 16-byte key uses its first half for the third step
// too, so k1 k2 equals k1 k2 k1. With three equal keys the middle step undoes the first and single
// DES remains. The inequality catches a key setup that ignores the second half.
TEST(DesTest, KeyFormsAgreeAndParityIsIgnored) {
  const Bytes k1 = from_hex("0123456789abcdef"), k2 = from_hex("fedcba9876543210");
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Bytes data = pattern_bytes(32, 6);
  auto encrypt = [&](const Bytes& keyBytes) {
    Key key;
    // EXPECT, because ASSERT returns without a value and cannot be used in a lambda that returns
    // Bytes.
    EXPECT_EQ(
        Vrisk_desKey(&key.handle, nullptr, 0, keyBytes.data(), static_cast<int>(keyBytes.size())),
        0);
    Bytes iv(8, 0x5A), out;
    run(Vrisk_des, key.handle, false, &iv, data, &out);
    return out;
  };
  EXPECT_EQ(encrypt(concat({k1, k2})), encrypt(concat({k1, k2, k1})));
  EXPECT_EQ(encrypt(concat({k1, k1, k1})), encrypt(k1));
  EXPECT_NE(encrypt(concat({k1, k2})), encrypt(k1));

  // Flipping every parity bit (the low bit of each byte) changes nothing.
  Bytes flipped = k1;
  // For example 0x01 becomes 0x00 and 0x23 becomes 0x22, while the seven bits that DES uses in
  // each byte stay as they were.
  for (auto& b : flipped) b ^= 1;
  Key a, b;
  ASSERT_EQ(Vrisk_desKey(&a.handle, nullptr, 0, k1.data(), 8), 0);
  ASSERT_EQ(Vrisk_desKey(&b.handle, nullptr, 0, flipped.data(), 8), 0);
  // Stricter than comparing ciphertext: all bytes of the two key bodies must agree, so nothing in
  // a body may depend on the parity bits or be left unset.
  EXPECT_EQ(std::memcmp(a.handle, b.handle, sizeof(vrisk::DesKeyBody)), 0);
}

TEST(RijndaelTest, WideBlockReferenceVectors) {
  const Bytes key32 = from_hex("2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe");
  const Bytes plain32 =
      from_hex("3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8");
  // The key and plaintext may be longer than the case needs, and only their first keyLength and
  // blockLength bytes count. The first row thus uses 16 bytes of key32 and 24 of plain32.
  struct Case {
    int keyLength;
    int blockLength;
    Bytes key;
    Bytes plain;
    const char* cipher;
  } cases[] = {
      {16, 24, key32, plain32, "b24d275489e82bb8f7375e0d5fcdb1f481757c538b65148a"},
      {24, 24, key32, plain32, "725ae43b5f3161de806a7c93e0bca93c967ec1ae1b71e1cf"},
      {32, 24, key32, plain32, "0ebacf199e3315c2e34b24fcc7c46ef4388aa475d66c194c"},
      {16, 32, key32, plain32, "7d15479076b69a46ffb3b3beae97ad8313f622f67fedb487de9f06b9ed9c8f19"},
      {24, 32, key32, plain32, "5d7101727bb25781bf6715b0e6955282b9610e23a43c2eb062699f0ebf5887b2"},
      {32, 32, key32, plain32, "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a"},
      // Variable-key answers: key 80 00 .. 00, all-zero plaintext.
      {32, 24, from_hex("80" + std::string(62, '0')), Bytes(24, 0),
       "06eb844dec23f29f029be85fdce578cec5c663ce0c70403c"},
      {32, 32, from_hex("80" + std::string(62, '0')), Bytes(32, 0),
       "e62abce069837b65309be4eda2c0e149fe56c07b7082d3287f592c4a4927a277"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.keyLength << " block " << c.blockLength);
    Key key;
    ASSERT_EQ(Vrisk_aesKey(&key.handle, nullptr, 0, c.key.data(), c.keyLength, c.blockLength), 0);
    const Bytes plain(c.plain.begin(), c.plain.begin() + c.blockLength);
    Bytes out, back;
    EXPECT_EQ(run(Vrisk_aes, key.handle, false, nullptr, plain, &out), c.blockLength);
    EXPECT_EQ(out, from_hex(c.cipher));
    // The vector fixes the encryption; decrypting that result then ties the inverse to the same
    // vector.
    run(Vrisk_aes, key.handle, true, nullptr, out, &back);
    EXPECT_EQ(back, plain);
  }
}

// The nine pairs are checked only against themselves, which matters most for the 24- and 32-byte
// blocks, as AES in the openssl tool has 16-byte blocks alone. Five blocks make the chain run
// across several steps.
TEST(RijndaelTest, CbcRoundTripForEveryKeyAndBlockLength) {
  for (int blockLength : {16, 24, 32}) {
    for (int keyLength : {16, 24, 32}) {
      SCOPED_TRACE(testing::Message() << "key " << keyLength << " block " << blockLength);
      const Bytes keyBytes = pattern_bytes(static_cast<size_t>(keyLength), 7);
      const Bytes data = pattern_bytes(static_cast<size_t>(5 * blockLength), 8);
      Key key;
      ASSERT_EQ(Vrisk_aesKey(&key.handle, nullptr, 0, keyBytes.data(), keyLength, blockLength), 0);
      // ivCopy is taken before the encryption advances iv, since decryption has to start from the
      // same value.
      Bytes iv = pattern_bytes(static_cast<size_t>(blockLength), 9), ivCopy = iv, cipher, back;
      run(Vrisk_aes, key.handle, false, &iv, data, &cipher);
      // Without this a cipher that merely copied its input would pass the round trip.
      EXPECT_NE(cipher, data);
      run(Vrisk_aes, key.handle, true, &ivCopy, cipher, &back);
      EXPECT_EQ(back, data);
      EXPECT_EQ(iv, ivCopy);  // both end on the last ciphertext block
    }
  }
}

// Key makers of both ciphers at their common block length for the contract
// cases below.
struct Maker {
  const char* name;
  Vrisk_blockFunction cipher;
  // Block length in bytes. It sizes the data and the iv in the contract test and is the value the
  // cipher must return.
  int block;
  int keyLength;
  bool hardware;
};

// Tells the ciphers apart by function pointer. DES takes no block length, as its block is fixed at
// 8 bytes; any other entry goes to Vrisk_aesKey. The caller owns the object left in handle.
int make_key(const Maker& m, void** handle) {
  const Bytes keyBytes = pattern_bytes(static_cast<size_t>(m.keyLength), 10);
  if (m.cipher == Vrisk_des) return Vrisk_desKey(handle, nullptr, 0, keyBytes.data(), m.keyLength);
  return Vrisk_aesKey(handle, nullptr, 0, keyBytes.data(), m.keyLength, m.block);
}

// The first AES row asks for no hardware, so the table core is covered even on processors that
// have the instructions.
std::vector<Maker> makers() {
  std::vector<Maker> all = {{"aes128-table", Vrisk_aes, 16, 16, false},
                            {"rijndael-24", Vrisk_aes, 24, 32, false},
                            {"rijndael-32", Vrisk_aes, 32, 24, false},
                            {"3des", Vrisk_des, 8, 24, false}};
  if (vrisk::aes_cpu_has_instructions())
    all.push_back({"aes256-hardware", Vrisk_aes, 16, 32, true});
  return all;
}

// Decryption in place over many blocks, on every core: the grouped cores
// read each group whole, with the ciphertext before it, before writing it.
TEST(AesTest, LongInPlaceDecryptionMatchesSeparateOutput) {
  // Fifty blocks are three groups of sixteen and two blocks over, or six groups of eight and two
  // over, so both the grouped path and the tail run in place.
  const Bytes data = pattern_bytes(50 * 16, 21);
  const Bytes ivStart = pattern_bytes(16, 22), keyBytes = pattern_bytes(16, 23);
  for (bool hardware : core_paths()) {
    CorePath path(hardware);
    Key key;
    ASSERT_EQ(Vrisk_aesKey(&key.handle, nullptr, 0, keyBytes.data(), 16, 16), 0);
    for (bool cbc : {false, true}) {
      SCOPED_TRACE(testing::Message() << "hardware " << hardware << " cbc " << cbc);
      Bytes iv = ivStart, separate;
      run(Vrisk_aes, key.handle, true, cbc ? &iv : nullptr, data, &separate);
      Bytes inPlace = data, ivInPlace = ivStart;
      // Called directly because run always supplies its own output buffer and so cannot make input
      // and output the same.
      ASSERT_EQ(Vrisk_aes(key.handle, 1, cbc ? ivInPlace.data() : nullptr, inPlace.data(),
                          inPlace.data(), static_cast<int>(inPlace.size())),
                16);
      EXPECT_EQ(inPlace, separate);
      // By the end the last ciphertext block has been overwritten with plaintext, so the function
      // must save it beforehand. In ECB both values are still ivStart.
      EXPECT_EQ(ivInPlace, iv);
    }
  }
}

TEST(BlockContractTest, SplitCallsMacWithoutOutputAndInPlace) {
  for (const Maker& m : makers()) {
    SCOPED_TRACE(m.name);
    CorePath path(m.hardware);
    Key key;
    ASSERT_EQ(make_key(m, &key.handle), 0);
    const Bytes data = pattern_bytes(static_cast<size_t>(11 * m.block), 11);
    const Bytes ivStart = pattern_bytes(static_cast<size_t>(m.block), 12);
    // A length of zero is accepted with null data pointers and simply reports the block length.
    EXPECT_EQ(m.cipher(key.handle, 0, nullptr, nullptr, nullptr, 0), m.block);

    for (bool decrypt : {false, true}) {
      SCOPED_TRACE(decrypt ? "decrypt" : "encrypt");
      Bytes ivWhole = ivStart, whole;
      run(m.cipher, key.handle, decrypt, &ivWhole, data, &whole);

      // Two calls over the halves continue one chain.
      const Bytes first(data.begin(), data.begin() + 4 * m.block);
      // The cut leaves four and seven blocks. For 24-byte blocks that is 96 and 168 of the 264
      // bytes.
      const Bytes second(data.begin() + 4 * m.block, data.end());
      // The same ivSplit goes through both calls; it is the only state that links them.
      Bytes ivSplit = ivStart, out1, out2;
      run(m.cipher, key.handle, decrypt, &ivSplit, first, &out1);
      run(m.cipher, key.handle, decrypt, &ivSplit, second, &out2);
      out1.insert(out1.end(), out2.begin(), out2.end());
      EXPECT_EQ(out1, whole);
      EXPECT_EQ(ivSplit, ivWhole);

      // Without output only the chaining value moves; encrypting it is the
      // CBC-MAC, the last ciphertext block.
      Bytes ivMac = ivStart;
      EXPECT_EQ(run(m.cipher, key.handle, decrypt, &ivMac, data, nullptr), m.block);
      EXPECT_EQ(ivMac, ivWhole);
      const Bytes& ciphertext = decrypt ? data : whole;
      EXPECT_EQ(ivMac, Bytes(ciphertext.end() - m.block, ciphertext.end()));

      // In place, CBC and ECB.
      Bytes buffer = data, ivInPlace = ivStart;
      // A direct call again, to pass one buffer as input and output. When decrypting, each
      // ciphertext block is still needed for the block after it, although its place is being
      // overwritten.
      m.cipher(key.handle, decrypt, ivInPlace.data(), buffer.data(), buffer.data(),
               static_cast<int>(buffer.size()));
      EXPECT_EQ(buffer, whole);
      // ECB needs its own reference, since whole was made with chaining.
      Bytes ecb, ecbInPlace = data;
      run(m.cipher, key.handle, decrypt, nullptr, data, &ecb);
      m.cipher(key.handle, decrypt, nullptr, ecbInPlace.data(), ecbInPlace.data(),
               static_cast<int>(ecbInPlace.size()));
      EXPECT_EQ(ecbInPlace, ecb);
    }
  }
}

TEST(BlockContractTest, RefusesBadKeysLengthsAndObjects) {
  const Bytes bytes = pattern_bytes(40, 13);
  Key key;
  // Each of these four calls has one bad argument: a key length of 20, a nonzero third argument, a
  // block length of 20, and a DES key length of 12. The handle must still be null after all of
  // them, so a refusal leaves no object behind.
  EXPECT_EQ(Vrisk_aesKey(&key.handle, nullptr, 0, bytes.data(), 20, 16), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_aesKey(&key.handle, nullptr, 1, bytes.data(), 16, 16), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_aesKey(&key.handle, nullptr, 0, bytes.data(), 16, 20), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_desKey(&key.handle, nullptr, 0, bytes.data(), 12), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(key.handle, nullptr);

  Key aes, des;
  // A 24-byte block on purpose, so that the usual length of 16 is not a whole number of blocks
  // below.
  ASSERT_EQ(Vrisk_aesKey(&aes.handle, nullptr, 0, bytes.data(), 16, 24), 0);
  ASSERT_EQ(Vrisk_desKey(&des.handle, nullptr, 0, bytes.data(), 8), 0);
  unsigned char out[48];
  EXPECT_EQ(Vrisk_aes(aes.handle, 0, nullptr, bytes.data(), out, 16), Vrisk_ERR_UNSUPPORTED);
  // Minus 24 is a multiple of the block length, so a remainder test alone would let it through.
  EXPECT_EQ(Vrisk_aes(aes.handle, 0, nullptr, bytes.data(), out, -24), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_des(des.handle, 0, nullptr, bytes.data(), out, 12), Vrisk_ERR_UNSUPPORTED);
  // Here and in the next call the key object belongs to the other cipher while the length suits
  // the function called, so the object's type has to be checked.
  EXPECT_EQ(Vrisk_aes(des.handle, 0, nullptr, bytes.data(), out, 16), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_des(aes.handle, 0, nullptr, bytes.data(), out, 8), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_des(nullptr, 0, nullptr, bytes.data(), out, 8), Vrisk_ERR_UNSUPPORTED);
}

TEST(BlockContractTest, KeyFunctionRebuildsAReusableObjectInPlace) {
  const Bytes first = pattern_bytes(32, 14), second = pattern_bytes(32, 15);
  Key key, fresh;
  // The longest key and block come first, so the smaller key that follows fits into the memory
  // already held.
  ASSERT_EQ(Vrisk_aesKey(&key.handle, nullptr, 0, first.data(), 32, 32), 0);
  void* address = key.handle;
  ASSERT_EQ(Vrisk_aesKey(&key.handle, nullptr, 0, second.data(), 16, 16), 0);
  EXPECT_EQ(key.handle, address);
  // A control made from the same bytes with no earlier contents. Equal output shows that nothing
  // of the first key affects the rebuilt one.
  ASSERT_EQ(Vrisk_aesKey(&fresh.handle, nullptr, 0, second.data(), 16, 16), 0);
  Bytes a, b;
  const Bytes data = pattern_bytes(16, 16);
  run(Vrisk_aes, key.handle, false, nullptr, data, &a);
  run(Vrisk_aes, fresh.handle, false, nullptr, data, &b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Vrisk_getType(key.handle), Vrisk_T_AES_KEY);

  // A DES key made over the AES object takes the same block when it fits.
  ASSERT_EQ(Vrisk_desKey(&key.handle, nullptr, 0, first.data(), 24), 0);
  EXPECT_EQ(key.handle, address);
  // The type must follow the new contents, because the cipher functions refuse an object of the
  // wrong kind.
  EXPECT_EQ(Vrisk_getType(key.handle), Vrisk_T_DES_KEY);
}

}  // namespace
