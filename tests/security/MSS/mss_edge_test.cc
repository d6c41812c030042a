// Edge cases of the message formats as one table: each case builds a
// message (with the openssl tool where it needs real blocks), calls one
// routine and checks the code, the catalog message and what the output
// buffer holds afterwards.
#include <gtest/gtest.h>

#include <functional>

#include "security/MSS/mss_test_support.h"

namespace mss_test {
namespace {

using Routine = qz_int32_t (*)(sec_key_t, sec_buffer_t, sec_buffer_t);

// One table drives a single test. Each row has a builder that makes a message and sets the key,
// the routine to call, and the expected code, message number and state of the output. The test
// makes the RSA keys once, runs each builder, adds a schedule to symmetric keys, calls the routine
// and compares the results. The expected state tells how far a failing call got: untouched if it
// was refused before the output was used, cleared if it failed later.
enum class After { kPlain, kUntouched, kCleared };

// The RSA keys are passed in when the object is made, and the symmetric keys have fixed patterns.
// The object must outlive the table run, because the builders take it by reference.
struct Keys {
  RsaKey rsa512, rsa1024;
  Bytes aes256 = kelmo_test::pattern_bytes(32, 1);
  Bytes des = kelmo_test::pattern_bytes(8, 2);
};

struct EdgeCase {
  const char* name;
  // Builds the message and the key (into the given storage) and says which
  // routine opens it and what it should give.
  std::function<Bytes(kelmo_test::ReferenceTools&, Keys&, sec_key_desc*, Bytes* plain)> build;
  Routine routine;
  int code;
  // This number and the text part are compared only when the expected code is not 0, so successful
  // rows just give 0 here.
  int message;
  After after;
  const char* text_part = "";  // a part of the formatted message
};

// The first part is taken by value and extended, so the caller's bytes stay as they were and calls
// can be nested.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Five bytes: the version 0x01 and the length L, high byte first. A length of 200 gives 01 00 00
// 00 C8.
Bytes version1Header(uint32_t length) {
  Bytes header{0x01};
  appendBigEndian32(&header, length);
  return header;
}

// A block that decrypts (with the 1024-bit private key) to framing bytes
// other than 0x00 ... 0xFF.
Bytes badlyFramed(kelmo_test::ReferenceTools& tools, const RsaKey& key, unsigned char first,
                  unsigned char last) {
  Bytes block = kelmo_test::pattern_bytes(static_cast<size_t>(key.modulusBytes()), 3);
  // A full-size modulus has its top bit set, so a first byte of 0x00 or 0x01 keeps the block below
  // it and the raw operation can be undone exactly.
  block[0] = first;
  block[block.size() - 1] = last;
  return rawRsa(tools, key, false, block);
}

// An unlisted type gives the first cipher of the table and no error, so callers must pass a listed
// one.
const SymmetricCipher& cipherOf(uint32_t type) {
  for (const SymmetricCipher& cipher : kSymmetricCiphers)
    if (cipher.type == type) return cipher;
  return kSymmetricCiphers[0];
}

// The builders capture nothing and run only when the test calls them, so making the table needs
// neither keys nor openssl.
std::vector<EdgeCase> edgeCases() {
  return {
      {"RSA header only",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         // The five header bytes are the whole message, and no block follows even though L is 0.
         // The text names mss_rsa_decrypt_message2 although the row calls mss_rsa_decrypt_message.
         return version1Header(0);
       },
       mss_rsa_decrypt_message, 7, 245, After::kUntouched,
       "Invalid buffer provided for decryption routine (mss_rsa_decrypt_message2):buffer "
       "length(5)"},
      {"RSA partial block",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         Bytes message = rsaVersion1(tools, k.rsa1024, false, Bytes(10, 7));
         // One block of 128 bytes and one byte more: the length is no longer the header plus whole
         // blocks.
         message.push_back(0);
         return message;
       },
       mss_rsa_decrypt_message, 7, 245, After::kUntouched},
      {"RSA first framing byte wrong",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         return concat(version1Header(10), badlyFramed(tools, k.rsa1024, 0x01, 0xFF));
       },
       mss_rsa_decrypt_message, 29, 570, After::kCleared, "The decrypted message is not valid"},
      {"RSA last framing byte wrong",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         return concat(version1Header(10), badlyFramed(tools, k.rsa1024, 0x00, 0xFE));
       },
       mss_rsa_decrypt_message, 29, 570, After::kCleared},
      {"RSA bad framing in the second block",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         // 126 bytes fill the first block exactly, and L = 200 needs the second. The first block
         // opens correctly, yet the output must still be cleared when the second fails.
         const Bytes good = rsaBlocks(tools, k.rsa1024, false, Bytes(126, 1));
         return concat(concat(version1Header(200), good), badlyFramed(tools, k.rsa1024, 0, 0));
       },
       mss_rsa_decrypt_message, 29, 570, After::kCleared},
      {"RSA garbage blocks after L are not read",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes* plain) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         *plain = kelmo_test::pattern_bytes(50, 8);
         // 0xFF... is above the modulus: decrypting it would fail.
         return concat(rsaVersion1(tools, k.rsa1024, false, *plain), Bytes(128, 0xFF));
       },
       mss_rsa_decrypt_message, 0, 0, After::kPlain},
      {"RSA version 1 L beyond the blocks' payload",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         Bytes message = rsaVersion1(tools, k.rsa1024, false, Bytes(126, 4));
         // Index 4 is the lowest byte of L. 127 is still less than the 128 enciphered bytes, and
         // the fault leaves a cleared output.
         message[4] = 127;  // L = 127, one more than the block holds
         return message;
       },
       mss_rsa_decrypt_message, 7, 245, After::kCleared},
      {"RSA version 1 L far beyond the message",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         Bytes message = rsaVersion1(tools, k.rsa1024, false, Bytes(10, 4));
         // Index 1 is the highest byte of L, so L becomes 0xFF00000A, and the message is refused
         // with the output untouched.
         message[1] = 0xFF;
         return message;
       },
       mss_rsa_decrypt_message, 7, 245, After::kUntouched},
      {"RSA version 2 with L = c - 4",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes* plain) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         *plain = kelmo_test::pattern_bytes(2 * 126 - 4, 9);
         // Two blocks carry c = 252 bytes, and four of them hold the length inside the enciphered
         // part, so 248 bytes of text is the most that fits.
         return rsaVersion2(tools, k.rsa1024, false, *plain);
       },
       mss_rsa_decrypt_message3, 0, 0, After::kPlain},
      {"RSA version 2 with L = c - 3",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         // The text is the same 248 bytes but the stated length is 249, one more than fits. It is
         // enciphered, so it can be judged only after the blocks are opened, and the output is
         // cleared.
         return rsaVersion2(tools, k.rsa1024, false, Bytes(2 * 126 - 4, 1), 2 * 126 - 3);
       },
       mss_rsa_decrypt_message3, 7, 245, After::kCleared,
       "(mss_rsa_decrypt_message3[2]):buffer length(252)"},
      {"RSA version 2 header only",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.private_blob);
         return Bytes{0x02};
       },
       mss_rsa_decrypt_message3, 7, 245, After::kUntouched, "(mss_rsa_decrypt_message3[1])"},
      {"0x40305 with 1024-bit DER material, a trailing half block ignored",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes* plain) {
         *key = typedKey(SEC_KEY_TYPE_RSA_512, k.rsa1024.pkcs8);
         *plain = kelmo_test::pattern_bytes(100, 10);
         // The extra 64 bytes are a whole block for the 512 type but only half a block for the
         // 1024-bit key inside the DER. The length is therefore accepted, and the half block is
         // left unread.
         return concat(rsaVersion1(tools, k.rsa1024, false, *plain), Bytes(64, 0xEE));
       },
       mss_rsa_decrypt_message, 0, 0, After::kPlain},
      {"0x40305 with 1024-bit DER material, L beyond the whole blocks",
       [](auto& tools, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_512, k.rsa1024.pkcs8);
         Bytes message = concat(rsaVersion1(tools, k.rsa1024, false, Bytes(126, 2)), Bytes(64, 1));
         // Three blocks of 64 bytes would carry 3 * 62 = 186 bytes, enough for 180, but the real
         // key has one whole block of 128 bytes, which carries 126.
         message[4] = 180;  // the 64 bytes that do not fill a block carry nothing
         return message;
       },
       mss_rsa_decrypt_message, 7, 245, After::kCleared},
      {"AES key given to the RSA routine",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_AES_256, k.aes256);
         // Header and block length are right for a 1024-bit key, so the key type is the only thing
         // left to refuse.
         return concat(version1Header(1), Bytes(128, 1));
       },
       mss_rsa_decrypt_message, 4, 189, After::kUntouched, "supported type (0x00030204)"},
      {"AES key given to the unchecked RSA routine",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_AES_256, k.aes256);
         return concat(version1Header(1), Bytes(128, 1));
       },
       mss_rsa_decrypt_message2, 4, 189, After::kUntouched},
      {"DES key given to the AES routine",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_DES, k.des);
         // Sixteen bytes are whole blocks for DES and AES alike, so the refusal is due to the key
         // type and not to the length.
         return concat(version1Header(1), Bytes(16, 1));
       },
       mss_aes_decrypt_message2, 4, 189, After::kUntouched},
      {"plain PKCS#1 private key is refused at import",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_RSA_1024, k.rsa1024.pkcs1);
         return concat(version1Header(1), Bytes(128, 1));
       },
       mss_rsa_decrypt_message, 29, 568, After::kCleared,
       "Name of the failing routine: Vrisk_importKey"},
      {"blob whose header claims more bytes than the key has",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         // The key made from these bytes is used after the builder returns, so they are static and
         // not local.
         static Bytes blob;
         blob = k.rsa512.public_blob;
         blob[1] = 0x04;  // 1024 bits in a 69-byte blob
         *key = typedKey(SEC_KEY_TYPE_RSA_512, blob);
         return concat(version1Header(1), Bytes(64, 1));
       },
       mss_rsa_decrypt_message2, 27, 569, After::kCleared},
      {"AES header only",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_AES_256, k.aes256);
         return version1Header(0);
       },
       mss_aes_decrypt_message, 7, 245, After::kUntouched, "(mss_aes_decrypt_message2)"},
      {"DES partial block names the checking routine",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_DES, k.des);
         // Twelve bytes are one and a half DES blocks; with the header that makes the 17 in the
         // expected text.
         return concat(version1Header(1), Bytes(12, 1));
       },
       mss_des_decrypt_message2, 7, 245, After::kUntouched,
       "(mss_des_decrypt_message):buffer length(17)"},
      {"AES L beyond the decrypted length",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_AES_256, k.aes256);
         // Twenty bytes of text are filled up to two AES blocks, so L could be at most 32.
         Bytes message = symmetricVersion1(cipherOf(SEC_KEY_TYPE_AES_256), k.aes256, Bytes(20, 5));
         message[4] = 33;  // 32 bytes were enciphered
         return message;
       },
       mss_aes_decrypt_message, 7, 245, After::kUntouched},
      {"AES L equal to the decrypted length",
       [](auto&, Keys& k, sec_key_desc* key, Bytes* plain) {
         *key = typedKey(SEC_KEY_TYPE_AES_256, k.aes256);
         *plain = kelmo_test::pattern_bytes(32, 11);
         // The text fills two blocks exactly. This format takes its length from L and needs no
         // filler, so L = 32 is the upper limit and still accepted.
         return symmetricVersion1(cipherOf(SEC_KEY_TYPE_AES_256), k.aes256, *plain);
       },
       mss_aes_decrypt_message, 0, 0, After::kPlain},
      {"random IV, filler count beyond the text",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_DES, k.des);
         Bytes padded(8, 0x11);
         // The last byte of the text is the filler count p, and p + 1 bytes are dropped, the count
         // byte included.
         padded[7] = 8;  // p + 1 = 9 > 8
         const Bytes iv(8, 0x42);
         return concat(iv, opensslCbc(cipherOf(SEC_KEY_TYPE_DES), k.des, iv, padded));
       },
       mss_des_riv_decrypt_message2, 29, 570, After::kUntouched},
      {"random IV, filler count that leaves nothing",
       [](auto&, Keys& k, sec_key_desc* key, Bytes* plain) {
         *key = typedKey(SEC_KEY_TYPE_DES, k.des);
         Bytes padded(8, 0x11);
         // With p = 7 the 7 + 1 = 8 dropped bytes are the whole block: an empty text is a valid
         // result, one step below the refused case above.
         padded[7] = 7;
         const Bytes iv(8, 0x43);
         plain->clear();
         return concat(iv, opensslCbc(cipherOf(SEC_KEY_TYPE_DES), k.des, iv, padded));
       },
       mss_des_riv_decrypt_message2, 0, 0, After::kPlain},
      {"random IV, AES message of one block only",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_AES_256, k.aes256);
         // In this format the first block is the IV, so a 16-byte message has an IV and nothing to
         // decipher.
         return Bytes(16, 1);
       },
       mss_aes_riv_decrypt_message2, 7, 245, After::kUntouched, "(mss_aes_riv_decrypt_message2)"},
      {"random IV, DES message not in whole blocks",
       [](auto&, Keys& k, sec_key_desc* key, Bytes*) {
         *key = typedKey(SEC_KEY_TYPE_DES, k.des);
         // After the 8-byte IV only one byte is left, which is no whole block.
         return Bytes(9, 1);
       },
       mss_des_riv_decrypt_message2, 7, 245, After::kUntouched},
  };
}

TEST(MssEdgeCases, EachCaseGivesItsCodeMessageAndOutput) {
  kelmo_test::ReferenceTools tools;
  Keys keys{makeRsaKey(tools, 512), makeRsaKey(tools, 1024)};
  for (const EdgeCase& edge : edgeCases()) {
    SCOPED_TRACE(edge.name);
    sec_key_desc key{};
    Bytes plain;
    // The builder also fills in the key and, for rows that succeed, the expected text. The message
    // is kept in a named variable because the input descriptor made from it is used in the call
    // below.
    const Bytes message = edge.build(tools, keys, &key, &plain);
    // Symmetric keys get their schedule, as the caller makes it.
    const bool aes = key.type == SEC_KEY_TYPE_AES_256 || key.type == SEC_KEY_TYPE_AES_128;
    // The schedule follows the key's own type and not the routine called, so in the rows with a
    // mismatched key it is the type check that has to answer.
    if (aes) mss__compute_aes_schedule(&key);
    if (key.type == SEC_KEY_TYPE_DES) mss__compute_des_schedule(&key);
    sec_buffer_desc in = bufferOf(message);
    Output out;
    // Without this an error left by the previous row could satisfy the checks of this one.
    cu_clear_error_1();
    const qz_int32_t rc = edge.routine(&key, &in, &out.desc);
    // The schedule is given up as soon as the call returns, since the checks below look only at
    // the code, the error and the output.
    Vrisk_dispose(&key.schedule);
    EXPECT_EQ(rc, edge.code);
    if (edge.code != 0) {
      const LastError error = lastError();
      // The error object must carry the same code that the routine returned.
      EXPECT_EQ(error.id, edge.code);
      EXPECT_EQ(error.message, edge.message);
      EXPECT_EQ(error.catalog, "qzseclib.cat");
      EXPECT_NE(error.text.find(edge.text_part), std::string::npos) << error.text;
    }
    switch (edge.after) {
      case After::kPlain:
        EXPECT_EQ(out.bytes(), plain);
        break;
      case After::kUntouched:
        EXPECT_TRUE(out.untouched());
        break;
      case After::kCleared:
        EXPECT_TRUE(out.cleared());
        break;
    }
  }
}

}  // namespace
}  // namespace mss_test
