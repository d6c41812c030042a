// Modify of a hardware element: the rules of its stored kind, then an
// optional frame action (set a frame's Frame_ID, relink the element to a
// frame), then the framework's set.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/hw_element.h"
#include "hw/svr/rm/hw_frame.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"

namespace {

constexpr const char* kFunction = "hw_elementRcp::setAttributeValues()";
// Fixed values that ruleError places in its messages, so edits to this file do not change what a
// client is told.
constexpr int kLineSwitchAddress = 894;
constexpr int kLineMardoBoth = 946;
constexpr int kLineTypeChange = 880;

// What the request does to frames, after the rules of its kind.
enum class FrameAction {
  // The numeric values go out through trace id 53, and those of FrameSearch through 54, so
  // renumbering them changes how a trace reads.
  kNone = 0,
  kSetFrameId = 1,          // Frame_ID on the frame found, no relink
  kRelink = 2,              // Element_FrameRH := the frame found
  kSetFrameIdAndRelink = 3  // both, on the one frame found
};
enum class FrameSearch { kNone = 0, kByFrameId = 1, kByMtms = 2 };

// The rules fill this in under the lock and the frame step carries it out. A default plan means no
// frame is looked up at all.
struct FramePlan {
  FrameAction action = FrameAction::kNone;
  FrameSearch search = FrameSearch::kNone;
  // Has two roles. With kByFrameId it is the id to search for; with kByMtms it is the id to write
  // on the frame found, and 0 when the action is a plain relink.
  uint32_t frame_id = 0;
  std::string key;
};

// The stored identity of this element.
struct StoredElement {
  std::string type;
  std::string mtms;
  std::string slot;
};

// Reads the three columns straight from the table by handle and copies them, so the result
// outlives the read buffers. A column that is unset or not a string becomes "", which lets the
// rules compare without null tests.
StoredElement readStored(quelt_rmf2v::RMRmcp* rmcp, const qz_resource_handle_t& handle) {
  HWClassTable table(rmcp, hw_elementClassDef);
  quelt_rmf::ColumnValues read({"Element_Type", "Element_MTMS", "Element_Slot"});
  read.readByHandle(table.get(), handle);
  auto text = [&](size_t i) {
    return read.type(i) == QZ_CHAR_PTR && read.value(i).ptr_char
               ? std::string(read.value(i).ptr_char)
               : std::string();
  };
  return {text(0), text(1), text(2)};
}

// The returned owner releases the error, so callers keep it in a local until refuse() has passed
// the raw pointer to the response.
quelt_cu::ErrorPtr ruleError(int index, int line, const char* detail) {
  return quelt_cu::ErrorPtr(
      pkg_error(BRAVIKRM_ERR_OPERATION, index, kFunction, nullptr, kFunction, line, detail));
}

quelt_cu::ErrorPtr duplicateError(const std::string& identification) {
  return quelt_cu::ErrorPtr(pkg_error(BRAVIKRM_ERR_OPERATION, BRAVIKRM_MSG_DUPLICATE, kFunction,
                                      nullptr, identification.c_str(), "Vorda.hw_element"));
}

// The first value of the request whose data type differs from its
// definition, among those the rules read; -1 when none.
int32_t mistypedRuleValue(const HWRequestValues& request) {
  // The order of this list, not that of the request, decides which mistyped value is reported. An
  // id is also used as the index into hw_elementPersResAttrs, so the constants and that table must
  // stay in step.
  for (int32_t id : {kElementTypeId, kElementIpAId, kElementMtmsId, kElementSlotId,
                     kElementFrameIdId, kElementDarvMtmsId}) {
    const rm_attribute_value_t* value = request.find(id);
    if (!value) continue;
    const qz_data_type_t wanted = hw_elementPersResAttrs[id].dataType;
    // A null string counts as mistyped too. After this check the rules can read the matching union
    // member without testing the type again.
    if (value->rm_data_type != wanted || (wanted == QZ_CHAR_PTR && !value->rm_value.ptr_char))
      return id;
  }
  return -1;
}

// Throws instead of returning null, so the caller can take the define mutex at once. The downcast
// relies on an hw_elementRccp being registered under this class name.
hw_elementRccp* elementClass() {
  auto* rccp = pRmcp ? pRmcp->findRccpByName(hw_elementClassDef.className) : nullptr;
  if (!rccp)
    throw quelt_rmf::RMOperError(kFunction, __LINE__, __FILE__, "pRmcp->findRccpByName()", 0);
  return static_cast<hw_elementRccp*>(rccp);
}

// Sets Frame_ID on a frame through its resource control point.
void setFrameId(const qz_resource_handle_t& frame, uint32_t frame_id) {
  // Looked up by name on each call and not created here: without a connection object or a frame
  // class the modify ends with an exception.
  auto* frames = pRmcp ? pRmcp->findRccpByName(hw_frameClassDef.className) : nullptr;
  if (!frames)
    throw quelt_rmf::RMOperError(kFunction, __LINE__, __FILE__, "pRmcp->findRccpByName()", 0);
  hw_set_uint32_attribute(frames, frame, kFrameIdId, frame_id, kFunction,
                          "pRmcp->findAndReserveRcp()");
}

}  // namespace

// Works in order: check types, lock, read the stored row, apply the rules of the stored kind, act
// on the frame, then call the base class. A refusal returns before the frame or the element is
// written.
void hw_elementRcp::setAttributeValues(quelt_rmf2v::RMAttributeIdResponse* response,
                                       const rm_attribute_value_t* values, uint32_t count) {
  bravikrm_trace_point(50);
  // The cast through uint32_t stops sign extension, so an id of -1 is traced as 4294967295 and not
  // as a 64-bit value with all bits set.
  for (uint32_t i = 0; i < count; ++i)
    bravikrm_trace_values(52,
                          static_cast<uint64_t>(static_cast<uint32_t>(values[i].rm_attribute_id)));
  // The values are held in a request object because a frame link may have to be added to them
  // further down.
  HWRequestValues request(values, count);
  // Answers for one attribute id and completes the response. Callers must return right after it,
  // since the base class call at the end uses the same response.
  auto refuse = [&](int32_t id, const cu_error_t* err) {
    response->attributeIdResponse(id, err);
    response->responseComplete();
    bravikrm_trace_point(51);
  };
  // Must come before the reads below: the Frame_ID is taken from val_uint32 with no type test of
  // its own.
  if (int32_t mistyped = mistypedRuleValue(request); mistyped >= 0) {
    cu_error_t* err = nullptr;
    quelt_rmf::RMPkgCommonError(kHWCommonWrongDataType, kFunction, &err);
    quelt_cu::ErrorPtr owner(err);
    refuse(mistyped, err);
    return;
  }
  // In the rules below a null pointer means the request does not carry that attribute, while an
  // empty string is a value that was sent.
  const char* new_type = hw_string_value(request.find(kElementTypeId));
  const char* new_address = hw_string_value(request.find(kElementIpAId));
  const char* new_mtms = hw_string_value(request.find(kElementMtmsId));
  const char* new_slot = hw_string_value(request.find(kElementSlotId));
  const rm_attribute_value_t* darv_value = request.find(kElementDarvMtmsId);
  const char* darv = hw_string_value(darv_value);
  const rm_attribute_value_t* frame_id_value = request.find(kElementFrameIdId);
  // Judged as a signed number, so 0 and values from 2147483648 up count as not given; 4294967295,
  // for example, turns into -1. Such a value starts no frame action but stays in the request for
  // the base class.
  const bool frame_id_given =
      frame_id_value && static_cast<int32_t>(frame_id_value->rm_value.val_uint32) > 0;
  const uint32_t frame_id = frame_id_given ? frame_id_value->rm_value.val_uint32 : 0;

  hw_elementRccp* elements = elementClass();
  // Identity checks and the change they guard run as one with the defines.
  std::lock_guard<std::mutex> one_element(elements->defineMutex());
  // Read after the lock is taken, so another modify holding the same mutex cannot change the row
  // between this read and the duplicate checks.
  const StoredElement stored = readStored(getRmcp(), *getResourceHandle());
  // Sending the stored type again is accepted; only a different text is refused.
  if (new_type && stored.type != new_type) {
    quelt_cu::ErrorPtr err = ruleError(BRAVIKRM_MSG_PARAMETER, kLineTypeChange,
                                       "You can not change \"Element_Type\" when modifying "
                                       "\"Vorda.hw_element\"");
    refuse(kElementTypeId, err.get());
    return;
  }
  FramePlan plan;
  qz_resource_handle_t other{};
  // The stored type picks the rules, not the one in the request. A type that matches no branch
  // gets no further checks and no frame action.
  if (stored.type == kElementKindSwitch) {
    // The address is demanded even when the request changes something else.
    if (!new_address) {
      quelt_cu::ErrorPtr err =
          ruleError(BRAVIKRM_MSG_PARAMETER, kLineSwitchAddress,
                    "You must include Element_IP_A when modifying \"Vorda.hw_element=IB_SWITCH\"");
      refuse(kElementTypeId, err.get());
      return;
    }
    // This element's own handle is passed along because a request that repeats the current address
    // describes this very row.
    if (elements->element_object_exists(kElementKindSwitch, new_address, nullptr, nullptr, &other,
                                        getResourceHandle())) {
      // The temporary error lives until the end of the full expression, so the pointer stays valid
      // for the whole refuse() call.
      refuse(kElementTypeId, duplicateError(hw_element_identification(
                                                kElementKindSwitch, new_address, nullptr, nullptr))
                                 .get());
      return;
    }
  } else if (stored.type == kElementKindMardo || stored.type == kElementKindDarv) {
    const char* kind = stored.type == kElementKindMardo ? kElementKindMardo : kElementKindDarv;
    // The pair is checked only when one half really changes. The half not sent comes from the
    // stored row: with "A" and slot "1" stored, a request for slot "2" is checked as "A" and "2".
    if ((new_mtms && stored.mtms != new_mtms) || (new_slot && stored.slot != new_slot)) {
      const std::string mtms = new_mtms ? new_mtms : stored.mtms;
      const std::string slot = new_slot ? new_slot : stored.slot;
      if (elements->element_object_exists(kind, nullptr, mtms.c_str(), slot.c_str(), &other,
                                          getResourceHandle())) {
        refuse(kElementTypeId,
               duplicateError(hw_element_identification(kind, nullptr, mtms.c_str(), slot.c_str()))
                   .get());
        return;
      }
    }
    if (std::strcmp(kind, kElementKindMardo) == 0) {
      // Tests whether Element_DARV_MTMS is present, not its text, so an empty one beside a
      // positive Frame_ID is refused as well. With a Frame_ID of 0 the two may come together.
      if (frame_id_given && darv_value) {
        quelt_cu::ErrorPtr err = ruleError(
            BRAVIKRM_MSG_OPERATION, kLineMardoBoth,
            "You can not specify both \"Element_DARV_MTMS\" and \"Element_Frame_ID\" when "
            "modifying \"Vorda.hw_element=MARDO\"");
        refuse(kElementTypeId, err.get());
        return;
      }
      // Here the Frame_ID only selects the frame to link to and is not written on it. An empty
      // Element_DARV_MTMS leads to no frame action.
      if (frame_id_given)
        plan = {FrameAction::kRelink, FrameSearch::kByFrameId, frame_id, ""};
      else if (darv && *darv)
        plan = {FrameAction::kRelink, FrameSearch::kByMtms, 0, darv};
    } else if (new_mtms) {
      // The new MTMS selects the frame, even if it equals the stored one. With MTMS "X" and
      // Frame_ID 5, the frame whose Frame_DARV_MTMS is "X" gets Frame_ID 5 and becomes this
      // element's Element_FrameRH.
      plan = {frame_id_given ? FrameAction::kSetFrameIdAndRelink : FrameAction::kRelink,
              FrameSearch::kByMtms, frame_id, new_mtms};
    } else if (frame_id_given) {
      // With no MTMS in the request the stored one finds the frame. The frame gets the new id and
      // the element keeps its link.
      plan = {FrameAction::kSetFrameId, FrameSearch::kByMtms, frame_id, stored.mtms};
    }
  }
  bravikrm_trace_values(53, static_cast<uint64_t>(plan.action));
  bravikrm_trace_values(54, static_cast<uint64_t>(plan.search));

  if (plan.action != FrameAction::kNone) {
    // A frame action that finds no frame is dropped; the request goes on.
    const std::optional<qz_resource_handle_t> frame = plan.search == FrameSearch::kByFrameId
                                                          ? hw_find_frame_by_id(plan.frame_id)
                                                          : hw_find_frame_by_mtms(plan.key.c_str());
    if (frame) {
      // The id is written on the frame as a separate set, ahead of the element's own.
      if (plan.action == FrameAction::kSetFrameId ||
          plan.action == FrameAction::kSetFrameIdAndRelink)
        setFrameId(*frame, plan.frame_id);
      // The link is not set directly: it joins the request, so it is stored with the other values
      // in the one call below.
      if (plan.action == FrameAction::kRelink || plan.action == FrameAction::kSetFrameIdAndRelink)
        request.put(kElementFrameRHId, quelt_cu::OwnedValue::ofHandle(*frame));
    }
  }
  // Take data() and count() from the request here, after the put; the caller's values and count
  // lack the added link. The base class answers the response, so nothing is sent here.
  HWClassRcp::setAttributeValues(response, request.data(), request.count());
  bravikrm_trace_point(51);
}
