// Vorda.hw_element: one resource per hardware element of the managed
// systems, a service processor ("MARDO"), a bulk power unit ("DARV") or a
// switch ("IB_SWITCH"). Define and modify refuse duplicates and link every
// service processor and bulk power unit to its Vorda.hw_frame resource,
// creating the frame at define when it is missing.
#ifndef KELMO_HW_SVR_RM_HW_ELEMENT_H
#define KELMO_HW_SVR_RM_HW_ELEMENT_H

#include <string>

#include "hw/svr/rm/HWClassModel.h"

class BRAVIKRMRmcp;

constexpr int32_t kElementTypeId = 2;
constexpr int32_t kElementIpAId = 3;
constexpr int32_t kElementIpBId = 4;
constexpr int32_t kElementMtmsId = 5;
constexpr int32_t kElementCecNameId = 6;
constexpr int32_t kElementPasswordId = 7;
constexpr int32_t kElementChangePasswordId = 8;
constexpr int32_t kElementFrameRHId = 9;
constexpr int32_t kElementSlotId = 10;
constexpr int32_t kElementFrameIdId = 11;
constexpr int32_t kElementDarvMtmsId = 12;
constexpr uint32_t kElementAttrCount = 13;

constexpr const char* kElementKindDarv = "DARV";
constexpr const char* kElementKindMardo = "MARDO";
constexpr const char* kElementKindSwitch = "IB_SWITCH";

extern quelt_rmf::RMPersAttrDefs hw_elementPersResAttrs[kElementAttrCount];
extern const HWClassDef hw_elementClassDef;

class hw_elementRccp : public HWClassRccp {
 public:
  hw_elementRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag);
  ~hw_elementRccp() override;
  quelt_rmf2v::RMRcp* createRCP(const qz_resource_handle_t* handle,
                                const rm_attribute_value_t* values, uint32_t count) override;
  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                      const qz_structured_data_t* options, const rm_attribute_value_t* values,
                      uint32_t count) override;

  // 1 when an element of the same identity exists ("DARV" and "MARDO": kind,
  // Element_MTMS and Element_Slot; "IB_SWITCH": kind and Element_IP_A), with
  // its handle in *found; else 0. The element of handle exclude (may be
  // nullptr) does not count.
  int element_object_exists(const char* kind, const char* address, const char* mtms,
                            const char* slot, qz_resource_handle_t* found,
                            const qz_resource_handle_t* exclude = nullptr);
};

class hw_elementRcp : public HWClassRcp {
 public:
  hw_elementRcp(const qz_resource_handle_t* handle, hw_elementRccp* rccp, uint32_t variety);
  ~hw_elementRcp() override;
  void setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                          const rm_attribute_value_t* values, uint32_t count) override;
};

quelt_rmf2v::RMRccp* inithw_element(BRAVIKRMRmcp* rmcp);

// The identification text of message 6: "Element_Type=<kind>" and then
// ",Element_MTMS=...,Element_Slot=..." or ",Element_IP_A=...", cut to 1023
// characters.
std::string hw_element_identification(const char* kind, const char* address, const char* mtms,
                                      const char* slot);
// The kind a value of Element_Type names exactly, or nullptr.
const char* hw_element_kind(const char* type);

#endif
