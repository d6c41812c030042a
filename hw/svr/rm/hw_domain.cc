/*
 * Defines the tables and classes of Vorda.hw_domain and keeps it to one resource. inithw_domain
 * builds the class object from hw_domainClassDef, and createRCP makes the object for a resource. A
 * define first looks for a row in the class table and goes on to the base class only when there is
 * none. The check and the base define share defineMutex.
 */
#include "hw/svr/rm/hw_domain.h"

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMRmcp.h"

namespace {

const uint8_t hw_domainReqdAttrList[1] = {0};
// Bit n stands for attribute id n, so 0x03 is ResourceHandle and Variety. The required list above
// is empty, so it does not ask for Domain_Password.
const uint8_t hw_domainInvAttrList[1] = {0x03};
const uint8_t hw_domainReqdRcpAttrList[1] = {0x03};

}  // namespace

// The position of a row is the attribute's id: Domain_Password is at index 2, which is
// kDomainPasswordId. Moving a row means changing the ids and the bit lists with it.
quelt_rmf::RMPersAttrDefs hw_domainPersResAttrs[kDomainAttrCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kHWPropHandleOrVariety, kHWVarietyOne, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, kHWPropHandleOrVariety, kHWVarietyOne, 0},
    {"Domain_Password", QZ_BINARY_PTR, 0, nullptr, 0, kHWPropPassword, kHWVarietyOne, 0},
};

const HWClassDef hw_domainClassDef = {
    "Vorda.hw_domain",        0x14,           hw_domainInvAttrList, hw_domainReqdAttrList,
    hw_domainReqdRcpAttrList, persClassAttrs, kHWPersClassCount,    hw_domainPersResAttrs,
    kDomainAttrCount,         dynClassAttrs,  kHWDynClassCount,     dynResAttrs,
    kHWDynResCount,           {0, 0, 0, 0}};

hw_domainRccp::hw_domainRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag)
    : HWClassRccp(def, rmcp, flag) {
  bravikrm_trace_point(65);
  // Called here and not in the base constructor, because virtual calls reach this class's
  // createRCP only once the base part is built.
  createRCPs();
  bravikrm_trace_point(66);
}

hw_domainRccp::~hw_domainRccp() {
  bravikrm_trace_point(67);
  bravikrm_trace_point(68);
}

quelt_rmf2v::RMRcp* hw_domainRccp::createRCP(const qz_resource_handle_t* handle,
                                             const rm_attribute_value_t* values, uint32_t count) {
  const qz_resource_handle_t picked = hw_values_handle(handle, values, count);
  return new hw_domainRcp(&picked, this, hw_values_variety(values, count));
}

void hw_domainRccp::defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                                   const qz_structured_data_t* options,
                                   const rm_attribute_value_t* values, uint32_t count) {
  // The check and the define run as one, so two defines leave one resource.
  std::lock_guard<std::mutex> one_domain(defineMutex());
  bool exists = false;
  qz_resource_handle_t existing{};
  {
    // The inner block releases the rows and then the table before the answer is sent or the base
    // define starts.
    HWClassTable table(getRmcp(), classDef());
    quelt_rmf::ScopedRows rows(table.get());
    // One row of whatever content is enough to refuse, and row 0 supplies the handle.
    if (rows.count() > 0) {
      exists = true;
      existing = hw_read_handle(table.get(), rows, 0);
    }
  }
  if (exists) {
    quelt_cu::ErrorPtr err(pkg_error(BRAVIKRM_ERR_OPERATION, BRAVIKRM_MSG_DUPLICATE,
                                     "hw_domainRccp::defineResource()", nullptr, "Domain_Password",
                                     "Vorda.hw_domain"));
    // The caller gets the existing resource's handle along with the error, so it can tell which
    // resource stood in the way.
    response->defineResourceResponse(&existing, err.get());
    return;
  }
  HWClassRccp::defineResource(response, options, values, count);
}

hw_domainRcp::hw_domainRcp(const qz_resource_handle_t* handle, hw_domainRccp* rccp,
                           uint32_t variety)
    : HWClassRcp(handle, rccp, variety) {
  bravikrm_trace_point(69);
  bravikrm_trace_point(70);
}

// Traces the same points, 67 and 68, as the destructor of hw_domainRccp, so these numbers alone do
// not tell which object went.
hw_domainRcp::~hw_domainRcp() {
  bravikrm_trace_point(67);
  bravikrm_trace_point(68);
}

quelt_rmf2v::RMRccp* inithw_domain(BRAVIKRMRmcp* rmcp) {
  return new hw_domainRccp(hw_domainClassDef, rmcp, 0);
}
