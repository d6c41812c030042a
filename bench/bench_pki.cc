// Certificates and PKCS#12 files, side by side with libcrypto on the same
// bytes in the same process.
//
// Certificate: a 2048-bit RSA certificate signed with SHA-256 by a 2048-bit
// RSA CA. The library's side parses it into its fields (Vrisk_cert, which
// also imports its public key) and verifies its signature with the CA's key
// (Vrisk_x509_verify); libcrypto's side decodes it with d2i_X509 and checks
// it with X509_verify against the CA's key. Each side frees what it made in
// every iteration.
//
// PKCS#12: a file holding the leaf's key and certificate and the CA's
// certificate, both SafeContents in three-key triple DES and the MAC in
// HMAC-SHA-1, all at 2,048 iterations. The library's side copies the file
// (the parser decrypts in place and zeroes its input) and opens it with
// Vrisk_p12; libcrypto's side decodes it with d2i_PKCS12 and opens it with
// PKCS12_parse. Both check the MAC, decrypt the key and the certificates and
// build key and certificate objects.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "build_info.h"
#include "cipher/vrisk.h"

namespace {

using Bytes = std::vector<unsigned char>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr int kIterations = 2048;
constexpr const char* kPassword = "bench password";

CertPtr make_certificate(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* cn,
                         bool ca) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), ca ? 1 : 0x1234567890ABCDLL);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Example Organisation"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr,
                 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid"}};
  for (const auto& [id, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value);
    if (extension == nullptr) continue;
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  return cert;
}

Bytes der_of(X509* cert) {
  Bytes out(static_cast<size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

struct Fixture {
  KeyPtr caKey{EVP_RSA_gen(2048), EVP_PKEY_free};
  KeyPtr leafKey{EVP_RSA_gen(2048), EVP_PKEY_free};
  CertPtr ca{nullptr, X509_free};
  CertPtr leaf{nullptr, X509_free};
  Bytes caDer, leafDer, pfx;

  Fixture() {
    if (!caKey || !leafKey) throw std::runtime_error("key generation failed");
    ca = make_certificate(caKey.get(), caKey.get(), nullptr, "Bench CA", true);
    leaf = make_certificate(leafKey.get(), caKey.get(), ca.get(), "node01.example", false);
    caDer = der_of(ca.get());
    leafDer = der_of(leaf.get());
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, ca.get());
    PKCS12* p12 =
        PKCS12_create(kPassword, "bench key", leafKey.get(), leaf.get(), chain,
                      NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                      NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kIterations, kIterations, 0);
    sk_X509_free(chain);
    if (p12 == nullptr ||
        PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, kIterations, EVP_sha1()) != 1) {
      throw std::runtime_error("PKCS12_create failed");
    }
    pfx.resize(static_cast<size_t>(i2d_PKCS12(p12, nullptr)));
    unsigned char* p = pfx.data();
    i2d_PKCS12(p12, &p);
    PKCS12_free(p12);
  }
};

const Fixture& fixture() {
  static Fixture made;
  return made;
}

void* software_context() {
  static void* context = [] {
    void* made = nullptr;
    if (Vrisk_getDefaultContext(&made) != 0) throw std::runtime_error("no context");
    return made;
  }();
  return context;
}

void BM_CertificateParseVerify_Vrisk(benchmark::State& state) {
  const Fixture& f = fixture();
  void* issuer = nullptr;
  if (Vrisk_cert(&issuer, software_context(), f.caDer.data()) != 0) {
    state.SkipWithError("CA certificate not parsed");
    return;
  }
  void* issuer_key = Vrisk_cert_subjectPublicKey(issuer);
  for (auto _ : state) {
    void* cert = nullptr;
    if (Vrisk_cert(&cert, software_context(), f.leafDer.data()) != 0 ||
        Vrisk_x509_verify(issuer_key, Vrisk_cert_encoding(cert)) != 1) {
      state.SkipWithError("certificate did not verify");
      break;
    }
    benchmark::DoNotOptimize(cert);
    Vrisk_dispose(&cert);
  }
  Vrisk_dispose(&issuer);
}
BENCHMARK(BM_CertificateParseVerify_Vrisk);

void BM_CertificateParseVerify_Libcrypto(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const unsigned char* p = f.leafDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(f.leafDer.size()));
    if (cert == nullptr || X509_verify(cert, f.caKey.get()) != 1) {
      state.SkipWithError("certificate did not verify");
      X509_free(cert);
      break;
    }
    benchmark::DoNotOptimize(cert);
    X509_free(cert);
  }
}
BENCHMARK(BM_CertificateParseVerify_Libcrypto);

// The signature check alone, on certificates parsed once: most of
// d2i_X509's time is its provider's key decoder, so this pair shows what
// the verification itself costs on each side.
void BM_CertificateVerifyOnly_Vrisk(benchmark::State& state) {
  const Fixture& f = fixture();
  void* issuer = nullptr;
  void* cert = nullptr;
  if (Vrisk_cert(&issuer, software_context(), f.caDer.data()) != 0 ||
      Vrisk_cert(&cert, software_context(), f.leafDer.data()) != 0) {
    state.SkipWithError("certificates not parsed");
    return;
  }
  for (auto _ : state) {
    if (Vrisk_x509_verify(Vrisk_cert_subjectPublicKey(issuer), Vrisk_cert_encoding(cert)) != 1) {
      state.SkipWithError("certificate did not verify");
      break;
    }
  }
  Vrisk_dispose(&cert);
  Vrisk_dispose(&issuer);
}
BENCHMARK(BM_CertificateVerifyOnly_Vrisk);

void BM_CertificateVerifyOnly_Libcrypto(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    if (X509_verify(f.leaf.get(), f.caKey.get()) != 1) {
      state.SkipWithError("certificate did not verify");
      break;
    }
  }
}
BENCHMARK(BM_CertificateVerifyOnly_Libcrypto);

void BM_Pkcs12Open_Vrisk(benchmark::State& state) {
  const Fixture& f = fixture();
  Bytes password;
  for (const char* c = kPassword; *c != '\0'; ++c)
    password.insert(password.end(), {0, static_cast<unsigned char>(*c)});
  password.insert(password.end(), {0, 0});
  Bytes copy(f.pfx.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), f.pfx.data(), copy.size());
    void* token = nullptr;
    if (Vrisk_p12(&token, software_context(), copy.data(), password.data(),
                  static_cast<int>(password.size())) != 0 ||
        Vrisk_token_certs(token, nullptr, 0) != 2) {
      state.SkipWithError("PKCS#12 file not opened");
      break;
    }
    benchmark::DoNotOptimize(token);
    Vrisk_dispose(&token);
  }
}
BENCHMARK(BM_Pkcs12Open_Vrisk)->Unit(benchmark::kMillisecond);

void BM_Pkcs12Open_Libcrypto(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const unsigned char* p = f.pfx.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(f.pfx.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (p12 == nullptr || PKCS12_parse(p12, kPassword, &key, &cert, &ca) != 1 || key == nullptr ||
        cert == nullptr || sk_X509_num(ca) != 1) {
      state.SkipWithError("PKCS#12 file not opened");
      PKCS12_free(p12);
      break;
    }
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
  }
}
BENCHMARK(BM_Pkcs12Open_Libcrypto)->Unit(benchmark::kMillisecond);

}  // namespace

KELMO_BENCHMARK_MAIN();
