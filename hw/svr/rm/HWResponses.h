// Responses for the daemon's own calls of the framework's define and set
// (frame creation, frame id, manager-configured upkeep). Each is made anew
// for one call; nothing reads the answer, so every slot returns 0.
#ifndef KELMO_HW_SVR_RM_HWRESPONSES_H
#define KELMO_HW_SVR_RM_HWRESPONSES_H

#include "quelt/rmf/RMResponses.h"

class HWDefineResourceResponse : public quelt_rmf2v::RMDefineResourceResponse {
 public:
  int defineResourceResponse(const qz_resource_handle_t*, const cu_error_t*) override { return 0; }
};

class HWAttributeIdResponse : public quelt_rmf2v::RMAttributeIdResponse {
 public:
  int attributeIdResponse(int32_t, const cu_error_t*) override { return 0; }
  int responseComplete() override { return 0; }
};

class HWUndefineResourcesResponse : public quelt_rmf2v::RMUndefineResourcesResponse {
 public:
  int undefineResourcesResponse(const qz_resource_handle_t*, const cu_error_t*) override {
    return 0;
  }
  int responseComplete() override { return 0; }
};

#endif
