// Vorda.hw_frame: one resource per frame of a managed system. Elements find
// their frame by Frame_DARV_MTMS, the type-model-serial of the frame's bulk
// power unit. The class has the common operations only; a frame define goes
// straight to the framework's define.
#ifndef KELMO_HW_SVR_RM_HW_FRAME_H
#define KELMO_HW_SVR_RM_HW_FRAME_H

#include <optional>

#include "hw/svr/rm/HWClassModel.h"

class BRAVIKRMRmcp;

constexpr int32_t kFrameIdId = 2;
constexpr int32_t kFrameTypeId = 3;
constexpr int32_t kFrameManagerRHAId = 4;
constexpr int32_t kFrameManagerRHBId = 5;
constexpr int32_t kFrameDarvMtmsId = 6;
constexpr uint32_t kFrameAttrCount = 7;

extern quelt_rmf::RMPersAttrDefs hw_framePersResAttrs[kFrameAttrCount];
extern const HWClassDef hw_frameClassDef;

class hw_frameRccp : public HWClassRccp {
 public:
  hw_frameRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag);
  ~hw_frameRccp() override;
  quelt_rmf2v::RMRcp* createRCP(const qz_resource_handle_t* handle,
                                const rm_attribute_value_t* values, uint32_t count) override;
};

class hw_frameRcp : public HWClassRcp {
 public:
  hw_frameRcp(const qz_resource_handle_t* handle, hw_frameRccp* rccp, uint32_t variety);
  ~hw_frameRcp() override;
};

quelt_rmf2v::RMRccp* inithw_frame(BRAVIKRMRmcp* rmcp);

// The first frame in table order whose Frame_DARV_MTMS equals the key, or
// whose Frame_ID equals the id; std::nullopt when there is none.
std::optional<qz_resource_handle_t> hw_find_frame_by_mtms(const char* key);
std::optional<qz_resource_handle_t> hw_find_frame_by_id(uint32_t frame_id);
// The frame class control point, made when the connection object has none.
hw_frameRccp* hw_frame_rccp();

#endif
