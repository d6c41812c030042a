// The module's key checks, key-type lists, argument check and trace, and
// the node's RSA host keys of the security stand-in opening messages made
// for them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "quelt/tr/trace.h"
#include "security/MSS/mss_test_support.h"
#include "support/temp_root.h"

namespace mss_test {
namespace {

using MssChecksTest = RsaKeysTest;

// These tests call the module's helper checks directly and then its message openers, comparing
// return codes, the formatted text of the last error, the state of the output buffer and the trace
// file. The fixture supplies ready-made 512-bit and 1024-bit RSA keys and an openssl tool, so the
// tests mostly bend one byte, length or type at a time and look at which check answers. The last
// error, the trace settings and the files under a temporary root outlive a single call, so tests
// clear or restart them before reading. The final test runs both cipher families from several
// threads at once.
TEST_F(MssChecksTest, KeyTypeListsAndTheirCopy) {
  const qz_uint32_t all[] = {0x10101, 0x10202, 0x20203, 0x30204, 0x40305, 0x50306, 0x60207};
  // The comparison below is by memory, so order counts: in the symmetric list 0x60207 comes before
  // 0x30204, unlike in the full list.
  const qz_uint32_t symmetric[] = {0x10101, 0x10202, 0x20203, 0x60207, 0x30204};
  EXPECT_EQ(std::memcmp(mss__key_types, all, sizeof all), 0);
  EXPECT_EQ(std::memcmp(mss__sym_key_types, symmetric, sizeof symmetric), 0);
  EXPECT_EQ(mss__asym_key_types[0], 0x40305u);
  EXPECT_EQ(mss__asym_key_types[1], 0x50306u);
  for (qz_uint32_t type : all) {
    EXPECT_TRUE(mss__key_type_valid(type));
    // Each listed type must belong to exactly one family, which the next line states as the
    // negation of this one.
    EXPECT_EQ(mss__asym_key_type_valid(type), type == 0x40305 || type == 0x50306);
    EXPECT_EQ(mss__sym_key_type_valid(type), !mss__asym_key_type_valid(type));
  }
  // This differs from the listed 0x10101 only in its low byte, so the whole value has to match.
  EXPECT_FALSE(mss__key_type_valid(0x10103));

  sec_buffer_desc copy{0, nullptr};
  qz_int32_t count = 0;
  qz_uint32_t* keys = nullptr;
  ASSERT_EQ(mss__get_key_types(&copy, &count, &keys), 0);
  EXPECT_EQ(count, 7);
  // Seven types of four bytes each give 7 * 4 = 28.
  EXPECT_EQ(copy.length, 28u);
  // The returned pointer is the buffer's own storage, so the one release below ends the life of
  // both and keys must not be used after it.
  EXPECT_EQ(keys, copy.value);
  EXPECT_EQ(std::memcmp(keys, all, sizeof all), 0);
  sec_release_buffer(&copy);
}

TEST_F(MssChecksTest, KeyChecksByTypeLengthAndForm) {
  const Bytes des(8, 1), triple(24, 1), aes128(16, 1), aes256(32, 1);
  Bytes truncated = rsa1024_->pkcs8;
  // Half of the DER remains, so the length in its outer header promises more bytes than are there.
  truncated.resize(truncated.size() / 2);
  Bytes wrong_kind = rsa512_->public_blob;
  wrong_kind[0] = SEC_RSA_BLOB_PRIVATE;  // 69 bytes are no private blob
  struct Case {
    const char* name;
    uint32_t type;
    const Bytes* value;
    bool valid;   // mss__key_valid
    bool valid2;  // mss__key_valid2
  };
  // The two checks differ in the RSA rows. The first accepts DER, even 1024-bit DER under the 512
  // type, and compares a blob's kind with its length; the second refuses DER but lets the blob
  // with the changed kind byte pass.
  const Case cases[] = {
      {"DES", 0x10101, &des, true, true},
      {"DES of triple length", 0x10101, &triple, false, false},
      {"triple DES", 0x20203, &triple, true, true},
      {"AES-128", 0x60207, &aes128, true, true},
      {"AES-256 of 16 bytes", 0x30204, &aes128, false, false},
      {"AES-256", 0x30204, &aes256, true, true},
      {"512 public blob", 0x40305, &rsa512_->public_blob, true, true},
      {"512 private blob", 0x40305, &rsa512_->private_blob, true, true},
      {"1024 private blob", 0x50306, &rsa1024_->private_blob, true, true},
      {"1024 blob under the 512 type", 0x40305, &rsa1024_->public_blob, false, false},
      {"PKCS#8", 0x50306, &rsa1024_->pkcs8, true, false},
      {"SubjectPublicKeyInfo", 0x50306, &rsa1024_->spki, true, false},
      {"1024-bit DER under the 512 type", 0x40305, &rsa1024_->spki, true, false},
      {"truncated DER", 0x50306, &truncated, false, false},
      {"blob of the wrong kind for its length", 0x40305, &wrong_kind, false, true},
      {"unknown type", 0x70000, &des, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sec_key_desc key = typedKey(c.type, *c.value);
    EXPECT_EQ(mss__key_valid(&key), c.valid ? 1u : 0u);
    EXPECT_EQ(mss__key_valid2(&key), c.valid2 ? 1u : 0u);
  }
  // The type is known and 8 is the right DES length, so the null value alone makes the check fail.
  sec_key_desc no_value{0x10101, 0, 8, nullptr, nullptr};
  EXPECT_FALSE(mss__key_valid(&no_value));
}

TEST_F(MssChecksTest, RsaKeyTypeFollowsTheModulusSize) {
  struct Case {
    const Bytes* value;
    qz_int32_t rc;
    qz_uint32_t type;
  };
  const Bytes aes(16, 1);
  Bytes odd_blob = rsa512_->public_blob;
  // Bytes 1 and 2 hold the bit count, high byte first: 0x0200 is 512, and this change makes it
  // 0x0300.
  odd_blob[1] = 0x03;  // 768 bits
  const Case cases[] = {
      {&rsa512_->public_blob, 0, 0x40305},
      {&rsa512_->pkcs8, 0, 0x40305},
      {&rsa1024_->private_blob, 0, 0x50306},
      {&rsa1024_->spki, 0, 0x50306},
      {&aes, 29, 0},
      {&odd_blob, 27, 0},
  };
  for (const Case& c : cases) {
    sec_buffer_desc value = bufferOf(*c.value);
    qz_uint32_t type = 0;
    // The error is cleared for each case so that the message read below cannot be left over from
    // the case before.
    cu_clear_error_1();
    EXPECT_EQ(mss__rsa_key_type(&value, &type), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(type, c.type);
    }
    // Sixteen arbitrary bytes are no RSA key in any accepted form, which gives 29 with message
    // 574. A blob that can be read but has an unsupported size gives 27 with message 569 instead.
    if (c.rc == 29) {
      EXPECT_EQ(lastError().message, 574);
    }
    if (c.rc == 27) {
      EXPECT_EQ(lastError().message, 569);
      EXPECT_NE(lastError().text.find("Key type: 0xffffffff\nDecoded key type: -1\n"),
                std::string::npos)
          << lastError().text;
    }
  }
}

TEST_F(MssChecksTest, ArgumentCheckNamesThePositionAndStopsAtTheFirstFault) {
  sec_key_desc key = typedKey(0x50306, rsa1024_->private_blob);
  const Bytes bytes(133, 1);
  // The empty buffer has length 0 but a real address, so its refusal below comes from the length
  // and not from a null pointer.
  sec_buffer_desc in = bufferOf(bytes), empty{0, const_cast<unsigned char*>(bytes.data())};
  Output out;
  // All three arguments are null, yet only position 1 is reported, because the check ends at the
  // first one that fails.
  EXPECT_EQ(mss_rsa_decrypt_message(nullptr, nullptr, nullptr), 4);
  EXPECT_EQ(lastError().text,
            "2650-500 libqz_mss: Incorrect parameters provided to mss_rsa_decrypt_message.\n"
            "\tPositional parameter number: 1\n\tParameter value: 0x0\n");
  // The key is an RSA key given to the AES routine, but the empty input is reported first:
  // arguments are checked before the key is matched to the cipher.
  EXPECT_EQ(mss_aes_decrypt_message(&key, &empty, &out.desc), 4);
  EXPECT_NE(lastError().text.find("to mss_aes_decrypt_message.\n\tPositional parameter number: 2"),
            std::string::npos);
  EXPECT_EQ(mss_des_decrypt_message(&key, &in, nullptr), 4);
  EXPECT_NE(lastError().text.find("Positional parameter number: 3\n\tParameter value: 0x0"),
            std::string::npos);
  // An RSA key to the DES routine passes the generic check, then is refused.
  EXPECT_EQ(mss_des_decrypt_message(&key, &in, &out.desc), 4);
  EXPECT_EQ(lastError().message, 189);
  EXPECT_EQ(lastError().text,
            "2650-510 libqz_mss: The key provided does not have a\n"
            "\tsupported type (0x00050306) or is mal-formatted.\n");
  // The output was passed to two of the refused calls, and neither may have changed it.
  EXPECT_TRUE(out.untouched());
}

TEST_F(MssChecksTest, SchedulesAreCipherLibraryKeysOfTheirType) {
  SymmetricKey aes(SEC_KEY_TYPE_AES_128, Bytes(16, 3));
  SymmetricKey des(SEC_KEY_TYPE_3DES, Bytes(24, 4));
  EXPECT_EQ(Vrisk_getType(aes.key.schedule), Vrisk_T_AES_KEY);
  // The size is in bytes, so an AES-128 key gives 16.
  EXPECT_EQ(Vrisk_getSize(aes.key.schedule), 16);
  EXPECT_EQ(Vrisk_getType(des.key.schedule), Vrisk_T_DES_KEY);
  // Five bytes cannot make a DES key, so the cipher library itself refuses them and the schedule
  // pointer stays null.
  const Bytes odd(5, 1);
  sec_key_desc bad = typedKey(SEC_KEY_TYPE_DES, odd);
  EXPECT_EQ(mss__compute_des_schedule(&bad), 29);
  EXPECT_NE(lastError().text.find("Name of the failing routine: Vrisk_desKey\n"),
            std::string::npos);
  EXPECT_EQ(bad.schedule, nullptr);
  // A key whose schedule is of the other cipher fails in the block function.
  sec_key_desc swapped = aes.key;
  // Only the pointer is replaced; the value, type and length still describe a proper AES-128 key,
  // so the checks on those have nothing to refuse.
  swapped.schedule = des.key.schedule;
  // Version byte 1 and a big-endian length of 16, followed by one 16-byte block: the framing is
  // sound, so the failure has to come from the cipher call.
  Bytes message{0x01, 0, 0, 0, 16};
  message.resize(5 + 16, 0x5a);
  sec_buffer_desc in = bufferOf(message);
  Output out;
  EXPECT_EQ(mss_aes_decrypt_message(&swapped, &in, &out.desc), 29);
  EXPECT_NE(lastError().text.find("Name of the failing routine: Vrisk_aes\n"), std::string::npos);
  EXPECT_NE(lastError().text.find("security/MSS/crypto/qzmss_blocks.cc\nLine number: "),
            std::string::npos)
      << lastError().text;
  // The fault shows only once deciphering has begun, so the output ends up cleared, not untouched
  // as after a refused argument.
  EXPECT_TRUE(out.cleared());
}

TEST_F(MssChecksTest, TraceRecordsFollowTheApiLevelAndBadFramingIsTraced) {
  kelmo_test::TempRoot root;
  const std::string trace = root.at("/mss.trace");
  quelt_base::CTraceManager::setTraceFile(trace);
  const Bytes plain = kelmo_test::pattern_bytes(10, 1);
  const Bytes message = rsaVersion1(*tools_, *rsa512_, false, plain);
  sec_key_desc key = typedKey(SEC_KEY_TYPE_RSA_512, rsa512_->private_blob);
  sec_buffer_desc in = bufferOf(message);
  // A new file for each part (the facility keeps its file open).
  auto restart = [&]() {
    // The old file is removed before the name is set again, so the facility opens a new file and
    // earlier records cannot satisfy a later search.
    std::remove(trace.c_str());
    quelt_base::CTraceManager::setTraceFile(trace);
  };
  auto run = [&](const std::string& spec) {
    // The level is set before the restart, and the file is read after the call, so the returned
    // text holds the records of this one run.
    quelt_base::CTraceManager::setTraceSpec(spec);
    restart();
    Output out;
    EXPECT_EQ(mss_rsa_decrypt_message(&key, &in, &out.desc), 0);
    return root.read("/mss.trace");
  };
  EXPECT_EQ(run("_SEM:API=0"), "");
  EXPECT_EQ(mss__trace_detail_levels[2], 0);
  // Level 1: id records of entry and exit, of the routine and the ones it calls.
  std::string ids = run("_SEM:API=1");
  EXPECT_EQ(mss__trace_detail_levels[2], 1);
  for (const char* point :
       {"point 310\n", "point 365\n", "point 216\n", "point 219\n", "point 368\n", "point 313\n"})
    EXPECT_NE(ids.find(std::string("_SEM:API ") + point), std::string::npos) << point << ids;
  // Level 8: data records, the arguments at entry and the result at exit.
  std::string data = run("_SEM:API=8");
  EXPECT_NE(data.find("_SEM:API point 311 0x"), std::string::npos) << data;
  EXPECT_NE(data.find("_SEM:API point 314 0x0\n"), std::string::npos) << data;
  // Levels are not cumulative: at level 8 the id record of the entry is replaced by the data
  // record, not joined by it.
  EXPECT_EQ(data.find("point 310\n"), std::string::npos);
  // Any other level writes nothing.
  EXPECT_EQ(run("_SEM:API=2"), "");

  // The end record of a named function.
  quelt_base::CTraceManager::setTraceSpec("_SEM:API=1");
  restart();
  // A null name is accepted and gives 0; the named call after it is the one whose record is looked
  // for.
  EXPECT_EQ(mss__trace_routine_end(nullptr, 3), 0);
  mss__trace_routine_end("some_routine", 3);
  EXPECT_NE(root.read("/mss.trace").find("point 2 \"some_routine\""), std::string::npos);

  // A block with bad framing: record 1206 with n, k and i at Errors level 1.
  quelt_base::CTraceManager::setTraceSpec("_SEM:Errors=1");
  restart();
  Bytes bad = message;
  // One flipped bit in the ciphertext makes the whole block decrypt to unrelated bytes, which are
  // very unlikely to keep the 0x00 and 0xFF framing. The 0x40 in the record is the 64-byte modulus
  // of the 512-bit key.
  bad.back() ^= 1;
  sec_buffer_desc bad_in = bufferOf(bad);
  Output out;
  EXPECT_EQ(mss_rsa_decrypt_message(&key, &bad_in, &out.desc), 29);
  EXPECT_NE(root.read("/mss.trace").find("_SEM:Errors point 1206 0x40 0x1 0x0\n"),
            std::string::npos)
      << root.read("/mss.trace");
  // The registration leaves the caller's error object alone.
  EXPECT_EQ(lastError().message, 570);
  quelt_base::CTraceManager::setTraceSpec("");
  quelt_base::CTraceManager::setTraceFile("");
}

TEST_F(MssChecksTest, HostRsaKeysOpenMessagesMadeForThem) {
  kelmo_test::TempRoot node;
  sec_key_desc private_key{}, public_key{};
  // The root is new and holds no keys, so this first read has to create the pair and store it in
  // the two files checked below.
  ASSERT_EQ(sec_read_host_keys(nullptr, &private_key, &public_key), SEC_E_OK);
  EXPECT_EQ(private_key.type, SEC_KEY_TYPE_RSA_1024);
  EXPECT_EQ(private_key.length, 259);
  EXPECT_EQ(public_key.type, SEC_KEY_TYPE_RSA_1024);
  // A public blob is 5 bytes of header and the modulus: 5 + 128 = 133 here, and 5 + 64 = 69 for a
  // 512-bit key.
  EXPECT_EQ(public_key.length, 133);
  for (const char* file : {"/var/qz/sec/host_rsa.key", "/var/qz/sec/host_rsa.pub"}) {
    struct stat info;
    ASSERT_EQ(::stat(node.at(file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  // The same pair the next time.
  sec_key_desc again{};
  ASSERT_EQ(sec_read_host_keys(nullptr, nullptr, &again), SEC_E_OK);
  // Equal bytes show that the second read loaded the stored pair and did not make another.
  EXPECT_EQ(std::memcmp(again.value, public_key.value, 133), 0);
  sec_release_key(&again);

  // A peer enciphers for this node's public key with openssl; the node's
  // private key opens it.
  sec_buffer_desc spki{0, nullptr};
  ASSERT_EQ(sec__generate_pub_spki(static_cast<unsigned char*>(public_key.value), &spki), 0);
  // Only the size and the public key file are filled in, which is enough because the message is
  // enciphered with the public half.
  RsaKey host;
  host.bits = 1024;
  host.public_pem = tools_->at("/host.pub.der");
  tools_->write("/host.pub.der", std::string(static_cast<char*>(spki.value), spki.length));
  sec_release_buffer(&spki);
  // The field names the DER file just long enough for openssl to convert it; it is then pointed at
  // the PEM file, which is what the enciphering uses.
  tools_->openssl({"pkey", "-pubin", "-inform", "DER", "-in", host.public_pem, "-out",
                   tools_->at("/host.pub.pem")});
  host.public_pem = tools_->at("/host.pub.pem");
  // A 1024-bit block carries 126 bytes, so 300 bytes need three blocks and the host key is tried
  // on more than one.
  const Bytes plain = kelmo_test::pattern_bytes(300, 4);
  const Bytes message = rsaVersion1(*tools_, host, false, plain);
  sec_buffer_desc in = bufferOf(message);
  Output out;
  ASSERT_EQ(mss_rsa_decrypt_message(&private_key, &in, &out.desc), 0) << lastError().text;
  EXPECT_EQ(out.bytes(), plain);

  // Another host's public key, trusted under its name, is read back as it
  // was stored.
  sec_key_desc server = typedKey(SEC_KEY_TYPE_RSA_512, rsa512_->public_blob);
  ASSERT_EQ(sec_store_host_public_key("ms.example.com", &server), SEC_E_OK);
  sec_key_desc trusted{};
  // The name is looked up in a different case from the one it was stored under, and must still be
  // found.
  ASSERT_EQ(sec_read_host_keys("MS.example.com", nullptr, &trusted), SEC_E_OK);
  EXPECT_EQ(trusted.type, SEC_KEY_TYPE_RSA_512);
  ASSERT_EQ(trusted.length, static_cast<int32_t>(rsa512_->public_blob.size()));
  EXPECT_EQ(std::memcmp(trusted.value, rsa512_->public_blob.data(), rsa512_->public_blob.size()),
            0);
  sec_release_key(&trusted);
  sec_key_desc none{};
  // For a named host nothing is generated: an unknown name gives not found, unlike the first read
  // of the node's own keys.
  EXPECT_EQ(sec_read_host_keys("other", nullptr, &none), SEC_E_NOT_FOUND);
  // Asking for another host's private key is an argument error even though its public key is
  // stored.
  EXPECT_EQ(sec_read_host_keys("ms.example.com", &none, &trusted), SEC_E_ARGUMENT);
  // Only public blobs are trusted.
  sec_key_desc private_blob = typedKey(SEC_KEY_TYPE_RSA_512, rsa512_->private_blob);
  EXPECT_EQ(sec_store_host_public_key("ms2", &private_blob), SEC_E_TOKEN_TYPE);
  EXPECT_EQ(sec_delete_host_public_key("ms.example.com"), SEC_E_OK);
  EXPECT_EQ(sec_read_host_keys("ms.example.com", nullptr, &none), SEC_E_NOT_FOUND);
  sec_release_key(&private_key);
  sec_release_key(&public_key);
}

TEST_F(MssChecksTest, BlobConversionsRoundTripAndRefuseWhatIsNoKey) {
  for (const RsaKey* key : {rsa512_, rsa1024_}) {
    sec_buffer_desc der{0, nullptr};
    ASSERT_EQ(sec__generate_pub_spki(key->public_blob.data(), &der), 0);
    // The public form must match openssl's DER byte for byte; the private form below is turned
    // back into a blob before it is compared.
    EXPECT_EQ(Bytes(static_cast<unsigned char*>(der.value),
                    static_cast<unsigned char*>(der.value) + der.length),
              key->spki);
    sec_release_buffer(&der);
    ASSERT_EQ(sec__generate_prv_crpld(key->private_blob.data(), &der), 0);
    // The same key as openssl's PKCS#8, whatever order of fields it chose.
    EXPECT_EQ(blobOf(Bytes(static_cast<unsigned char*>(der.value),
                           static_cast<unsigned char*>(der.value) + der.length),
                     SEC_RSA_BLOB_PRIVATE),
              key->private_blob);
    sec_release_buffer(&der);
  }
  // The length starts at 7 so that the check for 0 proves the failing call reset it.
  sec_buffer_desc der{7, nullptr};
  EXPECT_EQ(sec__generate_pub_spki(rsa512_->private_blob.data(), &der), 29);
  EXPECT_EQ(lastError().message, 574);
  EXPECT_EQ(der.length, 0u);
  Bytes broken = rsa512_->private_blob;
  // In a 512-bit private blob p takes the 32 bytes from offset 3 to 34, after the 3-byte header.
  std::fill(broken.begin() + 3, broken.begin() + 35, 0);  // p = 0
  EXPECT_EQ(sec__generate_prv_crpld(broken.data(), &der), 29);
  EXPECT_EQ(sec__generate_prv_crpld(nullptr, &der), 4);
  EXPECT_EQ(lastError().message, 179);
}

TEST_F(MssChecksTest, ThreadsOpenMessagesAtTheSameTime) {
  const Bytes plain = kelmo_test::pattern_bytes(200, 6);
  const Bytes rsa_message = rsaVersion1(*tools_, *rsa512_, false, plain);
  const SymmetricCipher& aes = kSymmetricCiphers[4];
  const Bytes aes_value = kelmo_test::pattern_bytes(32, 7);
  const Bytes aes_message = symmetricVersion1(aes, aes_value, plain);
  SymmetricKey aes_key(aes.type, aes_value);
  sec_key_desc rsa_key = typedKey(SEC_KEY_TYPE_RSA_512, rsa512_->private_blob);
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop counter t is captured by value because it changes while the threads run; the rest
    // is captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Threads with even and odd t are out of step, so RSA and AES calls can overlap, and each
        // thread makes five of either kind.
        const bool use_rsa = (t + i) % 2 == 0;
        // The descriptor is copied for each call, but its value and schedule pointers are shared
        // by all threads, so the openers must not change what they point to.
        sec_key_desc key = use_rsa ? rsa_key : aes_key.key;
        sec_buffer_desc in = bufferOf(use_rsa ? rsa_message : aes_message);
        Output out;
        const qz_int32_t rc = use_rsa ? mss_rsa_decrypt_message(&key, &in, &out.desc)
                                      : mss_aes_decrypt_message(&key, &in, &out.desc);
        if (rc == 0 && out.bytes() == plain) ++opened;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads of ten messages each make 40; a wrong code or a wrong plain text in any thread
  // lowers the count.
  EXPECT_EQ(opened.load(), 40);
}

}  // namespace
}  // namespace mss_test
