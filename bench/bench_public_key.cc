// Public-key operations of the cipher library side by side with libcrypto's
// EVP interface, on the same keys (made by libcrypto and imported here):
// RSA-2048 PKCS#1 v1.5 signing of a SHA-256 digest (CRT, blinded, in both
// libraries) and verification with e = 65537, the RSA-1024 raw private
// operation, DSA with a 2048-bit p and 160-bit q signing and verifying a
// 20-byte digest, and Diffie-Hellman agreement in the 2048-bit group
// ffdhe2048.
#include <benchmark/benchmark.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cipher/vrisk.h"

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bytes = std::vector<unsigned char>;

// The condition is evaluated in every build, unlike an assert, so calls with side effects can
// stand inside it. Nothing in this program catches the exception, so a failed setup step ends the
// run before a bad key can be timed.
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

// Makes a key either from an algorithm name or from existing parameters; when parameters are
// given, the name is ignored because the context takes its type from them. The configure callback
// runs after keygen init, since the EVP setters apply to an operation that has already been
// initialised.
Pkey generate(const char* algorithm, void (*configure)(EVP_PKEY_CTX*),
              EVP_PKEY* parameters = nullptr) {
  PkeyContext context(parameters != nullptr
                          ? EVP_PKEY_CTX_new(parameters, nullptr)
                          : EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr),
                      EVP_PKEY_CTX_free);
  require(context != nullptr && EVP_PKEY_keygen_init(context.get()) == 1, "keygen init");
  if (configure != nullptr) configure(context.get());
  EVP_PKEY* key = nullptr;
  require(EVP_PKEY_keygen(context.get(), &key) == 1, "keygen");
  return Pkey(key, EVP_PKEY_free);
}

Pkey rsa_key(int bits) {
  return Pkey(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
}

// DSA needs two stages: domain parameters first (p of 2048 bits, q of 160), then a key generated
// from them. The 160-bit q is what makes a 20-byte digest fit exactly.
Pkey dsa_key() {
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
  require(EVP_PKEY_paramgen_init(context.get()) == 1, "paramgen init");
  EVP_PKEY_CTX_set_dsa_paramgen_bits(context.get(), 2048);
  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(context.get(), 160);
  EVP_PKEY* parameters = nullptr;
  require(EVP_PKEY_paramgen(context.get(), &parameters) == 1, "paramgen");
  // Ownership is taken before generate runs, because generate can throw and the parameters must be
  // released on that path too.
  Pkey owned(parameters, EVP_PKEY_free);
  return generate("DSA", nullptr, owned.get());
}

// The group is a named one, so there is no parameter stage as in dsa_key. The lambda captures
// nothing, which lets it convert to the plain function pointer that generate expects.
Pkey dh_key() {
  return generate("DH",
                  [](EVP_PKEY_CTX* context) { EVP_PKEY_CTX_set_dh_nid(context, NID_ffdhe2048); });
}

Bytes pkcs8_of(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
  // With der null, the encoder allocates the buffer and leaves der at its start, so der to der +
  // length is the whole encoding. Given a caller's buffer, it would instead advance the pointer
  // past the end.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  require(length > 0, "pkcs8");
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// Encodes the public half as SubjectPublicKeyInfo, with the same allocate, copy and OPENSSL_free
// sequence as pkcs8_of.
Bytes spki_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  require(length > 0, "spki");
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// The same key in both libraries.
struct KeyPair {
  // This member makes the pair move-only. The two handles below are plain pointers that a move
  // merely copies, so the pairs are kept in function statics and handed out by reference.
  Pkey theirs{nullptr, EVP_PKEY_free};
  void* ours_private = nullptr;
  void* ours_public = nullptr;
};

// Created on first use and shared by all imports. If creation throws, the static stays
// uninitialised and the next call tries again.
void* context() {
  static void* made = [] {
    void* handle = nullptr;
    require(Vrisk_getDefaultContext(&handle) == 0, "context");
    return handle;
  }();
  return made;
}

// Carries a libcrypto key over by way of its DER encodings. The third argument of Vrisk_importKey
// goes with the encoding: 2 for the PKCS#8 bytes, 3 for the SPKI bytes.
KeyPair import_pair(Pkey key) {
  KeyPair pair;
  const Bytes pkcs8 = pkcs8_of(key.get());
  const Bytes spki = spki_of(key.get());
  require(Vrisk_importKey(&pair.ours_private, context(), 2, pkcs8.data(),
                          static_cast<int>(pkcs8.size())) == 0,
          "import private");
  require(Vrisk_importKey(&pair.ours_public, context(), 3, spki.data(),
                          static_cast<int>(spki.size())) == 0,
          "import public");
  // The move comes last because both encodings above read from key, which is null afterwards.
  pair.theirs = std::move(key);
  return pair;
}

// This accessor and the three after it build their pair on the first call and return the same one
// from then on, so signing and verifying use matching halves.
KeyPair& rsa2048() {
  static KeyPair pair = import_pair(rsa_key(2048));
  return pair;
}
KeyPair& rsa1024() {
  static KeyPair pair = import_pair(rsa_key(1024));
  return pair;
}
KeyPair& dsa2048() {
  static KeyPair pair = import_pair(dsa_key());
  return pair;
}
KeyPair& dh2048() {
  static KeyPair pair = import_pair(dh_key());
  return pair;
}

// Fixed bytes stand in for digests, so no hashing is timed: 32 bytes is the SHA-256 length, 20
// bytes matches the 160-bit q.
const Bytes kDigest32(32, 0x5a);
const Bytes kDigest20(20, 0x3c);

// The context is not usable yet: the caller must run the init call for its operation before
// setting options or starting the loop.
PkeyContext their_context(EVP_PKEY* key) {
  return PkeyContext(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
}

// --- RSA -------------------------------------------------------------------

void BM_RsaSign_Vrisk(benchmark::State& state) {
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  Bytes signature(256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vrisk_rsaSign(rsa2048().ours_private, 0x20 | Vrisk_HASH_SHA256,
                                           nullptr, kDigest32.data(), 32, signature.data()));
  }
}
void BM_RsaSign_OpenSsl(benchmark::State& state) {
  PkeyContext ctx = their_context(rsa2048().theirs.get());
  // Init comes first because the padding and digest setters need an initialised operation. Naming
  // SHA-256 makes libcrypto wrap the 32 bytes in a DigestInfo; without it the bare bytes would be
  // padded and the signature would differ from the PKCS#1 form.
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  Bytes signature(256);
  for (auto _ : state) {
    size_t length = signature.size();
    benchmark::DoNotOptimize(
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, kDigest32.data(), 32));
  }
}

// Both verify benchmarks start from a signature made here by Vrisk, so the OpenSSL one also shows
// that the two libraries agree on the key and the format. Anything but the full 256 bytes stops
// the run.
Bytes rsa_signature() {
  Bytes signature(256);
  require(Vrisk_rsaSign(rsa2048().ours_private, 0x20 | Vrisk_HASH_SHA256, nullptr, kDigest32.data(),
                        32, signature.data()) == 256,
          "sign");
  return signature;
}

void BM_RsaVerify_Vrisk(benchmark::State& state) {
  const Bytes signature = rsa_signature();
  for (auto _ : state) {
    const int valid = Vrisk_rsaVerify(rsa2048().ours_public, 0x20 | Vrisk_HASH_SHA256, nullptr,
                                      kDigest32.data(), 32, signature.data(), 256, nullptr);
    if (valid != 1) state.SkipWithError("did not verify");
  }
}
void BM_RsaVerify_OpenSsl(benchmark::State& state) {
  const Bytes signature = rsa_signature();
  PkeyContext ctx = their_context(rsa2048().theirs.get());
  EVP_PKEY_verify_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  for (auto _ : state) {
    if (EVP_PKEY_verify(ctx.get(), signature.data(), 256, kDigest32.data(), 32) != 1) {
      state.SkipWithError("did not verify");
    }
  }
}

void BM_RsaPrivateRaw_Vrisk(benchmark::State& state) {
  // A raw operation needs input as long as the modulus, 1024 / 8 = 128 bytes, and numerically
  // below it. A 1024-bit modulus has a first byte of at least 0x80, so input starting with 0x17 is
  // in range.
  Bytes input(128, 0x17), output(128);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Vrisk_rsaDecrypt(rsa1024().ours_private, 0, nullptr, input.data(), 128, output.data()));
  }
}
void BM_RsaPrivateRaw_OpenSsl(benchmark::State& state) {
  PkeyContext ctx = their_context(rsa1024().theirs.get());
  EVP_PKEY_decrypt_init(ctx.get());
  // Without padding, decryption is the bare private operation, and the result fills all 128 bytes.
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  Bytes input(128, 0x17), output(128);
  for (auto _ : state) {
    size_t length = output.size();
    benchmark::DoNotOptimize(
        EVP_PKEY_decrypt(ctx.get(), output.data(), &length, input.data(), input.size()));
  }
}

// --- DSA -------------------------------------------------------------------

void BM_DsaSign_Vrisk(benchmark::State& state) {
  // The largest DER signature for a 160-bit q fits exactly: each integer takes up to 21 bytes plus
  // a 2-byte header, so 2 * 23 = 46, and the sequence header adds 2.
  Bytes signature(48);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vrisk_dsaSign(dsa2048().ours_private, Vrisk_DSA_DER, nullptr,
                                           kDigest20.data(), 20, signature.data()));
  }
}
void BM_DsaSign_OpenSsl(benchmark::State& state) {
  PkeyContext ctx = their_context(dsa2048().theirs.get());
  EVP_PKEY_sign_init(ctx.get());
  Bytes signature(64);
  for (auto _ : state) {
    // On input, length is the buffer's capacity; on return, it is the signature's size. DER
    // signatures vary in length, so without the reset a short one would shrink the capacity
    // offered to the next call.
    size_t length = signature.size();
    benchmark::DoNotOptimize(
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, kDigest20.data(), 20));
  }
}

Bytes dsa_signature() {
  Bytes signature(48);
  const int length = Vrisk_dsaSign(dsa2048().ours_private, Vrisk_DSA_DER, nullptr, kDigest20.data(),
                                   20, signature.data());
  require(length > 0, "dsa sign");
  // Trimmed to the returned length because libcrypto rejects a DSA signature with bytes left over
  // after the DER.
  signature.resize(static_cast<size_t>(length));
  return signature;
}

void BM_DsaVerify_Vrisk(benchmark::State& state) {
  const Bytes signature = dsa_signature();
  for (auto _ : state) {
    if (Vrisk_dsaVerify(dsa2048().ours_public, Vrisk_DSA_DER, nullptr, kDigest20.data(), 20,
                        signature.data(), static_cast<int>(signature.size()), nullptr) != 1) {
      state.SkipWithError("did not verify");
    }
  }
}
void BM_DsaVerify_OpenSsl(benchmark::State& state) {
  const Bytes signature = dsa_signature();
  PkeyContext ctx = their_context(dsa2048().theirs.get());
  // There is no padding or digest to choose here: DSA takes the 20 bytes as they are.
  EVP_PKEY_verify_init(ctx.get());
  for (auto _ : state) {
    if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), kDigest20.data(), 20) != 1) {
      state.SkipWithError("did not verify");
    }
  }
}

// --- Diffie-Hellman ----------------------------------------------------------

// The peer: a second ffdhe2048 key, public value in both libraries' forms.
struct DhPeer {
  // Initialised before the constructor body runs, which is why spki_of can already read it there.
  Pkey theirs{dh_key()};
  Bytes value;
  DhPeer() {
    void* imported = nullptr;
    const Bytes spki = spki_of(theirs.get());
    require(
        Vrisk_importKey(&imported, context(), 3, spki.data(), static_cast<int>(spki.size())) == 0,
        "import peer");
    value.resize(256);
    // With no peer value passed, the call writes the key's own public value, 2048 / 8 = 256 bytes.
    // The handle is needed just for this and is released straight after.
    require(Vrisk_dh(imported, nullptr, 0, value.data()) == 256, "peer value");
    Vrisk_dispose(&imported);
  }
};
DhPeer& dh_peer() {
  static DhPeer peer;
  return peer;
}

void BM_DhAgree_Vrisk(benchmark::State& state) {
  Bytes secret(256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Vrisk_dh(dh2048().ours_private, dh_peer().value.data(), 256, secret.data()));
  }
}
void BM_DhAgree_OpenSsl(benchmark::State& state) {
  PkeyContext ctx = their_context(dh2048().theirs.get());
  EVP_PKEY_derive_init(ctx.get());
  // The peer is set once, after derive init and outside the loop, so its cost is not timed. The
  // Vrisk side instead passes the peer's raw value in each call.
  EVP_PKEY_derive_set_peer(ctx.get(), dh_peer().theirs.get());
  Bytes secret(256);
  for (auto _ : state) {
    size_t length = secret.size();
    benchmark::DoNotOptimize(EVP_PKEY_derive(ctx.get(), secret.data(), &length));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("build_type", KELMO_BUILD_TYPE);
  std::printf("bench_public_key: %s build\n", KELMO_BUILD_TYPE);
  // The size goes into the reported name and does not select a key; the functions fix that
  // themselves. The first row yields BM_RsaSign_Vrisk/2048 and BM_RsaSign_OpenSsl/2048.
  const struct {
    const char* name;
    void (*ours)(benchmark::State&);
    void (*theirs)(benchmark::State&);
    int size;
  } operations[] = {
      {"RsaSign", BM_RsaSign_Vrisk, BM_RsaSign_OpenSsl, 2048},
      {"RsaVerify", BM_RsaVerify_Vrisk, BM_RsaVerify_OpenSsl, 2048},
      {"RsaPrivateRaw", BM_RsaPrivateRaw_Vrisk, BM_RsaPrivateRaw_OpenSsl, 1024},
      {"DsaSign", BM_DsaSign_Vrisk, BM_DsaSign_OpenSsl, 2048},
      {"DsaVerify", BM_DsaVerify_Vrisk, BM_DsaVerify_OpenSsl, 2048},
      {"DhAgree", BM_DhAgree_Vrisk, BM_DhAgree_OpenSsl, 2048},
  };
  // Keys and DSA parameters are made before any timing starts.
  rsa2048();
  rsa1024();
  dsa2048();
  dh2048();
  // The accessors are also called inside timed loops, so without these calls a first iteration
  // could include key generation.
  dh_peer();
  for (const auto& operation : operations) {
    const std::string suffix = "/" + std::to_string(operation.size);
    benchmark::RegisterBenchmark((std::string("BM_") + operation.name + "_Vrisk" + suffix).c_str(),
                                 operation.ours)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        (std::string("BM_") + operation.name + "_OpenSsl" + suffix).c_str(), operation.theirs)
        ->Unit(benchmark::kMicrosecond);
  }
  // Parses the benchmark flags, such as the filter, so it has to come before the run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
