// Vorda.hw_manager: one resource per hardware manager. Manager_Configured
// says whether the manager is itself an active node of this peer domain;
// the peer check computes it at define, and the upkeep on the group leader
// brings every row (but the management server's, type "KELMO_MS") back to
// it at start-up and whenever nodes join or leave.
#ifndef KELMO_HW_SVR_RM_HW_MANAGER_H
#define KELMO_HW_SVR_RM_HW_MANAGER_H

#include "hw/svr/rm/HWClassModel.h"

class BRAVIKRMRmcp;

constexpr int32_t kManagerTypeId = 2;
constexpr int32_t kManagerIpAId = 3;
constexpr int32_t kManagerIpBId = 4;
constexpr int32_t kManagerNameId = 5;
constexpr int32_t kManagerMtmsId = 6;
constexpr int32_t kManagerConfiguredId = 7;
constexpr uint32_t kManagerAttrCount = 8;
// Manager_Type of the cluster management server's record.
constexpr const char* kManagerTypeManagementServer = "KELMO_MS";

extern quelt_rmf::RMPersAttrDefs hw_managerPersResAttrs[kManagerAttrCount];
extern const HWClassDef hw_managerClassDef;

class hw_managerRccp : public HWClassRccp {
 public:
  hw_managerRccp(const HWClassDef& def, quelt_rmf2v::RMRmcp* rmcp, int flag);
  ~hw_managerRccp() override;
  quelt_rmf2v::RMRcp* createRCP(const qz_resource_handle_t* handle,
                                const rm_attribute_value_t* values, uint32_t count) override;
  void defineResource(quelt_rmf2v::RMDefineResourceResponse* response,
                      const qz_structured_data_t* options, const rm_attribute_value_t* values,
                      uint32_t count) override;

  // 1 when an active peer node carries the name, or the first address, or
  // (only when there is no first address) the second address; 0 when none
  // does; -1 with message 13 in *err (the caller releases it) on failure.
  // The addresses may be nullptr.
  int check_peernode(const char* name, const char* ip_a, const char* ip_b, cu_error_t** err);

  // Does nothing; nothing calls it.
  virtual void regNodeTableCB() {}
};

class hw_managerRcp : public HWClassRcp {
 public:
  hw_managerRcp(const qz_resource_handle_t* handle, hw_managerRccp* rccp, uint32_t variety);
  ~hw_managerRcp() override;
};

quelt_rmf2v::RMRccp* inithw_manager(BRAVIKRMRmcp* rmcp);
// The manager class control point, made when the connection object has none.
hw_managerRccp* hw_manager_rccp();

// The manager-configured upkeep, on the group leader only.
void set_manager_configured();

#endif
