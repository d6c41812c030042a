// Certificate extensions: the check every certificate passes when it is
// parsed, the lookup by OID and the four extensions the library reads.
#include "cipher/asn1_internal.h"
#include "cipher/pki_internal.h"

namespace {

using vrisk::CertExtension;

// The OID contents (2.5.29.x) of the extensions the library reads.
struct KnownExtension {
  uint32_t hash;
  unsigned char lastArc;
};
constexpr KnownExtension kKnown[] = {
    {vrisk::kExtnBasicConstraints, 19},
    {vrisk::kExtnSubjectKeyIdentifier, 14},
    {vrisk::kExtnKeyUsage, 15},
    {vrisk::kExtnAuthKeyIdentifier, 35},
};

bool is_known(const Vrisk_item_t& oid) {
  if (oid.len != 3 || oid.data[0] != 0x55 || oid.data[1] != 0x1D) return false;
  for (const KnownExtension& known : kKnown) {
    if (oid.data[2] == known.lastArc) return true;
  }
  return false;
}

// A wanted hash that names a known extension must meet exactly its OID, so
// that another OID with the same hash is not read in its place.
bool oid_matches(uint32_t wanted, const Vrisk_item_t& oid) {
  if (asn1_oidcrc(oid.data, oid.len) != wanted) return false;
  for (const KnownExtension& known : kKnown) {
    if (known.hash == wanted) return is_known(oid) && oid.data[2] == known.lastArc;
  }
  return true;
}

// Walks the Extension elements of the region, calling visit(oid, critical
// slot, value slot) for each until it returns non-zero; that result, 0 at
// the end, or a scan error.
template <typename Visit>
int walk_extensions(const Vrisk_item_t& extensions, Visit visit) {
  if (extensions.data == nullptr) return 0;
  Vrisk_asn1elem_t slots[3] = {};
  int status = Vrisk_asn1_scan("30(*[1])", extensions.data, extensions.len, slots);
  if (status < 0) return status;
  unsigned char* p = slots[1].value;
  int remaining = slots[1].len;
  while (remaining > 0) {
    status = Vrisk_asn1_scan("30[0]*[1]", p, remaining, slots);
    if (status < 0) return status;
    unsigned char* next = slots[1].value;
    const int next_remaining = slots[1].len;
    Vrisk_asn1elem_t fields[3] = {};
    status = Vrisk_asn1_scan("06[0+]01?[1]04[2]", slots[0].value, slots[0].len, fields);
    if (status < 0) return status;
    // The OID content (after its two header bytes, as scanned whole).
    asn1_header header;
    if (asn1_readHeader(fields[0].value, fields[0].value + fields[0].len, 0, &header) != 0) {
      return Vrisk_ERR_TEMPLATE_MISMATCH;
    }
    const Vrisk_item_t oid{fields[0].value + header.headerLength, header.length};
    const int visited = visit(oid, fields[1], fields[2]);
    if (visited != 0) return visited;
    p = next;
    remaining = next_remaining;
  }
  return 0;
}

int critical_of(const Vrisk_asn1elem_t& slot) {
  return slot.value != nullptr && slot.len == 1 ? slot.value[0] : 0;
}

// Looks up one extension for a query; the certificate must be one.
int query(void* certificate, uint32_t hash, int* critical, CertExtension* found) {
  vrisk::CertificateBody* body = vrisk::certificate_of(certificate);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  const int status = vrisk::cert_getExtension(hash, body->extensions, found);
  if (critical != nullptr) *critical = status == 1 ? found->critical : 0;
  return status;
}

// Copies an identifier out within the capacity: its length, or capacity
// minus length (nothing written) when it does not fit.
int copy_identifier(const unsigned char* bytes, int length, unsigned char* out, int capacity) {
  if (out == nullptr) return length;
  if (capacity < length) return capacity - length;
  if (length > 0) std::memcpy(out, bytes, static_cast<size_t>(length));
  return length;
}

}  // namespace

namespace vrisk {

int cert_getExtension(uint32_t wantedHash, const Vrisk_item_t& extensions, CertExtension* found) {
  return walk_extensions(extensions, [&](const Vrisk_item_t& oid, const Vrisk_asn1elem_t& critical,
                                         const Vrisk_asn1elem_t& value) {
    if (!oid_matches(wantedHash, oid)) return 0;
    found->critical = critical_of(critical);
    found->value = item_of(value);
    return 1;
  });
}

int cert_checkExtensions(const Vrisk_item_t& extensions) {
  // Each OID is compared with those before it; the walk starts again from
  // the first extension for every one, so nothing is allocated.
  int index = 0;
  return walk_extensions(extensions, [&](const Vrisk_item_t& oid, const Vrisk_asn1elem_t& critical,
                                         const Vrisk_asn1elem_t&) {
    if (oid.len <= 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    if (critical.value != nullptr && critical.len != 1) return Vrisk_ERR_TEMPLATE_MISMATCH;
    if (critical_of(critical) != 0 && !is_known(oid)) return Vrisk_ERR_UNSUPPORTED;
    int earlier = 0;
    const int seen = walk_extensions(
        extensions,
        [&](const Vrisk_item_t& other, const Vrisk_asn1elem_t&, const Vrisk_asn1elem_t&) {
          if (earlier++ == index) return 1;  // reached this extension itself
          return items_equal(other, oid) ? 2 : 0;
        });
    ++index;
    return seen == 2 ? Vrisk_ERR_BAD_ARGUMENT : 0;
  });
}

}  // namespace vrisk

int Vrisk_cert_extnBasicConstraints(void* certificate, int* critical, int* cA, int* pathLength) {
  CertExtension found{};
  const int status = query(certificate, vrisk::kExtnBasicConstraints, critical, &found);
  if (status != 1) return status;
  Vrisk_asn1elem_t slots[2] = {};
  const int scanned = Vrisk_asn1_scan("30(01[0]02?[1])", found.value.data, found.value.len, slots);
  if (scanned < 0) return scanned;
  if (slots[0].len != 1) return Vrisk_ERR_TEMPLATE_MISMATCH;
  int path = -1;
  if (slots[1].value != nullptr) {
    // A non-negative INTEGER of at most four bytes (31 bits of value).
    const int len = slots[1].len;
    if (len < 1 || len > 4 || (slots[1].value[0] & 0x80) != 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    path = 0;
    for (int k = 0; k < len; ++k)
      path = static_cast<int>((static_cast<unsigned>(path) << 8) | slots[1].value[k]);
  }
  if (cA != nullptr) *cA = slots[0].value[0];
  if (pathLength != nullptr) *pathLength = path;
  return 1;
}

int Vrisk_cert_extnSubjectKeyIdentifier(void* certificate, int* critical, unsigned char* out,
                                        int capacity) {
  CertExtension found{};
  const int status = query(certificate, vrisk::kExtnSubjectKeyIdentifier, critical, &found);
  if (status != 1) return status;
  Vrisk_asn1elem_t slots[1] = {};
  const int scanned = Vrisk_asn1_scan("04[0]", found.value.data, found.value.len, slots);
  if (scanned < 0) return scanned;
  return copy_identifier(slots[0].value, slots[0].len, out, capacity);
}

int Vrisk_cert_extnKeyUsage(void* certificate, int* critical, int* bits) {
  CertExtension found{};
  const int status = query(certificate, vrisk::kExtnKeyUsage, critical, &found);
  if (bits != nullptr) *bits = 0;
  if (status != 1) return status;
  Vrisk_asn1elem_t slots[1] = {};
  const int scanned = Vrisk_asn1_scan("03[0]", found.value.data, found.value.len, slots);
  if (scanned < 0) return scanned;
  // The unused-bits byte, then the bit bytes.
  if (slots[0].len < 1 || slots[0].value[0] > 7) return Vrisk_ERR_TEMPLATE_MISMATCH;
  int usage = 0;
  if (slots[0].len >= 2) usage = slots[0].value[1];
  if (slots[0].len >= 3 && (slots[0].value[2] & 0x80) != 0) usage |= 0x100;
  if (bits != nullptr) *bits = usage;
  return usage;
}

int Vrisk_cert_extnAuthKeyIdentifier(void* certificate, int* critical, unsigned char* out,
                                     int capacity) {
  CertExtension found{};
  const int status = query(certificate, vrisk::kExtnAuthKeyIdentifier, critical, &found);
  if (status != 1) return status;
  // authorityCertIssuer is a constructed [1] (GeneralNames).
  Vrisk_asn1elem_t slots[3] = {};
  const int scanned =
      Vrisk_asn1_scan("30(80?[0]A1?[1]82?[2])", found.value.data, found.value.len, slots);
  if (scanned < 0) return scanned;
  if (slots[0].value == nullptr) return 0;
  return copy_identifier(slots[0].value, slots[0].len, out, capacity);
}
