// The public decrypt routines: argument checks, the message formats, and
// the output buffer that passes to the caller.
#include <cstdlib>
#include <cstring>

#include "security/MSS/lib/qzmss_internal.h"

namespace qzmss {
namespace {

// Reads the message formats, allocates the plaintext and leaves the cipher work to the block
// loops. The routines that check their arguments pass on to the matching format routine, which can
// also be called directly and so repeats the tests it depends on. Plaintext is built in a local
// SecretBlock and reaches out only after the last check has passed, so a failed call hands over no
// partial plaintext. In the routines that set out->length before decrypting, later failures reset
// it through clearOutput.
constexpr RoutineTrace kAesTrace{296, 297, 299, 300};
constexpr RoutineTrace kDesTrace{301, 302, 304, 305};
// Not the ids of the kRsaTrace beside the block loops: both constants are local to their own
// source file, so the shared name does not clash.
constexpr RoutineTrace kRsaTrace{310, 311, 313, 314};
constexpr RoutineTrace kAes2Trace{345, 346, 348, 349};
constexpr RoutineTrace kAesRivTrace{350, 351, 353, 354};
constexpr RoutineTrace kDes2Trace{355, 356, 358, 359};
constexpr RoutineTrace kDesRivTrace{360, 361, 363, 364};
constexpr RoutineTrace kRsa2Trace{365, 366, 368, 369};
constexpr RoutineTrace kRsa3Trace{370, 371, 373, 374};

// Bytes before the ciphertext of the version-1 formats: format byte and L.
constexpr uint32_t kVersion1Header = 5;
// Size of L in the 0x02 format, where it heads the decrypted payload instead of standing in the
// clear header.
constexpr uint32_t kLengthBytes = 4;

void traceArguments(const RoutineTrace& ids, sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  traceEntry(ids, {traceItem(key), traceItem(in), traceItem(out)});
}

// Hands a block over to the output buffer.
void giveOutput(sec_buffer_t out, SecretBlock* block, uint32_t length) {
  out->length = length;
  // After the release the memory belongs to the holder of out, so this must be the last step that
  // uses the block.
  out->value = block->release();
}

// What a failure after the output was allocated leaves: nothing.
void clearOutput(sec_buffer_t out) {
  // Frees nothing: the allocated bytes are still held by the caller's local SecretBlock, and
  // out->value has not yet been pointed at them.
  out->length = 0;
  out->value = nullptr;
}

const unsigned char* bytesOf(sec_buffer_t buffer) {
  return static_cast<const unsigned char*>(buffer->value);
}

// True when in is a message of that format byte whose length past header
// bytes is a non-zero multiple of block (at least one byte past them for
// the RSA formats, which the block loop then reads in key-sized blocks).
bool fitsFormat(sec_buffer_t in, unsigned char format, uint32_t header, uint32_t block) {
  // The order matters: length > header keeps the unsigned subtraction from wrapping and guarantees
  // that byte 0 exists. The INT32_MAX bound covers the later casts to int. With a header of 5 and
  // a block of 16, 37 bytes fit (32 past the header) and 40 do not.
  return in->length > header && in->length <= INT32_MAX && (in->length - header) % block == 0 &&
         bytesOf(in)[0] == format;
}

// The routines without the argument check still refuse what they cannot
// read at all: no input bytes or no output buffer.
qz_int32_t presentArguments(const char* routine, sec_buffer_t in, sec_buffer_t out) {
  // Must run before fitsFormat or any read of the header, since those use in without a null test.
  if (!in || in->length == 0 || !in->value) return badParameter(routine, 2, in);
  if (!out) return badParameter(routine, 3, nullptr);
  return 0;
}

// A public routine: check of arguments and of its own key types, then the
// routine that reads the format.
qz_int32_t checkedCall(const char* routine, const RoutineTrace& ids, KeyFamily family,
                       sec_key_t key, sec_buffer_t in, sec_buffer_t out,
                       qz_int32_t (*format_routine)(sec_key_t, sec_buffer_t, sec_buffer_t)) {
  // The format routine writes its own entry and exit records, so a checked call leaves a nested
  // pair in the trace.
  traceArguments(ids, key, in, out);
  qz_int32_t rc = mss__check_args(routine, key, in, out);
  // The key is read only once mss__check_args has accepted it. Each step runs only while rc is 0,
  // so the first failure is the one returned.
  if (rc == 0 && keyFamily(key->type) != family) rc = badKeyType(MSS_E_ARGUMENT, key->type);
  if (rc == 0) rc = format_routine(key, in, out);
  return traceExit(ids, rc);
}

// Symmetric version 1 with the block size of the family.
qz_int32_t symmetricVersion1(const char* format_name, const char* routine, KeyFamily family,
                             sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  // Repeated here because the format routines can be called without checkedCall. The family also
  // fixes the block size used below.
  if (!key || keyFamily(key->type) != family)
    return badKeyType(MSS_E_ARGUMENT, key ? key->type : 0);
  if (qz_int32_t rc = presentArguments(routine, in, out)) return rc;
  const uint32_t block = family == KeyFamily::kAes ? 16 : 8;
  // The layout is byte 01, four bytes of L with the high byte first, then whole cipher blocks. A
  // failure up to this point leaves out untouched.
  if (!fitsFormat(in, 0x01, kVersion1Header, block)) return badBuffer(format_name, in->length);
  const uint32_t plain_length = readBigEndian32(bytesOf(in) + 1);
  const uint32_t cipher_length = in->length - kVersion1Header;
  // A length beyond what the ciphertext holds would leave bytes unwritten.
  if (plain_length > cipher_length) return badBuffer(format_name, in->length);
  // Sized for the full ciphertext, not for L, because the cipher writes whole blocks. With L = 20
  // under AES, a 37-byte message gives 32 bytes of output, cut to 20 afterwards.
  SecretBlock output(cipher_length);
  if (!output.ok()) {
    out->value = nullptr;
    return noMemory(routine, cipher_length);
  }
  out->length = cipher_length;
  // The const is cast away only because the descriptor's pointer is not const; the bytes serve as
  // cipher input. The 5 is kVersion1Header.
  sec_buffer_desc ciphertext{cipher_length, const_cast<unsigned char*>(bytesOf(in)) + 5};
  const qz_int32_t rc =
      mss__sym_decrypt_message(key, &ciphertext, static_cast<int>(cipher_length), output.data());
  // out->length already holds the ciphertext length here, so a plain return would leave the caller
  // a length without data.
  if (rc != 0) {
    clearOutput(out);
    return rc;
  }
  output.shrink(plain_length);
  giveOutput(out, &output, plain_length);
  return 0;
}

// The random-IV format with the block size of the family.
qz_int32_t randomIv(const char* routine, KeyFamily family, sec_key_t key, sec_buffer_t in,
                    sec_buffer_t out) {
  if (!key || keyFamily(key->type) != family)
    return badKeyType(MSS_E_ARGUMENT, key ? key->type : 0);
  if (qz_int32_t rc = presentArguments(routine, in, out)) return rc;
  const uint32_t block = family == KeyFamily::kAes ? 16 : 8;
  // The message is the IV block followed by at least one cipher block, with no format byte or
  // length field. This also keeps the subtraction below above zero.
  if (in->length <= block || in->length > INT32_MAX || in->length % block != 0)
    return badBuffer(routine, in->length);
  SecretBlock output(in->length - block);
  if (!output.ok()) return noMemory(routine, in->length - block);
  // Goes in as the room in output and comes back as the plaintext length. A 24-byte DES message
  // gives 16 bytes of room; a last decrypted byte of 3 brings length back as 12.
  int length = static_cast<int>(in->length - block);
  const qz_int32_t rc = mss__sym_riv_decrypt_message(key, in, &length, output.data());
  // No clearing is needed: this routine writes to out only through giveOutput, so a failure leaves
  // it as the caller passed it.
  if (rc != 0) return rc;
  output.shrink(static_cast<size_t>(length));
  giveOutput(out, &output, static_cast<uint32_t>(length));
  return 0;
}

}  // namespace
}  // namespace qzmss

using qzmss::KeyFamily;

extern "C" {

qz_int32_t mss_rsa_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  // The family check in checkedCall and the one in mss_rsa_decrypt_message2 both apply on this
  // path.
  return qzmss::checkedCall("mss_rsa_decrypt_message", qzmss::kRsaTrace, KeyFamily::kRsa, key, in,
                            out, mss_rsa_decrypt_message2);
}

// Reads the 0x01 format, where L stands unencrypted before the RSA blocks. L is therefore only a
// claim until the block loop reports how many bytes it really produced.
qz_int32_t mss_rsa_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  qzmss::traceArguments(qzmss::kRsa2Trace, key, in, out);
  const char* routine = "mss_rsa_decrypt_message2";
  if (!key || qzmss::keyFamily(key->type) != KeyFamily::kRsa)
    return qzmss::traceExit(qzmss::kRsa2Trace,
                            qzmss::badKeyType(MSS_E_ARGUMENT, key ? key->type : 0));
  if (qz_int32_t rc = qzmss::presentArguments(routine, in, out))
    return qzmss::traceExit(qzmss::kRsa2Trace, rc);
  // This size comes from the key type, while the block loop takes its own from the imported key;
  // the comparison of written below catches a shortfall if the two differ.
  const uint32_t m = static_cast<uint32_t>(qzmss::rsaBlockSize(key->type));
  if (!qzmss::fitsFormat(in, 0x01, qzmss::kVersion1Header, m))
    return qzmss::traceExit(qzmss::kRsa2Trace, qzmss::badBuffer(routine, in->length));
  const uint32_t plain_length = qzmss::readBigEndian32(qzmss::bytesOf(in) + 1);
  // The blocks' payload is shorter than the message: no L above it fits.
  if (plain_length > in->length)
    return qzmss::traceExit(qzmss::kRsa2Trace, qzmss::badBuffer(routine, in->length));
  qzmss::SecretBlock output(plain_length);
  if (!output.ok()) {
    out->value = nullptr;
    return qzmss::traceExit(qzmss::kRsa2Trace, qzmss::noMemory(routine, plain_length));
  }
  out->length = plain_length;
  int written = 0;
  qz_int32_t rc = qzmss::rsaBlockLoop(key, qzmss::bytesOf(in) + qzmss::kVersion1Header,
                                      static_cast<int>(in->length - qzmss::kVersion1Header),
                                      static_cast<int>(plain_length), output.data(), &written);
  // With 128-byte blocks, a 261-byte message holds two blocks and 252 payload bytes. L = 255
  // passes the coarse bound, but written stops at 252 and the message is refused; otherwise the
  // last 3 bytes would go out unset.
  if (rc == 0 && written != static_cast<int>(plain_length))
    rc = qzmss::badBuffer(routine, in->length);
  if (rc != 0) {
    qzmss::clearOutput(out);
    return qzmss::traceExit(qzmss::kRsa2Trace, rc);
  }
  qzmss::giveOutput(out, &output, plain_length);
  return qzmss::traceExit(qzmss::kRsa2Trace, 0);
}

// Reads the 0x02 format: one format byte, then RSA blocks whose payload begins with L. Since L is
// encrypted, its checks can only follow decryption.
qz_int32_t mss_rsa_decrypt_message3(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  qzmss::traceArguments(qzmss::kRsa3Trace, key, in, out);
  if (!key || qzmss::keyFamily(key->type) != KeyFamily::kRsa)
    return qzmss::traceExit(qzmss::kRsa3Trace,
                            qzmss::badKeyType(MSS_E_ARGUMENT, key ? key->type : 0));
  if (qz_int32_t rc = qzmss::presentArguments("mss_rsa_decrypt_message3", in, out))
    return qzmss::traceExit(qzmss::kRsa3Trace, rc);
  const uint32_t m = static_cast<uint32_t>(qzmss::rsaBlockSize(key->type));
  if (!qzmss::fitsFormat(in, 0x02, 1, m))
    return qzmss::traceExit(qzmss::kRsa3Trace,
                            qzmss::badBuffer("mss_rsa_decrypt_message3[1]", in->length));
  // Each block loses its two framing bytes. A 257-byte message with m = 128 has 2 blocks and a
  // capacity of 2 * 126 = 252, which leaves at most 248 for the plaintext after L.
  const uint32_t capacity = (in->length - 1) / m * (m - 2);
  qzmss::SecretBlock output(capacity);
  if (!output.ok()) {
    out->value = nullptr;
    return qzmss::traceExit(qzmss::kRsa3Trace,
                            qzmss::noMemory("mss_rsa_decrypt_message3", capacity));
  }
  out->length = capacity;
  int written = 0;
  // The whole capacity is asked for because L is not yet known, so all blocks are decrypted and
  // have their framing checked, provided the key's block size is m.
  qz_int32_t rc = qzmss::rsaBlockLoop(key, qzmss::bytesOf(in) + 1, static_cast<int>(in->length - 1),
                                      static_cast<int>(capacity), output.data(), &written);
  if (rc == 0) {
    // L must lie within what the blocks gave, not only within the capacity.
    const uint32_t filled = static_cast<uint32_t>(written);
    // With fewer than 4 bytes L cannot be read, and 0 stands in for it; the next test refuses that
    // case first, which also keeps its unsigned subtractions from wrapping.
    const uint32_t plain_length =
        filled >= qzmss::kLengthBytes ? qzmss::readBigEndian32(output.data()) : 0;
    if (filled < qzmss::kLengthBytes || plain_length > capacity - qzmss::kLengthBytes ||
        plain_length > filled - qzmss::kLengthBytes) {
      rc = qzmss::badBuffer("mss_rsa_decrypt_message3[2]", capacity);
    } else {
      // Source and target overlap, hence memmove. With L = 200, bytes 4 to 203 move to 0 to 199,
      // so the caller's buffer starts with the plaintext.
      std::memmove(output.data(), output.data() + qzmss::kLengthBytes, plain_length);
      output.shrink(plain_length);
      qzmss::giveOutput(out, &output, plain_length);
      return qzmss::traceExit(qzmss::kRsa3Trace, 0);
    }
  }
  // Reached both when the block loop fails and when L does not fit; out->length was set to the
  // capacity above and must not survive.
  qzmss::clearOutput(out);
  return qzmss::traceExit(qzmss::kRsa3Trace, rc);
}

qz_int32_t mss_aes_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  return qzmss::checkedCall("mss_aes_decrypt_message", qzmss::kAesTrace, KeyFamily::kAes, key, in,
                            out, mss_aes_decrypt_message2);
}

qz_int32_t mss_aes_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  qzmss::traceArguments(qzmss::kAes2Trace, key, in, out);
  // The helper returns its code from many places; wrapping the whole call gives each of them the
  // exit record.
  return qzmss::traceExit(
      qzmss::kAes2Trace,
      qzmss::symmetricVersion1("mss_aes_decrypt_message2", "mss_aes_decrypt_message2",
                               KeyFamily::kAes, key, in, out));
}

qz_int32_t mss_aes_riv_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  qzmss::traceArguments(qzmss::kAesRivTrace, key, in, out);
  // randomIv takes a single name for all its reports, so format failures here carry the public
  // routine's own name.
  return qzmss::traceExit(qzmss::kAesRivTrace, qzmss::randomIv("mss_aes_riv_decrypt_message2",
                                                               KeyFamily::kAes, key, in, out));
}

qz_int32_t mss_des_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  return qzmss::checkedCall("mss_des_decrypt_message", qzmss::kDesTrace, KeyFamily::kDes, key, in,
                            out, mss_des_decrypt_message2);
}

// Same layout as the AES version 1 format but with 8-byte blocks: L = 20 needs 24 bytes of
// ciphertext, 29 with the header.
qz_int32_t mss_des_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  qzmss::traceArguments(qzmss::kDes2Trace, key, in, out);
  // The format failure names the checking routine, as peers' logs know it.
  return qzmss::traceExit(
      qzmss::kDes2Trace,
      qzmss::symmetricVersion1("mss_des_decrypt_message", "mss_des_decrypt_message2",
                               KeyFamily::kDes, key, in, out));
}

// Takes an 8-byte IV from the front of the message, so the shortest accepted input is 16 bytes.
qz_int32_t mss_des_riv_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
  qzmss::traceArguments(qzmss::kDesRivTrace, key, in, out);
  return qzmss::traceExit(qzmss::kDesRivTrace, qzmss::randomIv("mss_des_riv_decrypt_message2",
                                                               KeyFamily::kDes, key, in, out));
}

}  // extern "C"
