// Decoding a typical 2048-bit RSA certificate (about 1 KiB of DER), side by
// side with libcrypto on the same bytes, in three pairs of equal work:
//
// - DecodeWithKey: the library's decode of every field (below) followed by
//   the import of the subject public key into an RSA key object, against
//   d2i_X509, which builds its structures and decodes the public key into
//   its provider's key object; each side frees what it built.
// - Decode: the library's decode of every field without a key object,
//   against a plain structure walk with libcrypto's header reader
//   (ASN1_get_object over every element, into every constructed one and
//   into the key inside its BIT STRING), which reads every header and
//   builds nothing: the least a decoder can do.
// - PublicKey: the subject public key info alone, Vrisk_importKey against
//   d2i_PUBKEY: where the time of d2i_X509 goes.
//
// The library's decode does what a certificate reader needs of every field:
// the template scan of the whole certificate, the version and serial, both
// names walked RDN by RDN and attribute by attribute, both times parsed into
// calendar fields, the RSA key's modulus and exponent, every extension and
// the signature.
#include <benchmark/benchmark.h>
#include <openssl/asn1.h>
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
    "30(30(A0?(02[0])02[1]30[2+]30[3+]30(X[4+]X[5+])30[6+]30[14+](30[7+]03[8])"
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

// The whole decode; the certificate is only read (no "@" template). The
// subject public key info, header included, is left in *key_info.
int decode(unsigned char* der, int size, Vrisk_item_t* key_info) {
  Vrisk_asn1elem_t f[15] = {};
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
  *key_info = {f[14].value, f[14].len};
  return result + f[13].len + not_before[0] + not_after[0];
}

// The decode and the key object built from its subject public key info.
int decode_with_key(unsigned char* der, int size, void* context) {
  Vrisk_item_t key_info{nullptr, 0};
  const int result = decode(der, size, &key_info);
  if (result < 0) return -1;
  void* key = nullptr;
  const int imported = Vrisk_importKey(&key, context, 3, key_info.data, key_info.len);
  const int bits = imported == 0 ? Vrisk_getBitSize(key) : -1;
  Vrisk_dispose(&key);
  return bits < 0 ? -1 : result + bits;
}

// Every element's header through libcrypto's reader, into every constructed
// element and into the DER a BIT STRING of unused-bit count 0 carries (the
// subject key; a signature that does not read as DER stays a leaf). Returns
// the number of elements, or -1 when a header does not read.
long walk(const unsigned char* p, long length, bool nested = false) {
  const unsigned char* end = p + length;
  long count = 0;
  while (p < end) {
    long content_length = 0;
    int tag = 0, tag_class = 0;
    const int kind = ASN1_get_object(&p, &content_length, &tag, &tag_class, end - p);
    if ((kind & 0x80) != 0) return -1;
    ++count;
    long inner = 0;
    if ((kind & V_ASN1_CONSTRUCTED) != 0) {
      inner = walk(p, content_length, nested);
      if (inner < 0) return -1;
    } else if (!nested && tag == V_ASN1_BIT_STRING && content_length > 2 && p[0] == 0 &&
               p[1] == 0x30) {
      inner = walk(p + 1, content_length - 1, true);
      if (inner < 0) inner = 0;
    }
    count += inner;
    p += content_length;
  }
  return count;
}

void* software_context() {
  static void* context = [] {
    void* made = nullptr;
    if (Vrisk_getDefaultContext(&made) != 0) throw std::runtime_error("no software context");
    return made;
  }();
  return context;
}

Vrisk_item_t key_info_of(std::vector<unsigned char>& der) {
  Vrisk_item_t key_info{nullptr, 0};
  decode(der.data(), static_cast<int>(der.size()), &key_info);
  return key_info;
}

void set_bytes(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["der_bytes"] = static_cast<double>(size);
}

void BM_DecodeWithKey_Vrisk(benchmark::State& state) {
  std::vector<unsigned char> der = certificate();
  const int size = static_cast<int>(der.size());
  void* context = software_context();
  if (decode_with_key(der.data(), size, context) < 0) state.SkipWithError("decode failed");
  for (auto _ : state) benchmark::DoNotOptimize(decode_with_key(der.data(), size, context));
  set_bytes(state, der.size());
}

void BM_DecodeWithKey_d2i_X509(benchmark::State& state) {
  const std::vector<unsigned char>& der = certificate();
  for (auto _ : state) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(cert);
    X509_free(cert);
  }
  set_bytes(state, der.size());
}

void BM_Decode_Vrisk(benchmark::State& state) {
  std::vector<unsigned char> der = certificate();
  const int size = static_cast<int>(der.size());
  Vrisk_item_t key_info{nullptr, 0};
  if (decode(der.data(), size, &key_info) < 0) state.SkipWithError("decode failed");
  for (auto _ : state) benchmark::DoNotOptimize(decode(der.data(), size, &key_info));
  set_bytes(state, der.size());
}

void BM_Decode_StructureWalk(benchmark::State& state) {
  const std::vector<unsigned char>& der = certificate();
  const long elements = walk(der.data(), static_cast<long>(der.size()));
  if (elements < 0) state.SkipWithError("walk failed");
  for (auto _ : state) benchmark::DoNotOptimize(walk(der.data(), static_cast<long>(der.size())));
  set_bytes(state, der.size());
  state.counters["elements"] = static_cast<double>(elements);
}

void BM_PublicKey_Vrisk(benchmark::State& state) {
  std::vector<unsigned char> der = certificate();
  const Vrisk_item_t key_info = key_info_of(der);
  void* context = software_context();
  for (auto _ : state) {
    void* key = nullptr;
    benchmark::DoNotOptimize(Vrisk_importKey(&key, context, 3, key_info.data, key_info.len));
    Vrisk_dispose(&key);
  }
}

void BM_PublicKey_d2i_PUBKEY(benchmark::State& state) {
  std::vector<unsigned char> der = certificate();
  const Vrisk_item_t key_info = key_info_of(der);
  for (auto _ : state) {
    const unsigned char* p = key_info.data;
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, key_info.len);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}

BENCHMARK(BM_DecodeWithKey_Vrisk);
BENCHMARK(BM_DecodeWithKey_d2i_X509);
BENCHMARK(BM_Decode_Vrisk);
BENCHMARK(BM_Decode_StructureWalk);
BENCHMARK(BM_PublicKey_Vrisk);
BENCHMARK(BM_PublicKey_d2i_PUBKEY);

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
