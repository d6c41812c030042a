// Building RSA, DSA and Diffie-Hellman key objects from their encodings.
// Every imported key is checked before it is handed out: RSA keys for odd
// moduli and primes, n = p q and odd e >= 3 (missing private parts are
// computed, and a key whose parts cannot be computed is refused); DSA and
// Diffie-Hellman values for their ranges.
#include <cstring>

#include "cipher/asn1_internal.h"
#include "cipher/dl_internal.h"
#include "cipher/rsa_internal.h"

namespace {

constexpr int kQ = vrisk::kDsaSubgroupDigits;
constexpr int kMaxFields = 4;

enum Format {
  kPkcs1 = 1,
  kPkcs8 = 2,
  kPublicKeyInfo = 3,
  kSpkac = 4,
  kCertificationRequest = 5,
  kCertificate = 6,
  kAlgorithmIdentifier = 7,
  kFields = 8,
};

enum class Algorithm { Rsa, Dsa, Dh };

// An integer as it arrives: big-endian bytes without leading zeros.
struct Integer {
  Vrisk_item_t item{nullptr, 0};
  int digits = 0;
};

Integer integer_of(unsigned char* value, int len) {
  Integer integer;
  integer.item = {value, value != nullptr && len > 0 ? len : 0};
  integer.digits = asn1_ckInt(&integer.item);
  return integer;
}

Integer integer_of(const Vrisk_asn1elem_t& slot) {
  return integer_of(slot.value, slot.len);
}

// Stores an integer into a vector of room digits; false when it does not fit.
bool store(bn_digit* vector, int room, const Integer& integer) {
  if (integer.digits > room) return false;
  if (room == 0) return true;
  return bn_readData(vector, room, integer.item.data, integer.item.len) >= 0;
}

bool is_integer_zero(const Vrisk_asn1elem_t& slot) {
  return slot.len == 1 && slot.value != nullptr && slot.value[0] == 0;
}

// The OID of an algorithm slot against the OID element of a stored
// identifier.
bool oid_is(const Vrisk_asn1elem_t& slot, const unsigned char* algorithmIdentifier) {
  const unsigned char* element = algorithmIdentifier + 2;
  return slot.len == element[1] && slot.value != nullptr &&
         std::memcmp(slot.value, element + 2, static_cast<size_t>(slot.len)) == 0;
}

int fail(void** handle, int code) {
  Vrisk_dispose(handle);
  return code;
}

bool below(const bn_digit* a, const bn_digit* b, int n) {
  return bn_cmp(a, b, n) < 0;
}

bool above_one(const bn_digit* a, int n) {
  const int length = bn_trimDigits(a, n);
  return length > 1 || (length == 1 && a[0] > 1);
}

// --- RSA -------------------------------------------------------------------

int import_rsa_public(void** handle, void* context, const Integer& n, const Integer& e) {
  if (n.digits == 0 || n.digits > bn_MAX_DIGITS || e.digits == 0 || e.digits > n.digits) {
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  vrisk::RsaPublicKeyBody* key =
      vrisk::rsa_make_public(handle, context, n.item.len, n.digits, e.digits);
  if (key == nullptr) return Vrisk_ERR_NO_MEMORY;
  store(key->n, n.digits, n);
  store(key->e, e.digits, e);
  if (vrisk::rsa_check_public(key) != 0) return fail(handle, Vrisk_ERR_BAD_ARGUMENT);
  return 0;
}

int import_rsa_private(void** handle, void* context, unsigned char* data, int length) {
  Vrisk_asn1elem_t slots[9] = {};
  const int scanned =
      Vrisk_asn1_scan("30(02[0]02[1]02[2]02[3]02[4]02[5]02[6]02[7]02[8])", data, length, slots);
  if (scanned < 0) return scanned;
  if (!is_integer_zero(slots[0])) return Vrisk_ERR_VERSION;
  Integer parts[8];
  for (int i = 0; i < 8; ++i) parts[i] = integer_of(slots[i + 1]);
  const Integer& n = parts[0];
  const Integer& e = parts[1];
  // The primes, their exponents and qinv take the digit count of the longer
  // prime: keys made elsewhere may have a q with more digits than p.
  const int h = parts[3].digits > parts[4].digits ? parts[3].digits : parts[4].digits;
  const int modulus_digits = n.digits > 0 ? n.digits : 2 * h;
  if (modulus_digits == 0 || modulus_digits > bn_MAX_DIGITS || e.digits == 0 ||
      e.digits > modulus_digits || 2 * h > bn_MAX_DIGITS + 1) {
    return Vrisk_ERR_BAD_ARGUMENT;
  }
  vrisk::RsaPrivateKeyBody* key =
      vrisk::rsa_make_private(handle, context, n.item.len, modulus_digits, e.digits, h);
  if (key == nullptr) return Vrisk_ERR_NO_MEMORY;
  bn_digit* vectors[8] = {key->n, key->e, key->d, key->p, key->q, key->dp, key->dq, key->qinv};
  const int rooms[8] = {modulus_digits, e.digits, modulus_digits, h, h, h, h, h};
  for (int i = 0; i < 8; ++i) {
    if (!store(vectors[i], rooms[i], parts[i])) return fail(handle, Vrisk_ERR_BAD_ARGUMENT);
  }
  if (vrisk::rsa_finish_private(key) != 0) return fail(handle, Vrisk_ERR_BAD_ARGUMENT);
  return 0;
}

// --- DSA and Diffie-Hellman --------------------------------------------------

struct DlParts {
  Integer p, q, g, key;
  bool has_q;
  bool has_key;
};

int object_type(Algorithm algorithm, int format) {
  const bool dsa = algorithm == Algorithm::Dsa;
  switch (format) {
    case kPkcs8:
      return dsa ? Vrisk_T_DSA_PRIVATE : Vrisk_T_DH_PRIVATE;
    case kAlgorithmIdentifier:
      return dsa ? Vrisk_T_DSA_PARAMS : Vrisk_T_DH_PARAMS;
    default:
      return dsa ? Vrisk_T_DSA_PUBLIC : Vrisk_T_DH_PUBLIC;
  }
}

int build_dl(void** handle, void* context, int type, const DlParts& parts) {
  const int n = parts.p.digits;
  if (n == 0 || n > bn_MAX_DIGITS) return Vrisk_ERR_BAD_ARGUMENT;
  vrisk::DlKeyBody* key = vrisk::dl_make(handle, context, type, n, false);
  if (key == nullptr) return Vrisk_ERR_NO_MEMORY;
  key->pBytes = parts.p.item.len;
  const int x_digits = vrisk::dl_private_digits(type, n);
  bool stored = store(key->p, n, parts.p) && store(key->g, n, parts.g);
  if (parts.has_q) {
    stored = stored && store(key->q, kQ, parts.q);
  } else {
    key->q = key->p;
  }
  if (parts.has_key) {
    stored = stored &&
             (key->x != nullptr ? store(key->x, x_digits, parts.key) : store(key->y, n, parts.key));
  }
  if (!stored) return fail(handle, Vrisk_ERR_BAD_ARGUMENT);

  // Ranges: odd p, 1 < g < p, an odd q for DSA, 0 < x < q (or < p without
  // a q), 1 < y < p.
  bool sound = (key->p[0] & 1) != 0 && above_one(key->p, n) && above_one(key->g, n) &&
               below(key->g, key->p, n);
  if (parts.has_q) sound = sound && (key->q[0] & 1) != 0 && above_one(key->q, kQ);
  if (key->x != nullptr) {
    const int nx = bn_trimDigits(key->x, x_digits);
    sound =
        sound && nx > 0 &&
        (parts.has_q ? below(key->x, key->q, kQ) : nx < n || (nx == n && below(key->x, key->p, n)));
  }
  if (key->y != nullptr && key->x == nullptr) {
    sound = sound && above_one(key->y, n) && below(key->y, key->p, n);
  }
  if (!sound || bn_montgomeryParams(key->montgomeryP, key->p, n, 2) == 0) {
    return fail(handle, Vrisk_ERR_BAD_ARGUMENT);
  }
  if (key->x != nullptr &&
      vrisk::dl_public_value(key, vrisk::dl_exponent_digits(*key, type)) != 0) {
    return fail(handle, Vrisk_ERR_BAD_ARGUMENT);
  }
  return 0;
}

int import_dl(void** handle, void* context, Algorithm algorithm, int format,
              const Vrisk_asn1elem_t& parameters, unsigned char* keyData, int keyLength) {
  const bool dsa = algorithm == Algorithm::Dsa;
  Vrisk_asn1elem_t slots[8] = {};
  const int scanned = Vrisk_asn1_scan(dsa ? "30(02[4]02[5]02[6])" : "30(02[4]02[5])",
                                      parameters.value, parameters.len, slots);
  if (scanned < 0) return scanned;
  DlParts parts;
  parts.p = integer_of(slots[4]);
  parts.has_q = dsa;
  if (dsa) {
    parts.q = integer_of(slots[5]);
    parts.g = integer_of(slots[6]);
  } else {
    parts.g = integer_of(slots[5]);
  }
  parts.has_key = format != kAlgorithmIdentifier;
  if (parts.has_key) {
    const int key_scanned = Vrisk_asn1_scan("02[7]", keyData, keyLength, slots);
    if (key_scanned < 0) return key_scanned;
    parts.key = integer_of(slots[7]);
  }
  if (dsa && (parts.p.item.len % 8 != 0 || parts.p.item.len < 64)) return Vrisk_ERR_BAD_LENGTH;
  return build_dl(handle, context, object_type(algorithm, format), parts);
}

// --- Formats ----------------------------------------------------------------

int import_fields(void** handle, void* context, const unsigned char* data, int length) {
  if (length <= 0) return Vrisk_ERR_BAD_LENGTH;
  Integer fields[kMaxFields];
  int count = 0;
  for (int at = 0; at < length;) {
    if (count == kMaxFields || length - at < 2) return Vrisk_ERR_BAD_LENGTH;
    const int size = (data[at] << 8) | data[at + 1];
    at += 2;
    if (size > length - at) return Vrisk_ERR_BAD_LENGTH;
    fields[count++] = integer_of(const_cast<unsigned char*>(data + at), size);
    at += size;
  }
  if (count == 2) return import_rsa_public(handle, context, fields[0], fields[1]);
  // A single field would name a group without g and y: nothing to build.
  if (count < 3) return Vrisk_ERR_BAD_LENGTH;
  DlParts parts;
  parts.p = fields[0];
  parts.g = fields[1];
  parts.key = fields[2];
  parts.has_q = false;
  parts.has_key = true;
  return build_dl(handle, context, Vrisk_T_DH_PUBLIC, parts);
}

Algorithm algorithm_of(const Vrisk_asn1elem_t& oid, bool* known) {
  *known = true;
  if (oid_is(oid, AlgId_rsaEncryption)) return Algorithm::Rsa;
  if (oid_is(oid, AlgId_x9_57_dsa)) return Algorithm::Dsa;
  if (oid_is(oid, AlgId_dhKeyAgreement)) return Algorithm::Dh;
  *known = false;
  return Algorithm::Rsa;
}

// The subject public key info inside a container (formats 4 to 6).
int public_key_info_of(int format, unsigned char* data, int length, Vrisk_item_t* info) {
  Vrisk_asn1elem_t slots[2] = {};
  int scanned = 0;
  switch (format) {
    case kSpkac:
      scanned = Vrisk_asn1_scan("30(30(30[0+]X:)30:03:)", data, length, slots);
      break;
    case kCertificationRequest:
      scanned = Vrisk_asn1_scan("30(30(02[1]30:30[0+]A0:)30:03:)", data, length, slots);
      if (scanned >= 0 && !is_integer_zero(slots[1])) return Vrisk_ERR_VERSION;
      break;
    default:
      scanned = Vrisk_asn1_scan("30(30(A0?:02:30:30:30:30:30[0+]A1?:A2?:A3?:)30:03:)", data, length,
                                slots);
      break;
  }
  if (scanned < 0) return scanned;
  *info = {slots[0].value, slots[0].len};
  return 0;
}

int import_algorithm_keyed(void** handle, void* context, int format, unsigned char* data,
                           int length) {
  Vrisk_asn1elem_t slots[8] = {};
  int scanned = 0;
  if (format == kPkcs8) {
    scanned = Vrisk_asn1_scan("30(02[4]30(06[0]X[1+])04[2]A0?[3])", data, length, slots);
    if (scanned >= 0 && !is_integer_zero(slots[4])) return Vrisk_ERR_VERSION;
  } else if (format == kPublicKeyInfo) {
    scanned = Vrisk_asn1_scan("30(30(06[0]X[1+])03(00*[2]))", data, length, slots);
  } else {
    scanned = Vrisk_asn1_scan("30(06[0]X[1+])", data, length, slots);
  }
  if (scanned < 0) return scanned;
  bool known = false;
  const Algorithm algorithm = algorithm_of(slots[0], &known);
  if (!known) return Vrisk_ERR_ALGORITHM;
  if (algorithm != Algorithm::Rsa) {
    return import_dl(handle, context, algorithm, format, slots[1], slots[2].value, slots[2].len);
  }
  if (format == kAlgorithmIdentifier) return Vrisk_ERR_UNSUPPORTED;
  if (format == kPkcs8) return import_rsa_private(handle, context, slots[2].value, slots[2].len);
  Vrisk_asn1elem_t key[2] = {};
  const int key_scanned = Vrisk_asn1_scan("30(02[0]02[1])", slots[2].value, slots[2].len, key);
  if (key_scanned < 0) return key_scanned;
  return import_rsa_public(handle, context, integer_of(key[0]), integer_of(key[1]));
}

}  // namespace

int Vrisk_importKey(void** handle, void* context, int format, const unsigned char* data,
                    int length) {
  if (context == nullptr || Vrisk_getType(context) != Vrisk_T_SW_CONTEXT || data == nullptr) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  auto* bytes = const_cast<unsigned char*>(data);
  if (length < 0 && format >= kPkcs1 && format <= kAlgorithmIdentifier) {
    length = asn1_elementSize(bytes, -1);
    if (length < 0) return length;
  }
  int status = Vrisk_ERR_UNSUPPORTED;
  switch (format) {
    case kPkcs1:
      status = import_rsa_private(handle, context, bytes, length);
      break;
    case kSpkac:
    case kCertificationRequest:
    case kCertificate: {
      Vrisk_item_t info{nullptr, 0};
      status = public_key_info_of(format, bytes, length, &info);
      if (status >= 0) {
        status = import_algorithm_keyed(handle, context, kPublicKeyInfo, info.data, info.len);
      }
      break;
    }
    case kPkcs8:
    case kPublicKeyInfo:
    case kAlgorithmIdentifier:
      status = import_algorithm_keyed(handle, context, format, bytes, length);
      break;
    case kFields:
      status = import_fields(handle, context, data, length);
      break;
    default:
      break;
  }
  return status < 0 ? status : 0;
}
