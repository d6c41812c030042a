// The block loops under the decrypt routines: CBC over the DES and AES
// block functions with the fixed or the random IV, and the RSA block loop
// with its framing check.
#include <cstring>

#include "cipher/vrisk.h"
#include "quelt/sec/sec.h"
#include "security/MSS/lib/qzmss_internal.h"

namespace qzmss {
namespace {

// Decrypts whole blocks into a buffer the caller has already allocated; message headers are dealt
// with before these routines run. The two symmetric routines pick a block function by key family,
// take the IV from the key value or from the first block of the message, and cover the ciphertext
// with one call. The RSA path imports the key on each call, decrypts block by block, strips the
// framing and counts its output in written. traceExit passes the result code through, so one call
// both records and returns it.
constexpr RoutineTrace kSymTrace{206, 207, 209, 210};
constexpr RoutineTrace kRivTrace{211, 212, 214, 215};
constexpr RoutineTrace kRsaTrace{216, 217, 219, 220};
// Trace record of a block whose framing is wrong (category "Errors").
constexpr uint32_t kBadFramingRecord = 1206;
// Room of the IV buffer: the largest key value copied into it.
constexpr int kIvRoom = 32;

// block is the unit that message lengths are tested against, and name goes into the failure
// report. A null function marks an unsupported type; block is then 0, so callers must test
// function before taking a remainder by block.
struct BlockCipher {
  Vrisk_blockFunction function;
  const char* name;
  int block;
};

// The block function of a symmetric key type; function null for others.
BlockCipher blockCipherOf(qz_uint32_t type) {
  switch (keyFamily(type)) {
    case KeyFamily::kDes:
      return {Vrisk_des, "Vrisk_des", 8};
    case KeyFamily::kAes:
      return {Vrisk_aes, "Vrisk_aes", 16};
    default:
      return {nullptr, nullptr, 0};
  }
}

// All ones when value is zero, else zero; no branch.
unsigned allOnesIfZero(unsigned value) {
  // For a non-zero value, either it or its negation has bit 31 set, so the shift gives 1 and the
  // result is 1 - 1 = 0. Zero gives 0 - 1, which wraps to 0xFFFFFFFF. With 5, 5 | 0xFFFFFFFB has
  // bit 31 set and the result is 0.
  return (((value | (0u - value)) >> 31) & 1u) - 1u;
}

// An owned cipher-library handle, disposed of when it goes.
class Handle {
 public:
  Handle() = default;
  // Runs on each way out of the block loop, so the early returns there need no clean-up of their
  // own. A handle that was never filled is passed with null in it.
  ~Handle() { Vrisk_dispose(&handle_); }
  // A copy would dispose of the same library handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Output argument for the library calls that create a handle. Filling one object twice would
  // lose the first handle.
  void** address() { return &handle_; }
  void* get() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// The DER key material of an RSA key value into der: the blob conversions
// for blobs, a copy otherwise.
qz_int32_t derMaterial(sec_key_t key, SecretBlock* der) {
  const unsigned char* value = static_cast<const unsigned char*>(key->value);
  // Read without a length test: the block loop has already refused a null value or a length below
  // 1.
  const int kind = value[0];
  if (kind == SEC_RSA_BLOB_PUBLIC || kind == SEC_RSA_BLOB_PRIVATE) {
    // A blob's own header tells how many bytes the conversion reads: they
    // must be the key's bytes.
    const int bits = key->length >= 3 ? (value[1] << 8 | value[2]) : 0;
    // For 1024 bits, stored as 04 00, a public blob must have 5 + 128 = 133 bytes and a private
    // one 3 + 2 * 128 = 259.
    const int expected = kind == SEC_RSA_BLOB_PUBLIC ? 5 + bits / 8 : 3 + 2 * (bits / 8);
    // A blob of fewer than 3 bytes arrives here with bits at 0 and is refused, so the size bytes
    // are read only when present.
    if (bits == 0 || bits % 16 != 0 || key->length != expected)
      return MSS_BAD_KEY_VALUE(key->type, -1);
    sec_buffer_desc converted{0, nullptr};
    const int rc = kind == SEC_RSA_BLOB_PUBLIC ? sec__generate_pub_spki(value, &converted)
                                               : sec__generate_prv_crpld(value, &converted);
    if (rc != 0) return rc;
    *der = SecretBlock(converted.value, converted.length);
    return 0;
  }
  // Other values are copied as they stand; whether they decode as an RSA key is settled later by
  // Vrisk_key_decodeMaterial.
  SecretBlock copy(static_cast<size_t>(key->length));
  if (!copy.ok()) return noMemory("mss__rsa_decrypt_message:5", key->length);
  std::memcpy(copy.data(), value, static_cast<size_t>(key->length));
  *der = std::move(copy);
  return 0;
}

}  // namespace

namespace {

qz_int32_t blockLoop(sec_key_t key, const unsigned char* in, int in_length, int outlen,
                     unsigned char* outval, int* written) {
  if (!key || !key->value || key->length <= 0)
    return badParameter("mss__rsa_decrypt_message", 1, key);
  // Declared before rsa, so the key handle is disposed of before the context it was imported with.
  Handle context;
  int rc = Vrisk_getUnseededSwContext(context.address());
  if (rc < 0) return MSS_CIPHER_FAILED("Vrisk_getUnseededSwContext", rc);
  SecretBlock der;
  if (qz_int32_t failed = derMaterial(key, &der)) return failed;

  Vrisk_item_t items[9] = {};
  // Only the return code matters here: it tells public from private material and so picks the
  // import format. The items are not read again.
  const int code = Vrisk_key_decodeMaterial(der.data(), static_cast<int>(der.size()), items);
  int format = 0;
  if (code == Vrisk_KEY_RSA_PUBLIC) {
    format = 3;
  } else if (code == Vrisk_KEY_RSA_PRIVATE) {
    format = 2;
  } else {
    return MSS_BAD_KEY_VALUE(key->type, code);
  }
  Handle rsa;
  rc = Vrisk_importKey(rsa.address(), context.get(), format, der.data(),
                       static_cast<int>(der.size()));
  if (rc < 0) return MSS_CIPHER_FAILED("Vrisk_importKey", rc);
  const bool is_public = Vrisk_getType(rsa.get()) == Vrisk_T_RSA_PUBLIC;

  const int n = Vrisk_getSize(rsa.get());
  // A block needs two framing bytes and at least one of payload. The test also catches a negative
  // error code and keeps the division below from dividing by zero.
  if (n < 3) return MSS_CIPHER_FAILED("Vrisk_getSize", n);
  // Rounds down: bytes after the last whole block are not read. Input shorter than n gives k = 0,
  // and the loop then succeeds with written at 0.
  const int k = in_length / n;
  SecretBlock scratch(static_cast<size_t>(n));
  if (!scratch.ok()) return noMemory("mss__rsa_decrypt_message:10", n);
  const int payload = n - 2;
  for (int i = 0; i < k; ++i) {
    const unsigned char* block = in + static_cast<size_t>(i) * n;
    // The imported key decides the operation: a public key undoes a block made with the private
    // key, and the private key undoes one made with the public key.
    rc = is_public ? Vrisk_rsaEncrypt(rsa.get(), 0, nullptr, block, n, scratch.data())
                   : Vrisk_rsaDecrypt(rsa.get(), 0, nullptr, block, n, scratch.data());
    // scratch is reused, so a shorter result would leave bytes of the previous block to be taken
    // for this one's framing or payload.
    if (rc != n) return MSS_CIPHER_FAILED("Vrisk_rsa*crypt", rc);
    // One decision on both framing bytes, so a bad block tells nothing of
    // which byte was wrong.
    const unsigned framed =
        allOnesIfZero(scratch.data()[0]) & allOnesIfZero(scratch.data()[n - 1] ^ 0xFFu);
    // A good block is 00, then n - 2 payload bytes, then FF. On failure, the payload of earlier
    // blocks stays in outval and written keeps their total, so callers must go by the return code.
    if (framed == 0) {
      if (traceLevel(kErrors) == kIdRecords) {
        const uint32_t n_item = static_cast<uint32_t>(n), k_item = static_cast<uint32_t>(k),
                       i_item = static_cast<uint32_t>(i);
        tr_record_data_1(MSS_TRACE_COMPONENT, kErrors, kBadFramingRecord, 3, &n_item, 4u, &k_item,
                         4u, &i_item, 4u);
      }
      return MSS_BAD_MESSAGE();
    }
    const long long done = static_cast<long long>(payload) * i;
    // With n = 128 and outlen = 200, block 0 gives 126 bytes; block 1 would reach 252, so only 200
    // - 126 = 74 are copied and the loop ends. Blocks after that point are not decrypted. With
    // outlen 0, the first block is still decrypted and checked, but nothing is copied.
    if (static_cast<long long>(payload) * (i + 1) >= outlen) {
      const size_t last = static_cast<size_t>(outlen - done);
      if (last) std::memcpy(outval + done, scratch.data() + 1, last);
      *written = outlen;
      return 0;
    }
    std::memcpy(outval + done, scratch.data() + 1, static_cast<size_t>(payload));
    *written = static_cast<int>(done + payload);
  }
  return 0;
}

}  // namespace

// written starts at 0, so a failure before the first block reports no output. On success it can be
// below outlen when the blocks run out, which callers must compare for themselves.
qz_int32_t rsaBlockLoop(sec_key_t key, const unsigned char* in, int in_length, int outlen,
                        unsigned char* outval, int* written) {
  traceEntry(kRsaTrace,
             {traceItem(key), traceItem(in), static_cast<uint32_t>(outlen), traceItem(outval)});
  *written = 0;
  return traceExit(kRsaTrace, blockLoop(key, in, in_length, outlen, outval, written));
}

}  // namespace qzmss

extern "C" {

qz_int32_t mss__rsa_decrypt_message(sec_key_t key, sec_buffer_t in, int outlen,
                                    unsigned char* outval) {
  // The block loop counts in int, so longer input is refused before the cast. The key is tested
  // later, in the block loop.
  if (!in || !in->value || in->length > INT32_MAX)
    return qzmss::badParameter("mss__rsa_decrypt_message", 2, in);
  if (outlen < 0 || (outlen > 0 && !outval))
    return qzmss::badParameter("mss__rsa_decrypt_message", 4, outval);
  int written = 0;
  return qzmss::rsaBlockLoop(key, static_cast<const unsigned char*>(in->value),
                             static_cast<int>(in->length), outlen, outval, &written);
}

qz_int32_t mss__sym_decrypt_message(sec_key_t key, sec_buffer_t in, int outlen,
                                    unsigned char* outval) {
  qzmss::traceEntry(qzmss::kSymTrace, {qzmss::traceItem(key), qzmss::traceItem(in),
                                       static_cast<uint32_t>(outlen), qzmss::traceItem(outval)});
  const qzmss::BlockCipher cipher = qzmss::blockCipherOf(key ? key->type : 0);
  qz_int32_t rc = 0;
  // Must come first: for an unsupported type cipher.block is 0, and the remainder taken further
  // down would divide by zero.
  if (!key || !cipher.function) {
    rc = qzmss::badKeyType(MSS_E_KEY, key ? key->type : 0);
  } else if (!key->value || key->length != qzmss::symmetricKeyLength(key->type) ||
             key->length > qzmss::kIvRoom) {
    // The IV is copied from the key value: only a value of its type's length.
    rc = qzmss::badKeyType(MSS_E_KEY, key->type);
  } else if (!in || !in->value || in->length > static_cast<uint32_t>(outlen) ||
             in->length % cipher.block != 0 || !outval) {
    rc = qzmss::badBuffer("mss__sym_decrypt_message", in ? in->length : 0);
  } else {
    unsigned char iv[qzmss::kIvRoom] = {};
    std::memcpy(iv, key->value, static_cast<size_t>(key->length));
    const int result =
        cipher.function(key->schedule, 1, iv, static_cast<const unsigned char*>(in->value), outval,
                        static_cast<int>(in->length));
    // The buffer holds a copy of key bytes, so it is cleared whether or not the cipher succeeded.
    qzmss::wipe(iv, sizeof iv);
    if (result < 0) rc = MSS_CIPHER_FAILED(cipher.name, result);
  }
  return qzmss::traceExit(qzmss::kSymTrace, rc);
}

// outlen works both ways: on entry the room in outval, on success the plaintext length. On failure
// it keeps the entry value.
qz_int32_t mss__sym_riv_decrypt_message(sec_key_t key, sec_buffer_t in, int* outlen,
                                        unsigned char* outval) {
  qzmss::traceEntry(qzmss::kRivTrace, {qzmss::traceItem(key), qzmss::traceItem(in),
                                       qzmss::traceItem(outlen), qzmss::traceItem(outval)});
  const qzmss::BlockCipher cipher = qzmss::blockCipherOf(key ? key->type : 0);
  qz_int32_t rc = 0;
  // The length tests below demand at least one block after the IV, since the filler count is read
  // from the last decrypted byte.
  if (!key || !cipher.function) {
    rc = qzmss::badKeyType(MSS_E_KEY, key ? key->type : 0);
  } else if (!in || !in->value || !outlen || !outval || in->length > INT32_MAX ||
             in->length <= static_cast<uint32_t>(cipher.block) || in->length % cipher.block != 0 ||
             static_cast<long long>(in->length) - cipher.block > *outlen) {
    rc = qzmss::badBuffer("mss__sym_riv_decrypt_message", in ? in->length : 0);
  } else {
    const unsigned char* bytes = static_cast<const unsigned char*>(in->value);
    const int length = static_cast<int>(in->length) - cipher.block;
    unsigned char iv[qzmss::kIvRoom] = {};
    std::memcpy(iv, bytes, static_cast<size_t>(cipher.block));
    const int result = cipher.function(key->schedule, 1, iv, bytes + cipher.block, outval, length);
    if (result < 0) {
      rc = MSS_CIPHER_FAILED(cipher.name, result);
    } else {
      // The last byte holds the filler count less one. For a 48-byte AES message, 32 bytes are
      // decrypted; a last byte of 4 means 5 filler bytes and a plaintext of 27. Filler equal to
      // length gives an empty plaintext.
      const int filler = outval[length - 1] + 1;
      if (filler > length)
        rc = MSS_BAD_MESSAGE();
      else
        *outlen = length - filler;
    }
  }
  return qzmss::traceExit(qzmss::kRivTrace, rc);
}

}  // extern "C"
