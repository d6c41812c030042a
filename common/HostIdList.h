// A host's resolver names and dotted IPv4 addresses, as the Noxel node-table
// entries and the host-name utilities use them.
#ifndef KELMO_COMMON_HOSTIDLIST_H
#define KELMO_COMMON_HOSTIDLIST_H

#include "quelt/cu/values.h"

// Room for 32 names and 32 addresses. The record owns every text and both
// arrays; free_host_id_list releases them, and a record left empty by a
// failed fill holds nothing.
struct HostIdList {
  char** names = nullptr;
  int nameCount = 0;
  char** addresses = nullptr;
  int addressCount = 0;
};

constexpr int kMaxHostIds = 32;

// Names: the host text as given, then the resolver's official name when it
// differs, then its aliases not yet listed (exact comparison), at most 32.
// Addresses: the texts of the given string array (at most 32, in order) when
// it holds at least one; otherwise the resolved addresses in dotted form
// without repeats, at most 32. address_array may be null. 0 done; -1 when
// the resolver does not know the name or memory runs out (the record is then
// empty).
int fill_host_id_list(const char* host_name, const qz_value_t* address_array, HostIdList* ids);
// Frees every name and address up to the counts, then both arrays.
void free_host_id_list(HostIdList ids);

#endif
