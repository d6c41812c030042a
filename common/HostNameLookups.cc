// Single lookups between names and addresses, and the host-id record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/HostNameUtils.h"
#include "common/hostname_syntax.h"
#include "quelt/cu/hostname.h"

namespace KELMO_COMMON {

namespace {

// The resolver's official name of a dotted IPv4 address, or "" when there
// is none (or the text is no such address).
std::string officialNameOf(const char* address) {
  in_addr binary{};
  // inet_pton takes only the full four-part decimal form, so a shortened one such as "10.1" never
  // reaches the reverse lookup.
  if (!address || inet_pton(AF_INET, address, &binary) != 1) return "";
  cu_hostent_t* entry = nullptr;
  if (cu_gethostbyaddr_1(&binary, sizeof binary, AF_INET, &entry) != CU_HOST_OK || !entry)
    return "";
  std::string name = entry->h_name ? entry->h_name : "";
  cu_free_hostent_1(entry);
  return name;
}

}  // namespace

int ip2hostname(const char* address, char* buffer, unsigned size) {
  if (!buffer) return 1;
  const std::string name = officialNameOf(address);
  if (name.empty() || name.size() > size) return 1;
  // With size 100, a name of 99 characters is copied with its NUL, 100 bytes in all; one of 100
  // goes in without it, and the caller's zeroed extra byte ends the text.
  std::memcpy(buffer, name.c_str(), name.size() < size ? name.size() + 1 : name.size());
  return 0;
}

int ip2hostname(const char* address, char** name) {
  if (!name) return 1;
  const std::string found = officialNameOf(address);
  if (found.empty()) return 1;
  char* copy = strdup(found.c_str());
  if (!copy) return 1;
  *name = copy;
  return 0;
}

int hostname2ip(const char* host_name, char** address) {
  if (!address || !is_valid_host_name_syntax(host_name)) return 0;
  cu_hostent_t* entry = nullptr;
  if (cu_gethostbyname_1(host_name, &entry) != CU_HOST_OK || !entry) return 0;
  char dotted[INET_ADDRSTRLEN] = {};
  // A null first slot means the entry has no address. The conversion must come before the entry is
  // freed.
  const bool converted = entry->h_addr_list && entry->h_addr_list[0] &&
                         inet_ntop(AF_INET, entry->h_addr_list[0], dotted, sizeof dotted);
  cu_free_hostent_1(entry);
  if (converted) {
    if (char* copy = strdup(dotted)) *address = copy;
  }
  // The code does not tell success from failure; only a pointer the caller set to nullptr
  // beforehand does.
  return 0;
}

int hostname2ip(const char*, char*, unsigned) {
  return 0;
}

int getNameAndIpAddrList(const char* host_name, HostIdList* ids) {
  return getNameAndIpAddrList(host_name, nullptr, ids);
}

int getNameAndIpAddrList(const char* host_name, const qz_value_t* address_array, HostIdList* ids) {
  // A refused name empties the record without freeing what it held, so a filled record must go
  // through freeHostIdsContent before reuse.
  if (!is_valid_host_name_syntax(host_name)) {
    *ids = HostIdList{};
    return -1;
  }
  return fill_host_id_list(host_name, address_array, ids);
}

// The record comes by value, so the caller's copy keeps its old pointers and must not be freed
// again.
void freeHostIdsContent(HostIdList ids) {
  free_host_id_list(ids);
}

}  // namespace KELMO_COMMON
