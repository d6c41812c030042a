// Vorda.hw_domain: a single resource that holds the hardware domain's
// password. A define while a resource exists is refused with message 6.
#ifndef KELMO_HW_SVR_RM_HW_DOMAIN_H
#define KELMO_HW_SVR_RM_HW_DOMAIN_H

#include "hw/svr/rm/HWClassModel.h"

class BRAVIKRMRmcp;

// Index of Domain_Password in hw_domainPersResAttrs, after ResourceHandle (0) and Variety (1).
constexpr int32_t kDomainPasswordId = 2;
// Counts ResourceHandle and Variety too. It sizes the attribute array and is also stored in the
// class definition, so a new attribute must raise it.
constexpr uint32_t kDomainAttrCount = 3;

extern quelt_rmf::RMPersAttrDefs hw_domainPersResAttrs[kDomainAttrCount];
extern const HWClassDef hw_domainClassDef;

class hw_domainRccp : public HWClassRccp {
 public:
  hw_domainRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag);
  ~hw_domainRccp() override;
  quelt_rmf2v::RMRcp* createRCP(const qz_resource_handle_t* handle,
                                const rm_attribute_value_t* values, uint32_t count) override;
  // Hides nothing of the base define: with no resource present, the request is passed on
  // unchanged.
  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                      const qz_structured_data_t* options, const rm_attribute_value_t* values,
                      uint32_t count) override;
};

class hw_domainRcp : public HWClassRcp {
 public:
  hw_domainRcp(const qz_resource_handle_t* handle, hw_domainRccp* rccp, uint32_t variety);
  ~hw_domainRcp() override;
};

// Returns a newly allocated object and keeps no pointer to it.
quelt_rmf2v::RMRccp* inithw_domain(BRAVIKRMRmcp* rmcp);

#endif
