// Thread-safe host-name lookup. When QUELT_ROOT is set, the hosts file under
// the state root ("/etc/hosts" there, the usual format: an address, the
// official name, then aliases; '#' starts a comment) is consulted first, so
// tests and demos can give several nodes names on one machine. Names not
// found there (and every name when QUELT_ROOT is unset) go to the system
// resolver (getaddrinfo, and getnameinfo for the official name when the
// resolver gives no canonical name). Only IPv4 addresses are returned.
// With QUELT_RESOLVER=files the system resolver is never asked: a name or
// address that the root's hosts file lacks is not known (tests use this so
// that no lookup leaves the machine).
//
// Hosts-file matching is case-insensitive, as the system's is. The first
// line naming the host gives the official name and aliases; later lines
// naming it add their addresses (and names not yet listed). A name that is a
// dotted IPv4 address resolves to itself.
#ifndef QUELT_CU_HOSTNAME_H
#define QUELT_CU_HOSTNAME_H

#include <stddef.h>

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
/* Reverse lookup of an IPv4 address (length 4, type AF_INET, network order):
 * the first line of the hosts file under the state root that holds the
 * address gives the official name and aliases; otherwise the system
 * resolver's name for it (getnameinfo). Results and errors as
 * cu_gethostbyname_1 (CU_HOST_INVALID for another length or type). */
int cu_gethostbyaddr_1(const void* address, int length, int type, cu_hostent_t** entry);
void cu_free_hostent_1(cu_hostent_t* entry);

/* This node's host name, as gethostname gives it: the node name of the node
 * configuration ("/var/qz/cfg/node.conf" under the state root) when that
 * file exists, so that nodes sharing one machine each have their own, and
 * the system's host name otherwise. Writes the name and its terminator into
 * name (size bytes) and returns 0; returns -1 with errno ENAMETOOLONG when
 * they do not fit, EIO when the configuration cannot be read, EINVAL for a
 * NULL or empty buffer. Creates no configuration. */
int cu_gethostname_1(char* name, size_t size);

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
// Reverse lookup of a dotted IPv4 address as cu_gethostbyaddr_1 does
// (without touching the last error); CU_HOST_INVALID for other text.
int lookupAddress(const std::string& address, HostEntry* entry);

}  // namespace quelt_cu
#endif

#endif
