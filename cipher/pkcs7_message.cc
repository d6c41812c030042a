// PKCS#7 ContentInfo: the content type of a message, reading a message into
// a PKCS#7 token, and wrapping bytes as a data message.
#include "cipher/asn1_internal.h"
#include "cipher/pkcs7_internal.h"

namespace {

using vrisk::Pkcs7TokenBody;

// Templates by content type: 0 version, 1 recipientInfos, 2 digest or
// encryption algorithms, 3 content, 4 certificates, 5 CRLs, 6 signerInfos,
// 7 digest, 8 inner content type; and the version each requires.
struct TypeTemplate {
  const char* text;
  int version;
};
const TypeTemplate kTemplates[7] = {
    {"", -1},
    {"30(06:A0?(04[3]))", -1},
    {"30(06:A0?(30(02[0+]31[2]30(06[8+]A0?(X[3]))A0?[4]A1?[5]31[6])))", 1},
    {"30(06:A0?(30(02[0+]31[1]30(06[8+]30[2+]80?[3]))))", 0},
    {"30(06:A0?(30(02[0+]31[1]31[2]30(06[8+]30:80?[3])A0?[4]A1?[5]31[6])))", 1},
    {"30(06:A0?(30(02[0+]30[2+]30(06[8+]A0?(X[3]))04[7])))", 0},
    {"30(06:A0?(30(02[0+]30(06[8+]30[2+]80?[3]))))", 0},
};

// The content type number of a whole OID element under 1.2.840.113549.1.7,
// 0 when there is none, Vrisk_ERR_ALGORITHM for another OID.
int inner_type_of(const Vrisk_asn1elem_t& slot) {
  if (slot.value == nullptr) return 0;
  Vrisk_asn1elem_t last[1] = {};
  if (Vrisk_asn1_scan("06(2A864886F70D0107*[0])", slot.value, slot.len, last) < 0 ||
      last[0].len != 1 || last[0].value[0] < 1 || last[0].value[0] > 6) {
    return Vrisk_ERR_ALGORITHM;
  }
  return last[0].value[0];
}

// Parses each element of a field with parse and adds it with add; errors
// end the walk.
template <typename Parse, typename Add>
int add_each(const Vrisk_asn1elem_t& field, void* token, void* context, Parse parse, Add add) {
  if (field.value == nullptr) return 0;
  const unsigned char* p = field.value;
  int remaining = field.len;
  while (remaining > 0) {
    // An element may not claim more than its field holds.
    const int size = asn1_elementSize(p, remaining);
    if (size < 0) return Vrisk_ERR_TEMPLATE_MISMATCH;
    void* item = nullptr;
    int status = parse(&item, context, p);
    if (status >= 0) status = add(token, item);
    Vrisk_dispose(&item);
    if (status < 0) return status;
    p += size;
    remaining -= size;
  }
  return 0;
}

}  // namespace

namespace vrisk {

int p7_content_region(const unsigned char* contentInfo, int length, int* type,
                      Vrisk_item_t* region) {
  *type = Vrisk_p7_contentType(contentInfo, length);
  if (*type < 0) return *type;
  Vrisk_asn1elem_t slots[1] = {};
  const int scanned =
      Vrisk_asn1_scan("30(06:A0?(X[0]))", const_cast<unsigned char*>(contentInfo), length, slots);
  if (scanned < 0) return scanned;
  *region = item_of(slots[0]);
  return slots[0].value != nullptr ? 1 : 0;
}

}  // namespace vrisk

int Vrisk_p7_contentType(const unsigned char* der, int length) {
  if (der == nullptr || length < 0) return Vrisk_ERR_UNSUPPORTED;
  Vrisk_asn1elem_t slots[1] = {};
  const int scanned = Vrisk_asn1_scan("30(06(2A864886F70D0107*[0])A0?)",
                                      const_cast<unsigned char*>(der), length, slots);
  if (scanned < 0 || slots[0].len != 1) return Vrisk_ERR_TEMPLATE_MISMATCH;
  const int type = slots[0].value[0];
  return type >= 1 && type <= 6 ? type : Vrisk_ERR_ALGORITHM;
}

int Vrisk_p7(void** handle, void* context, const unsigned char* der, int length) {
  if (handle == nullptr) return Vrisk_ERR_UNSUPPORTED;
  if (Vrisk_getType(context) == Vrisk_T_KEY_ENTRY) context = vrisk::header_of(context)->context;
  if (!vrisk::is_software_context(context)) return Vrisk_ERR_UNSUPPORTED;
  int type = 0;
  Vrisk_asn1elem_t slots[9] = {};
  for (Vrisk_asn1elem_t& slot : slots) slot = {-1, -1, nullptr, nullptr, nullptr};
  if (der == nullptr) {
    if (length != 0) return Vrisk_ERR_UNSUPPORTED;
  } else {
    type = Vrisk_p7_contentType(der, length);
    if (type < 0) return type;
    const int scanned =
        Vrisk_asn1_scan(kTemplates[type].text, const_cast<unsigned char*>(der), length, slots);
    if (scanned < 0) return scanned;
    if (slots[0].value != nullptr) {
      int version = -1;
      if (asn1_rdIntChecked(slots[0].value, slots[0].len, &version) != 0 ||
          version != kTemplates[type].version) {
        return Vrisk_ERR_VERSION;
      }
    }
  }
  const int inner_type = inner_type_of(slots[8]);
  if (inner_type < 0) return inner_type;

  auto* body = reinterpret_cast<Pkcs7TokenBody*>(
      vrisk::token_new(handle, context, Vrisk_T_PKCS7, sizeof(Pkcs7TokenBody)));
  if (body == nullptr) return Vrisk_ERR_NO_MEMORY;
  body->content = vrisk::item_of(slots[3]);
  body->innerContentType = inner_type;
  int status = add_each(slots[4], *handle, context, Vrisk_cert, Vrisk_token_addCert);
  if (status >= 0) status = add_each(slots[5], *handle, context, Vrisk_crl, Vrisk_token_addCrl);
  if (status >= 0) {
    status = add_each(slots[6], *handle, context, Vrisk_signerInfo, Vrisk_token_addSignerInfo);
  }
  if (status < 0) {
    Vrisk_dispose(handle);
    return status;
  }
  return type;
}

int Vrisk_p7_data(const unsigned char* data, int length, unsigned char* buffer, int capacity) {
  if (length < 0 || capacity < 0 || (data == nullptr && length != 0) ||
      (buffer == nullptr && capacity != 0)) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  Vrisk_asn1elem_t slots[1] = {};
  slots[0] = {0, length, const_cast<unsigned char*>(data), nullptr, nullptr};
  const char* format =
      data != nullptr ? "30(06092A864886F70D010701 A0(04[0]))" : "30(06092A864886F70D010701)";
  const int measured = Vrisk_asn1_format(format, nullptr, 0, slots);
  if (measured > 0 || asn1_isErrorCode(measured)) return Vrisk_ERR_BAD_LENGTH;
  const int size = -measured;
  if (buffer == nullptr) return size;
  if (capacity < size) return capacity - size;
  // Written to end at the capacity, where the data may already lie (a
  // writer working backwards puts it there first).
  const int start = Vrisk_asn1_format(format, buffer, capacity, slots);
  return start < 0 ? start : size;
}
