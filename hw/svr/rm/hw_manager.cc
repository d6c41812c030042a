/*
 * Describes the manager class to the framework and adds one rule set to the common operations, the
 * one for defining a manager. A define passes through the value check, a scan for a row with the
 * same type and name, and the peer check, whose result is stored as Manager_Configured; only then
 * does the base class create the row. The scan and the create share the define mutex, and that
 * order must be kept. The remaining code builds the class control point and the objects for single
 * managers.
 */
#include "hw/svr/rm/hw_manager.h"

#include <cstdio>
#include <exception>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMRmcp.h"

namespace {

const qz_value_t DefManager_Configured = hw_uint32_value(0);

// Must carry {2, 5, 7}; may not carry {0, 1}; third set {0, 1}.
const uint8_t hw_managerReqdAttrList[2] = {(1u << 2) | (1u << 5) | (1u << 7), 0};
const uint8_t hw_managerInvAttrList[2] = {0x03, 0};
const uint8_t hw_managerReqdRcpAttrList[2] = {0x03, 0};

constexpr size_t kIdentificationBytes = 1024;

}  // namespace

// A row's position is its attribute id, so Manager_Configured at position 7 matches
// kManagerConfiguredId. The constants, this table and the bit lists above have to change together.
quelt_rmf::RMPersAttrDefs hw_managerPersResAttrs[kManagerAttrCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kHWPropHandleOrVariety, kHWVarietyOne, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, kHWPropHandleOrVariety, kHWVarietyOne, 0},
    {"Manager_Type", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMustCarry, kHWVarietyOne, 0},
    {"Manager_IP_A", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Manager_IP_B", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Manager_Name", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMustCarry, kHWVarietyOne, 0},
    {"Manager_MTMS", QZ_CHAR_PTR, 0, nullptr, 0, kHWPropMayCarry, kHWVarietyOne, 0},
    {"Manager_Configured", QZ_UINT32, 0, &DefManager_Configured, 1, kHWPropMustCarry, kHWVarietyOne,
     0},
};

const HWClassDef hw_managerClassDef = {"Vorda.hw_manager",
                                       0x14,
                                       hw_managerInvAttrList,
                                       hw_managerReqdAttrList,
                                       hw_managerReqdRcpAttrList,
                                       persClassAttrs,
                                       kHWPersClassCount,
                                       hw_managerPersResAttrs,
                                       kManagerAttrCount,
                                       dynClassAttrs,
                                       kHWDynClassCount,
                                       dynResAttrs,
                                       kHWDynResCount,
                                       {0, 0, 0, 0}};

hw_managerRccp::hw_managerRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag)
    : HWClassRccp(def, rmcp, flag) {
  bravikrm_trace_point(75);
  vexrminfo_trace("hw_managerRCCP::hw_managerRccp: calling createRCPs()");
  // A failure must not leave the constructor, or there would be no manager class at all. Trace
  // point 76 then appears twice, which tells this case from a normal start.
  try {
    createRCPs();
  } catch (const std::exception& e) {
    // The rows stay stored; their control points are made as they are used.
    bravikrm_trace_point(76);
    vexrminfo_trace("hw_managerRCCP::hw_managerRccp: createRCPs() failed: %s", e.what());
  }
  bravikrm_trace_point(76);
}

hw_managerRccp::~hw_managerRccp() {
  bravikrm_trace_point(77);
  bravikrm_trace_point(78);
}

quelt_rmf2v::RMRcp* hw_managerRccp::createRCP(const qz_resource_handle_t* handle,
                                              const rm_attribute_value_t* values, uint32_t count) {
  vexrminfo_trace("managerRCCP::createRCP Entered");
  // The handle and variety may come from the arguments or the values; the helpers decide, and the
  // new object is handed to the caller.
  const qz_resource_handle_t picked = hw_values_handle(handle, values, count);
  return new hw_managerRcp(&picked, this, hw_values_variety(values, count));
}

// Answers the response itself when it refuses; otherwise the base class does. A failed peer check
// is not a reason to refuse.
void hw_managerRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                    const qz_structured_data_t* options,
                                    const rm_attribute_value_t* values, uint32_t count) {
  constexpr const char* kFunction = "hw_managerRccp::defineResource()";
  // The request with Manager_Configured in it; the flag is put in below, and
  // whatever a client gave is replaced.
  HWRequestValues request(values, count);
  // Manager_Configured is in the must-carry set, so a 0 stands in for it while the values are
  // checked. The real flag needs the name and addresses, which are read only after that check.
  request.put(kManagerConfiguredId, quelt_cu::OwnedValue::ofUint32(0));
  // Has to stay ahead of the reads below: Manager_Type and Manager_Name are must-carry attributes,
  // and both are later compared and printed without a null test.
  if (quelt_cu::ErrorPtr err = checkDefineValues(request.data(), request.count(), kFunction)) {
    response->defineResourceResponse(nullptr, err.get());
    return;
  }
  const char* type = hw_string_value(request.find(kManagerTypeId));
  const char* name = hw_string_value(request.find(kManagerNameId));
  // The addresses are optional and may be null, which check_peernode accepts.
  const char* ip_a = hw_string_value(request.find(kManagerIpAId));
  const char* ip_b = hw_string_value(request.find(kManagerIpBId));

  // The duplicate check and the define run as one on the leader, so two
  // defines of one manager leave one row.
  std::lock_guard<std::mutex> one_manager(defineMutex());
  bool duplicate = false;
  qz_resource_handle_t existing{};
  {
    // The inner block releases the table and its rows before the peer check and the define begin.
    HWClassTable table(getRmcp(), classDef());
    quelt_rmf::ScopedRows rows(table.get());
    for (uint32_t i = 0; i < rows.count() && !duplicate; ++i) {
      // Both type and name must match for a duplicate. The same name under another type is a new
      // manager, and equal addresses are not compared.
      if (hw_read_string(table.get(), rows, i, "Manager_Type") != type ||
          hw_read_string(table.get(), rows, i, "Manager_Name") != name)
        continue;
      duplicate = true;
      existing = hw_read_handle(table.get(), rows, i);
    }
  }
  if (duplicate) {
    char identification[kIdentificationBytes];
    // Text that does not fit into the 1024 bytes is cut off by snprintf and still ends with a null
    // character.
    std::snprintf(identification, sizeof identification, "Manager_Type=%s,Manager_Name=%s", type,
                  name);
    quelt_cu::ErrorPtr err(pkg_error(BRAVIKRM_ERR_OPERATION, BRAVIKRM_MSG_DUPLICATE, kFunction,
                                     nullptr, identification, "Vorda.hw_manager"));
    // The handle of the existing row goes back with the error, so the client learns which resource
    // already holds this type and name.
    response->defineResourceResponse(&existing, err.get());
    return;
  }
  cu_error_t* check_error = nullptr;
  // Gives 1 for a match with an active peer node, 0 for none and -1 on failure. It runs with the
  // define mutex held, so other defines wait for the client session it opens.
  int flag = check_peernode(name, ip_a, ip_b, &check_error);
  // Takes ownership only after the call has filled in the pointer; it stays null when the check
  // succeeds.
  quelt_cu::ErrorPtr check_error_owner(check_error);
  // A failed check is traced and the manager is defined as not configured. Without the reset, -1
  // would be stored as 4294967295; set_manager_configured can correct the 0 later.
  if (flag < 0) {
    bravikrm_trace_error(kFunction, check_error);
    flag = 0;
  }
  request.put(kManagerConfiguredId, quelt_cu::OwnedValue::ofUint32(static_cast<uint32_t>(flag)));
  // Called while the mutex is still held; releasing it earlier would let a second define scan the
  // table before this row exists.
  HWClassRccp::defineResource(response, options, request.data(), request.count());
}

hw_managerRcp::hw_managerRcp(const qz_resource_handle_t* handle, hw_managerRccp* rccp,
                             uint32_t variety)
    : HWClassRcp(handle, rccp, variety) {
  bravikrm_trace_point(79);
  vexrminfo_trace("hw_managerRcp::hw_managerRcp: RCP resource handle: %d",
                  static_cast<int>(getResourceHandle()->header));
  bravikrm_trace_point(80);
}

hw_managerRcp::~hw_managerRcp() {
  bravikrm_trace_point(77);
  bravikrm_trace_point(78);
}

quelt_rmf2v::RMRccp* inithw_manager(BRAVIKRMRmcp* rmcp) {
  return new hw_managerRccp(hw_managerClassDef, rmcp, 0);
}

// Gives the upkeep the registered control point, building one only when needed; inithw_manager
// builds a new one on each call.
hw_managerRccp* hw_manager_rccp() {
  return static_cast<hw_managerRccp*>(hw_get_or_create_rccp(
      hw_managerClassDef.className,
      [](quelt_rmf2v::RMRmcp* rmcp) -> quelt_rmf2v::RMRccp* {
        return new hw_managerRccp(hw_managerClassDef, rmcp, 0);
      },
      "new hw_managerRccp()"));
}
