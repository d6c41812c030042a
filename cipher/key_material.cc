// Recognising RSA, DSA and Diffie-Hellman key encodings and splitting them
// into their integers, and writing integers back into those encodings.
#include "cipher/asn1_internal.h"
#include "cipher/vrisk.h"

const unsigned char AlgId_rsaEncryption[15] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                               0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
const unsigned char AlgId_x9_57_dsa[13] = {0x30, 0x0b, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                           0xce, 0x38, 0x04, 0x01, 0x05, 0x00};
const unsigned char AlgId_dhKeyAgreement[15] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                0xf7, 0x0d, 0x01, 0x03, 0x01, 0x05, 0x00};
const unsigned char ASN1_v0[3] = {0x02, 0x01, 0x00};

namespace {

struct Material {
  int code;
  int items;
  const char* decode;  // the template tried by the decoder
  const char* encode;  // the template the encoder writes
};

#define RSA_PRIVATE_BODY "02[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&]"

// In the order the decoder tries them.
const Material kMaterials[] = {
    {0, 8, "30(020100 " RSA_PRIVATE_BODY ")",
     "30(02010030(06092A864886F70D010101 0500)04(30(020100 " RSA_PRIVATE_BODY ")))"},
    {0, 8, "30(02010030(06092A864886F70D010101 0500)04(30(020100 " RSA_PRIVATE_BODY "))A0?:)",
     nullptr},
    {1, 2, "30(30(06092A864886F70D010101 0500)03(0030(02[0&]02[1&])))",
     "30(30(06092A864886F70D010101 0500)03(0030(02[0&]02[1&])))"},
    {16, 4, "30(02010030(06072a8648ce380401 30(02[0&]02[1&]02[2&]))04(02[3&])A0?:)",
     "30(02010030(06072a8648ce380401 30(02[0&]02[1&]02[2&]))04(02[3&]))"},
    {17, 4, "30(30(06072a8648ce380401 30(02[0&]02[1&]02[2&]))03(0002[3&]))",
     "30(30(06072a8648ce380401 30(02[0&]02[1&]02[2&]))03(0002[3&]))"},
    {18, 3, "30(06072a8648ce380401 30(02[0&]02[1&]02[2&]))",
     "30(06072a8648ce380401 30(02[0&]02[1&]02[2&]))"},
    {32, 3, "30(02010030(06092A864886F70D010301 30(02[0&]02[1&]))04(02[2&])A0?:)",
     "30(02010030(06092A864886F70D010301 30(02[0&]02[1&]))04(02[2&]))"},
    {33, 3, "30(30(06092A864886F70D010301 30(02[0&]02[1&]))03(0002[2&]))",
     "30(30(06092A864886F70D010301 30(02[0&]02[1&]))03(0002[2&]))"},
    {34, 2, "30(06092A864886F70D010301 30(02[0&]02[1&]))",
     "30(06092A864886F70D010301 30(02[0&]02[1&]))"},
};

constexpr int kBareRsaPrivate = 4;

}  // namespace

int Vrisk_key_decodeMaterial(const unsigned char* data, int length, Vrisk_item_t* items) {
  if (data == nullptr || items == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  for (const Material& material : kMaterials) {
    Vrisk_asn1elem_t slots[8] = {};
    auto* bytes = const_cast<unsigned char*>(data);
    const int consumed = Vrisk_asn1_scan(material.decode, bytes, length, slots);
    if (consumed < 0 || (length >= 0 && consumed != length)) continue;
    for (int i = 0; i < 8; ++i) {
      const bool present = i < material.items && slots[i].value != nullptr && slots[i].len >= 0;
      items[i] = present ? Vrisk_item_t{slots[i].value, slots[i].len} : Vrisk_item_t{nullptr, 0};
    }
    return material.code;
  }
  return Vrisk_ERR_BAD_ARGUMENT;
}

int Vrisk_key_encodeMaterial(int code, unsigned char* output, int outputSize, Vrisk_item_t* items) {
  const char* format = nullptr;
  int count = 0;
  if (code == kBareRsaPrivate) {
    format = kMaterials[0].decode;
    count = 8;
  } else {
    for (const Material& material : kMaterials) {
      if (material.code == code && material.encode != nullptr) {
        format = material.encode;
        count = material.items;
        break;
      }
    }
  }
  if (format == nullptr || items == nullptr) return Vrisk_ERR_UNSUPPORTED;
  Vrisk_asn1elem_t slots[8] = {};
  for (int i = 0; i < count; ++i) {
    slots[i].value = items[i].data;
    slots[i].len = items[i].data != nullptr ? items[i].len : 0;
    slots[i].func = asn1_encodeIntFromBytes;
  }
  return Vrisk_asn1_format(format, output, output != nullptr ? outputSize : 0, slots);
}
