// Thread-safe host-name lookup. When QUELT_ROOT is set, the hosts file under
// the state root ("/etc/hosts" there, the usual format: an address, the
// official name, then aliases; '#' starts a comment) is consulted first, so
// tests and demos can give several nodes names on one machine. Names not
// found there (and every name when QUELT_ROOT is unset) go to the system
// resolver (getaddrinfo, and getnameinfo for the official name when the
// resolver gives no canonical name). Only IPv4 addresses are returned.
//
// Hosts-file matching is case-insensitive, as the system's is. The first
// line naming the host gives the official name and aliases; later lines
// naming it add their addresses (and names not yet listed). A name that is a
// dotted IPv4 address resolves to itself.
#ifndef QUELT_CU_HOSTNAME_H
#define QUELT_CU_HOSTNAME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of cu_gethostbyname_1. */
enum cu_host_result {
  CU_HOST_OK = 0,
  CU_HOST_NOT_FOUND = 1, /* no such name */
  CU_HOST_TRY_AGAIN = 2, /* the resolver failed for now (no answer, temporary failure) */
  CU_HOST_INVALID = 3,   /* NULL or empty name, NULL out pointer */
  CU_HOST_NO_MEMORY = 4
};

/* A host entry laid out like the system's: h_aliases and h_addr_list end with
 * NULL; each address is h_length (4) bytes in network order (AF_INET). One
 * allocation; release it with cu_free_hostent_1. */
typedef struct cu_hostent {
  char* h_name;
  char** h_aliases;
  int h_addrtype;
  int h_length;
  char** h_addr_list;
} cu_hostent_t;

/* Looks a name up. Returns CU_HOST_OK with *entry set to a new entry, or
 * another code with *entry NULL and the calling thread's last error set
 * (error id = the code, the name as its argument). */
int cu_gethostbyname_1(const char* name, cu_hostent_t** entry);
void cu_free_hostent_1(cu_hostent_t* entry);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace quelt_cu {

struct HostEntry {
  std::string official_name;
  std::vector<std::string> aliases;
  std::vector<std::string> addresses;  // dotted IPv4, in lookup order, no duplicates
};

// Looks a name up as cu_gethostbyname_1 does (without touching the last
// error). Returns a cu_host_result code; entry is filled on CU_HOST_OK.
int lookupHost(const std::string& name, HostEntry* entry);

}  // namespace quelt_cu
#endif

#endif
