// mss_rsa_decrypt_message on a 4 KiB version-1 message under a 1024-bit
// private key, side by side with libcrypto doing the same raw RSA blocks:
// RSA_private_decrypt with RSA_NO_PADDING on each of the message's 33
// blocks. The module's call also does what the reference leaves out: it
// turns the key value into a key object each time (from PKCS#8 DER, or
// from the security library's private key blob through its conversion to
// PKCS#8), checks each block's framing, joins the payloads into the output
// block and wipes what it used.
#define OPENSSL_SUPPRESS_DEPRECATED  // RSA_private_decrypt is the reference
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/build_info.h"
#include "quelt/sec/sec.h"
#include "security/MSS/lib/qzmss.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kModulusBytes = 128;
constexpr int kPayloadBytes = kModulusBytes - 2;
constexpr int kMessageBytes = 4096;
constexpr int kBlocks = (kMessageBytes + kPayloadBytes - 1) / kPayloadBytes;

void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

struct Fixture {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(1024), EVP_PKEY_free};
  RSA* rsa = nullptr;
  Bytes pkcs8;
  Bytes blob;
  Bytes message;  // 0x01, L, the blocks

  Fixture() {
    require(key != nullptr, "keygen");
    rsa = EVP_PKEY_get1_RSA(key.get());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    require(length > 0, "pkcs8");
    pkcs8.assign(der, der + length);
    OPENSSL_free(der);
    sec_buffer_desc made{0, nullptr};
    require(sec__generate_rsa_blob(pkcs8.data(), static_cast<int32_t>(pkcs8.size()),
                                   SEC_RSA_BLOB_PRIVATE, &made) == 0,
            "blob");
    blob.assign(static_cast<unsigned char*>(made.value),
                static_cast<unsigned char*>(made.value) + made.length);
    sec_release_buffer(&made);

    message = {0x01, 0, 0, kMessageBytes >> 8, kMessageBytes & 0xff};
    for (int i = 0; i < kBlocks; ++i) {
      unsigned char block[kModulusBytes], enciphered[kModulusBytes];
      block[0] = 0x00;
      block[kModulusBytes - 1] = 0xFF;
      for (int j = 1; j < kModulusBytes - 1; ++j) block[j] = static_cast<unsigned char>(i * 7 + j);
      require(RSA_public_encrypt(kModulusBytes, block, enciphered, rsa, RSA_NO_PADDING) ==
                  kModulusBytes,
              "encrypt");
      message.insert(message.end(), enciphered, enciphered + kModulusBytes);
    }
  }
  ~Fixture() { RSA_free(rsa); }
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

void decryptWithModule(benchmark::State& state, const Bytes& value) {
  sec_key_desc key{SEC_KEY_TYPE_RSA_1024, 0, static_cast<int32_t>(value.size()),
                   const_cast<unsigned char*>(value.data()), nullptr};
  sec_buffer_desc in{static_cast<uint32_t>(fixture().message.size()), fixture().message.data()};
  for (auto _ : state) {
    sec_buffer_desc out{0, nullptr};
    if (mss_rsa_decrypt_message(&key, &in, &out) != 0 || out.length != kMessageBytes) {
      state.SkipWithError("did not decrypt");
      break;
    }
    sec_release_buffer(&out);
  }
  state.SetBytesProcessed(state.iterations() * kMessageBytes);
}

void BM_MssRsaDecrypt_Pkcs8(benchmark::State& state) {
  decryptWithModule(state, fixture().pkcs8);
}

void BM_MssRsaDecrypt_Blob(benchmark::State& state) {
  decryptWithModule(state, fixture().blob);
}

void BM_RsaPrivateDecryptNoPadding(benchmark::State& state) {
  const Bytes& message = fixture().message;
  unsigned char out[kModulusBytes];
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      const int length = RSA_private_decrypt(kModulusBytes, message.data() + 5 + i * kModulusBytes,
                                             out, fixture().rsa, RSA_NO_PADDING);
      if (length != kModulusBytes) state.SkipWithError("did not decrypt");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * kMessageBytes);
}

BENCHMARK(BM_MssRsaDecrypt_Pkcs8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MssRsaDecrypt_Blob)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPrivateDecryptNoPadding)->Unit(benchmark::kMicrosecond);

}  // namespace

KELMO_BENCHMARK_MAIN()
