#include "tesk/teskrm/NodeNoxelIface.h"

#include <limits.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quelt/cu/hostname.h"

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

char* NodeNoxelIface::getPrimaryHostname(const char* host_name) {
  char local[HOST_NAME_MAX + 1] = {};
  if (!host_name) {
    if (cu_gethostname_1(local, sizeof local) != 0) return nullptr;
    host_name = local;
  }
  quelt_cu::HostEntry entry;
  if (quelt_cu::lookupHost(host_name, &entry) == CU_HOST_OK && !entry.official_name.empty())
    return strdup(entry.official_name.c_str());
  return strdup(host_name);
}
