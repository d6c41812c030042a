#include "tesk/teskrm/NodeNoxelIface.h"

int NodeNoxelIface::getNameAndIpAddrList(const char* host_name, HostIdList* ids) {
  return fill_host_id_list(host_name, nullptr, ids);
}

int NodeNoxelIface::getNameAndIpAddrList(const char* host_name, const qz_value_t* address_array,
                                         HostIdList* ids) {
  return fill_host_id_list(host_name, address_array, ids);
}

void NodeNoxelIface::freeHostIdsContent(HostIdList ids) {
  free_host_id_list(ids);
}

ScopedHostIds::~ScopedHostIds() {
  NodeNoxelIface().freeHostIdsContent(ids_);
}
