/*
 * Defines the attribute tables of Vorda.hw_element and the lookups that decide whether two
 * elements are the same one. An element's kind selects its identity: type-model-serial and slot
 * for "DARV" and "MARDO", the first address for "IB_SWITCH". The define turns the request's type
 * into a kind with hw_element_kind, passes it to element_object_exists, and on a match names the
 * element through hw_element_identification. The search takes no lock itself, so a caller that
 * acts on its answer must hold defineMutex, as the define does.
 */
#include "hw/svr/rm/hw_element.h"

#include <cstdio>
#include <cstring>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMRmcp.h"

namespace {

const qz_value_t DefElement_CEC_Name = hw_string_default(" ");
// The define hands Frame_ID to a new frame only when the value is above 0, so 0 works as "no frame
// number".
const qz_value_t DefElement_Frame_ID = hw_uint32_value(0);

// Must carry {2, 3, 4, 5, 10}; may not carry {0, 1}; third set {0, 1}.
const uint8_t hw_elementReqdAttrList[2] = {(1u << 2) | (1u << 3) | (1u << 4) | (1u << 5),
                                           1u << (10 - 8)};
// Attribute id n is bit n % 8 of byte n / 8, and 13 attributes need two bytes. Element_Slot, id
// 10, is therefore bit 2 of the second byte in the list above.
const uint8_t hw_elementInvAttrList[2] = {0x03, 0};
const uint8_t hw_elementReqdRcpAttrList[2] = {0x03, 0};

constexpr size_t kIdentificationBytes = 1024;

// A null value matches nothing, not even an empty stored string, and the test for it must come
// first because std::string cannot be compared with a null pointer. An empty given value does
// match an empty stored one.
bool same(const std::string& stored, const char* given) {
  return given && stored == given;
}

}  // namespace

// Row order gives the attribute ids, so it must agree with the kElement...Id constants and with
// the bit lists above. The kHWPropMustCarry rows are ids 2, 3, 4, 5 and 10, the same set as
// hw_elementReqdAttrList.
quelt_rmf::RMPersAttrDefs hw_elementPersResAttrs[kElementAttrCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kHWPropHandleOrVariety, kHWVarietyOne, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, kHWPropHandleOrVariety, kHWVarietyOne, 0},
    {"Element_Type", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMustCarry, kHWVarietyOne, 0},
    {"Element_IP_A", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMustCarry, kHWVarietyOne, 0},
    {"Element_IP_B", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMustCarry, kHWVarietyOne, 0},
    {"Element_MTMS", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMustCarry, kHWVarietyOne, 0},
    {"Element_CEC_Name", QZ_CHAR_PTR, 0, &DefElement_CEC_Name, 1, kHWPropMayCarry, kHWVarietyOne,
     0},
    {"Element_Password", QZ_BINARY_PTR, 0, nullptr, 0, kHWPropPassword, kHWVarietyOne, 0},
    {"Element_Change_Password", QZ_BINARY_PTR, 0, nullptr, 0, kHWPropPassword, kHWVarietyOne, 0},
    {"Element_FrameRH", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Element_Slot", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMustCarry, kHWVarietyOne, 0},
    {"Element_Frame_ID", QZ_UINT32, 0, &DefElement_Frame_ID, 1, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Element_DARV_MTMS", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMayCarry, kHWVarietyOne, 0},
};

const HWClassDef hw_elementClassDef = {"Vorda.hw_element",
                                       0x14,
                                       hw_elementInvAttrList,
                                       hw_elementReqdAttrList,
                                       hw_elementReqdRcpAttrList,
                                       persClassAttrs,
                                       kHWPersClassCount,
                                       hw_elementPersResAttrs,
                                       kElementAttrCount,
                                       dynClassAttrs,
                                       kHWDynClassCount,
                                       dynResAttrs,
                                       kHWDynResCount,
                                       {0, 0, 0, 0}};

// Returns the constant and not the argument, so the result stays valid when the request's storage
// moves. The comparison is exact: "mardo" gives nullptr.
const char* hw_element_kind(const char* type) {
  if (!type) return nullptr;
  for (const char* kind : {kElementKindDarv, kElementKindMardo, kElementKindSwitch})
    if (std::strcmp(type, kind) == 0) return kind;
  return nullptr;
}

// The text shows just the attributes that make up the identity, for example
// "Element_Type=MARDO,Element_MTMS=M1,Element_Slot=A". Null values appear as empty text, but kind
// itself must not be null.
std::string hw_element_identification(const char* kind, const char* address, const char* mtms,
                                      const char* slot) {
  char text[kIdentificationBytes];
  if (std::strcmp(kind, kElementKindSwitch) == 0)
    std::snprintf(text, sizeof text, "Element_Type=%s,Element_IP_A=%s", kind,
                  address ? address : "");
  else
    std::snprintf(text, sizeof text, "Element_Type=%s,Element_MTMS=%s,Element_Slot=%s", kind,
                  mtms ? mtms : "", slot ? slot : "");
  return text;
}

hw_elementRccp::hw_elementRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag)
    : HWClassRccp(def, rmcp, flag) {
  bravikrm_trace_point(41);
  // Runs in this constructor's body so that virtual calls reach this class's createRCP, which they
  // would not from the base constructor.
  createRCPs();
  bravikrm_trace_point(42);
}

hw_elementRccp::~hw_elementRccp() {
  bravikrm_trace_point(43);
  bravikrm_trace_point(44);
}

quelt_rmf2v::RMRcp* hw_elementRccp::createRCP(const qz_resource_handle_t* handle,
                                              const rm_attribute_value_t* values, uint32_t count) {
  const qz_resource_handle_t picked = hw_values_handle(handle, values, count);
  return new hw_elementRcp(&picked, this, hw_values_variety(values, count));
}

// Scans the class table row by row and stops at the first match. *found is written only on a
// match, so otherwise it keeps what the caller put there.
int hw_elementRccp::element_object_exists(const char* kind, const char* address, const char* mtms,
                                          const char* slot, qz_resource_handle_t* found,
                                          const qz_resource_handle_t* exclude) {
  const bool by_serial = kind && (std::strcmp(kind, kElementKindDarv) == 0 ||
                                  std::strcmp(kind, kElementKindMardo) == 0);
  const bool by_address = kind && std::strcmp(kind, kElementKindSwitch) == 0;
  // A null or unknown kind has no identity to compare, so the answer is 0 without opening the
  // table. This also keeps a null kind away from the string comparison in the loop.
  if (!by_serial && !by_address) return 0;
  HWClassTable table(getRmcp(), classDef());
  quelt_rmf::ScopedRows rows(table.get());
  for (uint32_t i = 0; i < rows.count(); ++i) {
    const qz_resource_handle_t handle = hw_read_handle(table.get(), rows, i);
    // Handles are compared byte for byte. Skipping the excluded one keeps an element that is being
    // changed from counting as its own duplicate.
    if (exclude && std::memcmp(&handle, exclude, sizeof handle) == 0) continue;
    if (hw_read_string(table.get(), rows, i, "Element_Type") != kind) continue;
    // Two "MARDO" elements with serial M1 in slots A and B are different, while a second M1 in
    // slot A is a duplicate whatever its address. For a switch, serial and slot play no part.
    const bool match = by_serial
                           ? same(hw_read_string(table.get(), rows, i, "Element_MTMS"), mtms) &&
                                 same(hw_read_string(table.get(), rows, i, "Element_Slot"), slot)
                           : same(hw_read_string(table.get(), rows, i, "Element_IP_A"), address);
    if (!match) continue;
    if (found) *found = handle;
    return 1;
  }
  return 0;
}

hw_elementRcp::hw_elementRcp(const qz_resource_handle_t* handle, hw_elementRccp* rccp,
                             uint32_t variety)
    : HWClassRcp(handle, rccp, variety) {
  bravikrm_trace_point(45);
  bravikrm_trace_point(46);
}

// Shares trace points 43 and 44 with the destructor of hw_elementRccp, so a trace must be read
// with its surroundings to tell them apart.
hw_elementRcp::~hw_elementRcp() {
  bravikrm_trace_point(43);
  bravikrm_trace_point(44);
}

quelt_rmf2v::RMRccp* inithw_element(BRAVIKRMRmcp* rmcp) {
  return new hw_elementRccp(hw_elementClassDef, rmcp, 0);
}
