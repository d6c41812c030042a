#include "tesk/teskrm/NodeNoxelIface.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quelt/cu/hostname.h"

namespace {

bool appendText(char** array, int* count, const std::string& text) {
  char* copy = strdup(text.c_str());
  if (!copy) return false;
  array[(*count)++] = copy;
  return true;
}

bool listed(char* const* array, int count, const std::string& text) {
  for (int i = 0; i < count; ++i)
    if (text == array[i]) return true;
  return false;
}

}  // namespace

int NodeNoxelIface::getNameAndIpAddrList(const char* host_name, HostIdList* ids) {
  return getNameAndIpAddrList(host_name, nullptr, ids);
}

int NodeNoxelIface::getNameAndIpAddrList(const char* host_name, const qz_value_t* address_array,
                                         HostIdList* ids) {
  *ids = HostIdList{};
  if (!host_name) return -1;
  quelt_cu::HostEntry entry;
  if (quelt_cu::lookupHost(host_name, &entry) != CU_HOST_OK) return -1;
  ids->names = static_cast<char**>(std::calloc(kMaxHostIds, sizeof(char*)));
  ids->addresses = static_cast<char**>(std::calloc(kMaxHostIds, sizeof(char*)));
  if (!ids->names || !ids->addresses) {
    freeHostIdsContent(*ids);
    *ids = HostIdList{};
    return -1;
  }
  bool ok = appendText(ids->names, &ids->nameCount, host_name);
  if (ok && !entry.official_name.empty() && entry.official_name != host_name)
    ok = appendText(ids->names, &ids->nameCount, entry.official_name);
  for (const std::string& alias : entry.aliases) {
    if (!ok || ids->nameCount >= kMaxHostIds) break;
    if (!listed(ids->names, ids->nameCount, alias))
      ok = appendText(ids->names, &ids->nameCount, alias);
  }
  const qz_array_t* given = address_array ? address_array->ptr_array : nullptr;
  if (given && given->element_count > 0) {
    for (uint32_t i = 0; ok && i < given->element_count && ids->addressCount < kMaxHostIds; ++i)
      if (const char* address = given->elements[i].ptr_char)
        ok = appendText(ids->addresses, &ids->addressCount, address);
  } else {
    for (const std::string& address : entry.addresses) {
      if (!ok || ids->addressCount >= kMaxHostIds) break;
      if (!listed(ids->addresses, ids->addressCount, address))
        ok = appendText(ids->addresses, &ids->addressCount, address);
    }
  }
  if (!ok) {
    freeHostIdsContent(*ids);
    *ids = HostIdList{};
    return -1;
  }
  return 0;
}

void NodeNoxelIface::freeHostIdsContent(HostIdList ids) {
  for (int i = 0; ids.names && i < ids.nameCount; ++i) std::free(ids.names[i]);
  for (int i = 0; ids.addresses && i < ids.addressCount; ++i) std::free(ids.addresses[i]);
  std::free(ids.names);
  std::free(ids.addresses);
}

ScopedHostIds::~ScopedHostIds() {
  NodeNoxelIface().freeHostIdsContent(ids_);
}

char* NodeNoxelIface::getPrimaryHostname(const char* host_name) {
  char local[HOST_NAME_MAX + 1] = {};
  if (!host_name) {
    if (gethostname(local, sizeof local - 1) != 0) return nullptr;
    host_name = local;
  }
  quelt_cu::HostEntry entry;
  if (quelt_cu::lookupHost(host_name, &entry) == CU_HOST_OK && !entry.official_name.empty())
    return strdup(entry.official_name.c_str());
  return strdup(host_name);
}
