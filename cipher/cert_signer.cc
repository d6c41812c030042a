// Linking a certificate to the certificate of its issuer.
#include "cipher/pki_internal.h"

int Vrisk_cert_isSignerOf(void* candidate, void* certificate) {
  vrisk::CertificateBody* issuer = vrisk::certificate_of(candidate);
  vrisk::CertificateBody* subject = vrisk::certificate_of(certificate);
  if (issuer == nullptr || subject == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (subject->signer == candidate) return 1;
  if (!vrisk::items_equal(subject->issuer, issuer->subject)) return 0;
  const int verified = Vrisk_x509_verify(issuer->subjectPublicKey, subject->encoding.data);
  if (verified < 0) return verified;
  if (verified != 1) return 0;

  if (void* current = subject->signer) {
    // A signer found in the certificate's own token is kept against one from
    // outside it.
    vrisk::CertificateBody* current_body = vrisk::certificate_of(current);
    void* token = subject->token;
    const bool current_in_token =
        token != nullptr && current_body != nullptr && current_body->token == token;
    const bool candidate_in_token = token != nullptr && issuer->token == token;
    if (current_in_token || !candidate_in_token) return 1;
    if (current != certificate) Vrisk_dispose(&subject->signer);
    subject->signer = nullptr;
  }
  // A self-signed certificate holds no reference to itself.
  subject->signer = candidate == certificate ? candidate : Vrisk_link(candidate);
  return 1;
}
