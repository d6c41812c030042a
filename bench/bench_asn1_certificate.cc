// Decoding a typical 2048-bit RSA certificate (about 1 KiB of DER) into its
// fields, side by side with libcrypto's d2i_X509 on the same bytes.
//
// The library's side does what a certificate reader needs of every field:
// the template scan of the whole certificate, the version and serial, both
// names walked RDN by RDN and attribute by attribute, both times parsed into
// calendar fields, the RSA key's modulus and exponent, every extension and
// the signature. d2i_X509 builds its own structures of the same fields.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cipher/asn1_internal.h"
#include "cipher/text_internal.h"
#include "cipher/vrisk.h"

namespace {

// A certificate as a certification authority issues it: a three-part subject
// and issuer, a 2048-bit RSA key, the usual extensions, SHA-256 with RSA.
std::vector<unsigned char> make_certificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("libcrypto allocation failed");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), 0x1234567890ABCDEFLL);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto add = [name](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add("C", "US");
  add("O", "Example Organisation");
  add("CN", "node01.cluster.example.com");
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [id, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        std::pair{NID_ext_key_usage, "serverAuth,clientAuth"},
        std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_subject_alt_name, "DNS:node01.cluster.example.com"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value);
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert.get(), key.get(), EVP_sha256());
  const int size = i2d_X509(cert.get(), nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

const std::vector<unsigned char>& certificate() {
  static const std::vector<unsigned char> der = make_certificate();
  return der;
}

constexpr const char* kCertificate =
    "30(30(A0?(02[0])02[1]30[2+]30[3+]30(X[4+]X[5+])30[6+]30(30[7+]03[8])"
    "A1?[9]A2?[10]A3?(30[11]))30[12+]03[13])";

// Walks a Name: every attribute's type and value.
int walk_name(unsigned char* name, int length) {
  Vrisk_asn1elem_t slots[3] = {};
  if (Vrisk_asn1_scan("30[0]", name, length, slots) < 0) return -1;
  int values = 0;
  Vrisk_item_t rdns{slots[0].value, slots[0].len};
  while (rdns.len > 0) {
    if (Vrisk_asn1_scan("31[0]*[1]", rdns.data, rdns.len, slots) < 0) return -1;
    Vrisk_item_t attributes{slots[0].value, slots[0].len};
    rdns = {slots[1].value, slots[1].len};
    while (attributes.len > 0) {
      if (Vrisk_asn1_scan("30(06[0]X[1])*[2]", attributes.data, attributes.len, slots) < 0)
        return -1;
      values += slots[1].len;
      attributes = {slots[2].value, slots[2].len};
    }
  }
  return values;
}

// The whole decode; the certificate is only read (no "@" template).
int decode(unsigned char* der, int size) {
  Vrisk_asn1elem_t f[14] = {};
  if (Vrisk_asn1_scan(kCertificate, der, size, f) != size) return -1;
  int value = 0;
  if (f[0].value != nullptr && asn1_rdIntChecked(f[0].value - 2, f[0].len + 2, &value) != 0)
    return -1;
  Vrisk_item_t serial{f[1].value, f[1].len};
  asn1_ckInt(&serial);
  int result = walk_name(f[3].value, f[3].len) + walk_name(f[6].value, f[6].len);
  uint16_t not_before[asn1_TIME_FIELDS];
  uint16_t not_after[asn1_TIME_FIELDS];
  if (asn1_parseTime(f[4].value, not_before, f[4].len) != 0 ||
      asn1_parseTime(f[5].value, not_after, f[5].len) != 0)
    return -1;
  Vrisk_asn1elem_t key[2] = {};
  if (Vrisk_asn1_scan("00 30(02[0]02[1])", f[8].value, f[8].len, key) < 0) return -1;
  Vrisk_item_t modulus{key[0].value, key[0].len};
  result += asn1_ckInt(&modulus) + asn1_rdInt(key[1].value - 2, key[1].len + 2);
  Vrisk_asn1elem_t extension[4] = {};
  Vrisk_item_t extensions{f[11].value, f[11].value != nullptr ? f[11].len : 0};
  while (extensions.len > 0) {
    if (Vrisk_asn1_scan("30(06[0]01?[1]04[2])*[3]", extensions.data, extensions.len, extension) < 0)
      return -1;
    result += extension[2].len;
    extensions = {extension[3].value, extension[3].len};
  }
  return result + f[13].len + not_before[0] + not_after[0];
}

void BM_DecodeCertificate_Vrisk(benchmark::State& state) {
  std::vector<unsigned char> der = certificate();
  const int size = static_cast<int>(der.size());
  if (decode(der.data(), size) < 0) state.SkipWithError("decode failed");
  for (auto _ : state) benchmark::DoNotOptimize(decode(der.data(), size));
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["der_bytes"] = size;
}

void BM_DecodeCertificate_d2i_X509(benchmark::State& state) {
  const std::vector<unsigned char>& der = certificate();
  for (auto _ : state) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(cert);
    X509_free(cert);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(der.size()));
}

BENCHMARK(BM_DecodeCertificate_Vrisk);
BENCHMARK(BM_DecodeCertificate_d2i_X509);

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("build_type", KELMO_BUILD_TYPE);
  std::printf("bench_asn1_certificate: %s build\n", KELMO_BUILD_TYPE);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
