/*
 * Turns a host name into the names and addresses that describe a node. A null name stands for this
 * host in the two hostname lookups, which read it into a buffer of their own through nameOrLocal.
 * The lists come from fill_host_id_list, and ScopedHostIds releases them on whichever path a
 * method leaves. Results are new copies that the caller has to free.
 */
#include "tesk/teskrm/NodeNoxelIface.h"

#include <limits.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quelt/cu/hostname.h"

namespace {

// The given name, or this host's name (read into local) when none is given;
// nullptr when this host's name cannot be read.
const char* nameOrLocal(const char* host_name, char* local, size_t size) {
  // The result may point into local, so that buffer must live as long as the name is used.
  if (host_name) return host_name;
  if (cu_gethostname_1(local, size) != 0) return nullptr;
  return local;
}

}  // namespace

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
  host_name = nameOrLocal(host_name, local, sizeof local);
  if (!host_name) return nullptr;
  quelt_cu::HostEntry entry;
  if (quelt_cu::lookupHost(host_name, &entry) == CU_HOST_OK && !entry.official_name.empty())
    return strdup(entry.official_name.c_str());
  // An unresolved name, or an entry without an official name, falls back to the name itself, again
  // as a copy so the caller frees both results alike.
  return strdup(host_name);
}

qz_value_t NodeNoxelIface::getAllHostnames(const char* host_name) {
  qz_value_t result{};
  char local[HOST_NAME_MAX + 1] = {};
  host_name = nameOrLocal(host_name, local, sizeof local);
  ScopedHostIds ids;
  // A name the resolver does not know leaves the record, and so the
  // array, empty.
  if (host_name) getNameAndIpAddrList(host_name, ids.get());
  const uint32_t count = static_cast<uint32_t>((*ids).nameCount);
  result.ptr_array = cu_new_array(count);
  if (!result.ptr_array) return result;
  for (uint32_t i = 0; i < count; ++i) {
    result.ptr_array->elements[i].ptr_char = cu_new_string((*ids).names[i]);
    if (!result.ptr_array->elements[i].ptr_char) {
      // A half-filled array is not handed out: the names copied so far are freed and the caller
      // gets a null array.
      freeHostArrayContent(result);
      return qz_value_t{};
    }
  }
  return result;
}

void NodeNoxelIface::freeHostArrayContent(qz_value_t names) {
  cu_free_value(QZ_CHAR_PTR_ARRAY, &names);
}
