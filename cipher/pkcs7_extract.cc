// Taking the content out of a PKCS#7 message.
#include "cipher/asn1_internal.h"
#include "cipher/pkcs7_internal.h"

namespace {

// Finds the content of a PKCS#7 message and returns it by pointer, by copy or as a size.
// content_of checks the type against the options, scans the ContentInfo and then applies the
// template for data, signedData or digestedData. With kDescend the result is treated as a nested
// message and goes through content_of again. Signatures and digests are not checked here.
constexpr int kRequiredTypeMask = 0x0F;
// Options 0x12, for example, require type 2 (signedData) and then open the data message inside it.
constexpr int kDescend = 0x10;

bool version_is(const Vrisk_asn1elem_t& slot, int expected) {
  return slot.len == 1 && slot.value != nullptr && slot.value[0] == expected;
}

// The content of one message: 1 with the region, 0 for a data message
// without content, or an error.
int content_of(const unsigned char* der, int length, int options, Vrisk_item_t* region) {
  const int type = Vrisk_p7_contentType(der, length);
  if (type < 0) return type;
  const int required = options & kRequiredTypeMask;
  if ((required != 0 && required != type) ||
      ((options & kDescend) != 0 && type == vrisk::kP7Data)) {
    return Vrisk_ERR_WRONG_TYPE;
  }
  auto* data = const_cast<unsigned char*>(der);
  Vrisk_asn1elem_t slots[2] = {};
  const int scanned = Vrisk_asn1_scan("30(06:A0?[0])", data, length, slots);
  if (scanned < 0) return scanned;
  if (slots[0].value == nullptr) return type == vrisk::kP7Data ? 0 : Vrisk_ERR_BAD_ARGUMENT;
  // Saved before the next scan, which reuses slots[0].
  const Vrisk_item_t explicit_content = vrisk::item_of(slots[0]);
  int status = 0;
  switch (type) {
    case vrisk::kP7Data:
      status = Vrisk_asn1_scan("04[0]", explicit_content.data, explicit_content.len, slots);
      break;
    case vrisk::kP7SignedData:
    case vrisk::kP7DigestedData:
      status = Vrisk_asn1_scan(
          type == vrisk::kP7SignedData ? "30(02[1]31:30[0+]*)" : "30(02[1]30:30[0+]*)",
          explicit_content.data, explicit_content.len, slots);
      // signedData must have version 1 and digestedData version 0.
      if (status >= 0 && !version_is(slots[1], type == vrisk::kP7SignedData ? 1 : 0)) {
        return Vrisk_ERR_VERSION;
      }
      break;
    default:
      return Vrisk_ERR_CONTENT_TYPE;
  }
  if (status < 0) return status;
  *region = vrisk::item_of(slots[0]);
  return 1;
}

}  // namespace

int Vrisk_p7_extract(const unsigned char* der, int length, unsigned char** buffer, int capacity,
                     int options, void* /*passThrough*/) {
  if (options < 0 || options >= 32 || capacity < 0) return Vrisk_ERR_UNSUPPORTED;
  Vrisk_item_t region{nullptr, 0};
  int found = content_of(der, length, options, &region);
  if (found < 0) return found;
  if (found == 1 && (options & kDescend) != 0) {
    const Vrisk_item_t inner = region;
    region = {nullptr, 0};
    // Passing kP7Data as the options requires a data message inside and stops any further descent.
    found = content_of(inner.data, inner.len, vrisk::kP7Data, &region);
    if (found < 0) return found;
  }
  const int size = found == 1 ? region.len : 0;
  // A null buffer is a size query and needs a capacity of 0.
  if (buffer == nullptr) return capacity == 0 ? size : Vrisk_ERR_UNSUPPORTED;
  // A null *buffer receives a pointer into der without a copy, so capacity is not consulted.
  if (*buffer == nullptr) {
    *buffer = region.data;
    return size;
  }
  // The negative result is the shortfall: capacity 10 for 24 bytes gives -14.
  if (capacity < size) return capacity - size;
  // memmove allows the destination to overlap the message itself.
  if (size > 0) std::memmove(*buffer, region.data, static_cast<size_t>(size));
  return size;
}
