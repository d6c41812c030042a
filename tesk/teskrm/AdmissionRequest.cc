// The decoder of a RequestNodeManagement request's tagged pairs.
#include "tesk/teskrm/AdmissionRequest.h"

#include <cstdlib>

namespace {

constexpr uint32_t kFixedFields = 6;
constexpr int32_t kFirstAttributeTag = 0;
constexpr int32_t kLastAttributeTag = kAdmissionAttributeCount - 1;

// The pairs are read only when more than seven elements follow the rule
// "an even number of elements after the sixth".
bool hasPairs(const qz_structured_data_t* input) {
  return input && input->element_count > kFixedFields + 1 &&
         (input->element_count - kFixedFields) % 2 == 0;
}

// The tag an element gives: its value as a 32-bit integer. False for an
// element that is not an integer, which ends the scan.
bool readTag(const qz_sd_element_t& element, int32_t* tag) {
  switch (element.data_type) {
    case QZ_INT32:
      *tag = element.value.val_int32;
      return true;
    case QZ_UINT32:
      *tag = static_cast<int32_t>(element.value.val_uint32);
      return true;
    case QZ_INT64:
    case QZ_UINT64:
      *tag = static_cast<int32_t>(static_cast<uint32_t>(element.value.val_uint64));
      return true;
    default:
      return false;
  }
}

}  // namespace

// Attributes that a pair may give: those the daemon only stores and serves
// (strings, and UpdatenodeFailed, an int32), the partition key (HWModel,
// HWSerialNum, LParID: the node tells where it runs; a signed request's
// hardware is held to its CEC by the handler), and ConnectivityIPAddrs.
// Every attribute the daemon decides on (the mode, the switches, the ids)
// stays the daemon's.
qz_data_type_t admissionPairType(int32_t id) {
  switch (id) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 21:
    case 22:
    case 23:
    case 25:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
    case 34:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
      return QZ_CHAR_PTR;
    case 35:
      return QZ_INT32;
    case kAdmissionConnectivityIPAddrsId:
      return QZ_CHAR_PTR_ARRAY;
    default:
      return id >= 46 && id <= kLastAttributeTag ? QZ_CHAR_PTR : QZ_UNKNOWN;
  }
}

namespace {

bool isPointerType(qz_data_type_t type) {
  return type >= 0 && type < QZ_DATA_TYPE_COUNT && (cu_dtc_flags(type) & CU_DTC_POINTER);
}

}  // namespace

void readAdmissionNames(const qz_structured_data_t* input, const qz_array_t** key_names,
                        const qz_array_t** connectivity_names) {
  if (!hasPairs(input)) return;
  uint32_t position = kFixedFields;
  while (position < input->element_count) {
    int32_t tag = 0;
    if (!readTag(input->elements[position], &tag)) break;
    if (tag != kAdmissionTagKeyNames && tag != kAdmissionTagConnectivityNames) {
      position += 2;
      continue;
    }
    if (position + 1 >= input->element_count) break;  // a tag without its value
    const qz_sd_element_t& value = input->elements[position + 1];
    if (value.data_type != QZ_CHAR_PTR_ARRAY) {
      ++position;  // the value is read as the next tag
      continue;
    }
    (tag == kAdmissionTagKeyNames ? *key_names : *connectivity_names) = value.value.ptr_array;
    position += 2;
  }
}

rm_attribute_value_t* readAdmissionAttributes(const qz_structured_data_t* input, uint32_t* count) {
  *count = 0;
  if (!input || input->element_count < kFixedFields) return nullptr;
  const uint32_t pairs = hasPairs(input) ? (input->element_count - kFixedFields) / 2 : 0;
  auto* list =
      static_cast<rm_attribute_value_t*>(std::calloc(2 + pairs, sizeof(rm_attribute_value_t)));
  if (!list) return nullptr;
  list[0].rm_attribute_id = kAdmissionHostnameId;
  list[0].rm_data_type = QZ_CHAR_PTR;
  list[0].rm_value = input->elements[2].value;
  list[1].rm_attribute_id = kAdmissionUniversalIdId;
  list[1].rm_data_type = QZ_UINT64;
  list[1].rm_value = input->elements[3].value;
  uint32_t used = 2;
  bool seen[kAdmissionAttributeCount] = {};
  seen[kAdmissionHostnameId] = seen[kAdmissionUniversalIdId] = true;
  for (uint32_t pair = 0; pair < pairs; ++pair) {
    const qz_sd_element_t& tag_element = input->elements[kFixedFields + 2 * pair];
    const qz_sd_element_t& value = input->elements[kFixedFields + 2 * pair + 1];
    int32_t tag = 0;
    if (!readTag(tag_element, &tag)) break;
    if (tag < kFirstAttributeTag || tag > kLastAttributeTag || seen[tag]) continue;
    const qz_data_type_t wanted = admissionPairType(tag);
    if (wanted == QZ_UNKNOWN || value.data_type != wanted) continue;
    seen[tag] = true;
    const bool borrowed = value.data_type == QZ_CHAR_PTR || value.data_type == QZ_CHAR_PTR_ARRAY;
    if (isPointerType(value.data_type) && value.value.ptr && !borrowed) continue;
    list[used].rm_attribute_id = tag;
    list[used].rm_data_type = value.data_type;
    list[used].rm_value = value.value;
    ++used;
  }
  *count = used;
  return list;
}
