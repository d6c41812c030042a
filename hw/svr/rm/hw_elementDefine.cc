// Define of a hardware element: kind check, duplicate check, and the link to
// the element's frame, which is created when it is missing.
#include <cstring>
#include <mutex>
#include <optional>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/HWResponses.h"
#include "hw/svr/rm/hw_element.h"
#include "hw/svr/rm/hw_frame.h"
#include "quelt/rmf/RMErrors.h"

namespace {

constexpr const char* kFunction = "hw_elementRccp::defineResource()";
constexpr int kLineBadKind = 306;

// The frame link key of a define: a bulk power unit's own type-model-serial,
// a service processor's Element_DARV_MTMS when it is given and not empty.
const char* frameKey(const char* kind, const HWRequestValues& request) {
  if (std::strcmp(kind, kElementKindDarv) == 0)
    return hw_string_value(request.find(kElementMtmsId));
  if (std::strcmp(kind, kElementKindMardo) == 0) {
    const char* darv = hw_string_value(request.find(kElementDarvMtmsId));
    if (darv && *darv) return darv;
  }
  return nullptr;
}

// Creates the frame of that key, with Frame_ID when the element names one.
void createFrame(const char* key, const rm_attribute_value_t* frame_id) {
  qz_value_t key_value;
  key_value.ptr_char = const_cast<char*>(key);
  rm_attribute_value_t values[2] = {{kFrameDarvMtmsId, QZ_CHAR_PTR, key_value}, {}};
  uint32_t count = 1;
  if (frame_id && frame_id->rm_data_type == QZ_UINT32 &&
      static_cast<int32_t>(frame_id->rm_value.val_uint32) > 0) {
    values[1].rm_attribute_id = kFrameIdId;
    values[1].rm_data_type = QZ_UINT32;
    values[1].rm_value.val_uint64 = 0;
    values[1].rm_value.val_uint32 = frame_id->rm_value.val_uint32;
    count = 2;
  }
  hw_frameRccp* frames = hw_frame_rccp();
  HWDefineResourceResponse ignored;
  frames->HWClassRccp::defineResource(&ignored, nullptr, values, count);
}

}  // namespace

void hw_elementRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                    const qz_structured_data_t* options,
                                    const rm_attribute_value_t* values, uint32_t count) {
  HWRequestValues request(values, count);
  const char* kind = hw_element_kind(hw_string_value(request.find(kElementTypeId)));
  if (!kind) {
    quelt_cu::ErrorPtr err(pkg_error(
        BRAVIKRM_ERR_OPERATION, BRAVIKRM_MSG_PARAMETER, kFunction, nullptr, kFunction, kLineBadKind,
        "Vorda.hw_element Element_Type is not \"DARV\", \"MARDO\" or \"IB_SWITCH\""));
    response->defineResourceResponse(nullptr, err.get());
    return;
  }
  // Presence and types first: the rules below read the values.
  if (quelt_cu::ErrorPtr err = checkDefineValues(values, count, kFunction)) {
    response->defineResourceResponse(nullptr, err.get());
    return;
  }
  const char* address = hw_string_value(request.find(kElementIpAId));
  const char* mtms = hw_string_value(request.find(kElementMtmsId));
  const char* slot = hw_string_value(request.find(kElementSlotId));

  // The duplicate check, the frame creation and the define run as one.
  std::lock_guard<std::mutex> one_element(defineMutex());
  qz_resource_handle_t existing{};
  if (element_object_exists(kind, address, mtms, slot, &existing)) {
    const std::string identification = hw_element_identification(kind, address, mtms, slot);
    quelt_cu::ErrorPtr err(pkg_error(BRAVIKRM_ERR_OPERATION, BRAVIKRM_MSG_DUPLICATE, kFunction,
                                     nullptr, identification.c_str(), "Vorda.hw_element"));
    response->defineResourceResponse(&existing, err.get());
    return;
  }
  if (const char* key = frameKey(kind, request)) {
    const std::string frame_key = key;  // the request's storage may move below
    bool created = false;
    for (;;) {
      if (std::optional<qz_resource_handle_t> frame = hw_find_frame_by_mtms(frame_key.c_str())) {
        request.put(kElementFrameRHId, quelt_cu::OwnedValue::ofHandle(*frame));
        break;
      }
      if (created)
        throw quelt_rmf::RMOperError(kFunction, __LINE__, __FILE__,
                                     "Expected Vorda.hw_frame object not found.", 0);
      createFrame(frame_key.c_str(), request.find(kElementFrameIdId));
      created = true;
    }
  }
  HWClassRccp::defineResource(response, options, request.data(), request.count());
}
