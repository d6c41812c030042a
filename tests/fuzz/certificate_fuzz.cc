// libFuzzer target: arbitrary DER through the certificate parser. A
// certificate that parses answers every accessor and extension query with
// pointers inside its own copy, checks its own signature and joins a token.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pki_fuzz_support.h"

using pki_fuzz::check;
using pki_fuzz::inside;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> input;
  if (!pki_fuzz::element_input(data, size, &input)) return 0;
  void* cert = nullptr;
  if (Vrisk_cert(&cert, pki_fuzz::software_context(), input.data()) != 0) {
    check(cert == nullptr);
    return 0;
  }
  // Bounds come from the encoding the certificate holds, not from input, so later pointers are
  // measured against the object's own bytes.
  const unsigned char* der = Vrisk_cert_encoding(cert);
  const int length = Vrisk_asn1_size(der);
  inside(Vrisk_cert_issuerName(cert), der, length);
  inside(Vrisk_cert_subjectName(cert), der, length);
  unsigned char* serial = nullptr;
  const int serial_length = Vrisk_cert_serialNumber(cert, &serial);
  // A length of zero passes whatever serial holds; any other needs a range that starts no earlier
  // than der and ends by der + length.
  check(serial_length == 0 || (serial >= der && serial + serial_length <= der + length));
  int critical = 0, ca = 0, path = 0, bits = 0;
  Vrisk_cert_extnBasicConstraints(cert, &critical, &ca, &path);
  Vrisk_cert_extnKeyUsage(cert, &critical, &bits);
  unsigned char identifier[64];
  const int ski = Vrisk_cert_extnSubjectKeyIdentifier(cert, &critical, identifier, 64);
  // 64 is the capacity passed in, so a larger result would claim more bytes than identifier can
  // hold; a negative result passes.
  check(ski <= 64);
  const int aki = Vrisk_cert_extnAuthKeyIdentifier(cert, &critical, identifier, 64);
  check(aki <= 64);
  unsigned char digest[20];
  check(Vrisk_cert_fingerprint(cert, Vrisk_HASH_SHA1, digest, 20) == 20);
  // Both results are dropped, because arbitrary input need not be signed by itself.
  Vrisk_x509_verify(cert, der);
  Vrisk_cert_isSignerOf(cert, cert);

  void* token = nullptr;
  check(Vrisk_p7(&token, pki_fuzz::software_context(), nullptr, 0) == 0);
  check(Vrisk_token_addCert(token, cert) == 1);
  check(Vrisk_inToken(cert) == token);
  // cert goes first, while still joined to token, so token is disposed after the caller's handle
  // is gone.
  Vrisk_dispose(&cert);
  Vrisk_dispose(&token);
  return 0;
}
