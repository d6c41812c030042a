/*
 * Describes the frame class to the framework and looks frames up for other code. The attribute
 * table, the defaults and the bit lists are gathered into one class definition, which the class
 * control point is built from and which the lookups use to open the table. Lookups scan the stored
 * rows directly and return a handle by value, without going through a control point. The control
 * point builds the objects for single frames through createRCP.
 */
#include "hw/svr/rm/hw_frame.h"

#include <string>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMRmcp.h"

namespace {

// The attribute table stores the addresses of these two defaults, so they must last as long as the
// program.
const qz_value_t DefFrame_ID = hw_uint32_value(0);
const qz_value_t DefFrame_Type = hw_string_default(" ");

// Bit n stands for attribute id n: 1u << 6 is Frame_DARV_MTMS, and 0x03 is ids 0 and 1,
// ResourceHandle and Variety. Seven attributes fit in one byte.
const uint8_t hw_frameReqdAttrList[1] = {1u << 6};
const uint8_t hw_frameInvAttrList[1] = {0x03};
const uint8_t hw_frameReqdRcpAttrList[1] = {0x03};

// A linear scan that stops at the first match. Table and rows are opened anew for each search and
// released on return, so nothing is cached between calls.
template <typename Match>
std::optional<qz_resource_handle_t> findFrame(Match match) {
  HWClassTable table(pRmcp, hw_frameClassDef);
  quelt_rmf::ScopedRows rows(table.get());
  for (uint32_t i = 0; i < rows.count(); ++i)
    if (match(table.get(), rows, i)) return hw_read_handle(table.get(), rows, i);
  return std::nullopt;
}

}  // namespace

std::optional<qz_resource_handle_t> hw_find_frame_by_mtms(const char* key) {
  // A null key is searched as the empty string, because a std::string must not be built from a
  // null pointer.
  const std::string wanted = key ? key : "";
  return findFrame([&](quelt_rmf::RMTable* table, const quelt_rmf::ScopedRows& rows, uint32_t i) {
    return hw_read_string(table, rows, i, "Frame_DARV_MTMS") == wanted;
  });
}

std::optional<qz_resource_handle_t> hw_find_frame_by_id(uint32_t frame_id) {
  return findFrame([&](quelt_rmf::RMTable* table, const quelt_rmf::ScopedRows& rows, uint32_t i) {
    quelt_rmf::ColumnValues read({"Frame_ID"});
    read.readResultRow(table, rows, i);
    return read.value(0).val_uint32 == frame_id;
  });
}

// Filled in by a static initializer at program start.
quelt_rmf::RMPersAttrDefs hw_framePersResAttrs[kFrameAttrCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kHWPropHandleOrVariety, kHWVarietyOne, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, kHWPropHandleOrVariety, kHWVarietyOne, 0},
    {"Frame_ID", QZ_UINT32, 0, &DefFrame_ID, 1, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Frame_Type", QZ_CHAR_PTR, 0, &DefFrame_Type, 1, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Frame_ManagerRH_A", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Frame_ManagerRH_B", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Frame_DARV_MTMS", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMustCarry, kHWVarietyOne, 0},
};

// The three bit lists are plain byte arrays, so swapping two of them would still compile;
// hw_frameInvAttrList goes before hw_frameReqdAttrList.
const HWClassDef hw_frameClassDef = {
    "Vorda.hw_frame",        0x14,           hw_frameInvAttrList, hw_frameReqdAttrList,
    hw_frameReqdRcpAttrList, persClassAttrs, kHWPersClassCount,   hw_framePersResAttrs,
    kFrameAttrCount,         dynClassAttrs,  kHWDynClassCount,    dynResAttrs,
    kHWDynResCount,          {0, 0, 0, 0}};

hw_frameRccp::hw_frameRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag)
    : HWClassRccp(def, rmcp, flag) {
  bravikrm_trace_point(55);
  // Called in this body and not in the base constructor, since virtual calls reach this class's
  // createRCP only once the base part is built. An exception here leaves the constructor.
  createRCPs();
  bravikrm_trace_point(56);
}

hw_frameRccp::~hw_frameRccp() {
  bravikrm_trace_point(57);
  bravikrm_trace_point(58);
}

quelt_rmf2v::RMRcp* hw_frameRccp::createRCP(const qz_resource_handle_t* handle,
                                            const rm_attribute_value_t* values, uint32_t count) {
  // The handle and variety are worked out by the shared helpers from the arguments; the caller
  // receives a newly allocated object.
  const qz_resource_handle_t picked = hw_values_handle(handle, values, count);
  return new hw_frameRcp(&picked, this, hw_values_variety(values, count));
}

hw_frameRcp::hw_frameRcp(const qz_resource_handle_t* handle, hw_frameRccp* rccp, uint32_t variety)
    : HWClassRcp(handle, rccp, variety) {
  bravikrm_trace_point(59);
  bravikrm_trace_point(60);
}

hw_frameRcp::~hw_frameRcp() {
  bravikrm_trace_point(57);
  bravikrm_trace_point(58);
}

quelt_rmf2v::RMRccp* inithw_frame(BRAVIKRMRmcp* rmcp) {
  return new hw_frameRccp(hw_frameClassDef, rmcp, 0);
}

// Reuses the registered control point when there is one, unlike inithw_frame, which builds a new
// one on each call.
hw_frameRccp* hw_frame_rccp() {
  return static_cast<hw_frameRccp*>(hw_get_or_create_rccp(
      hw_frameClassDef.className,
      [](quelt_rmf2v::RMRmcp* rmcp) -> quelt_rmf2v::RMRccp* {
        return new hw_frameRccp(hw_frameClassDef, rmcp, 0);
      },
      "new hw_frameRccp()"));
}
