// Host-name utilities: the questions about host names and addresses that
// the daemon puts to the platform resolver. The main one,
// fetchConnectivityNames, finds which local address (and which name of it)
// this node speaks from towards a target, so that a node can be told a name
// or address that really leads back to the management server.
//
// The utilities report only through their codes and results; they build no
// error objects and write nothing to the trace or the product log. Any
// thread may call them.
//
// Result arrays: one malloc'd block holding the qz_array_t (count, pad word,
// 8-byte slots) and, after the slots, the NUL-terminated texts the slots
// point to. The block is allocated to the size of what it holds; the caller
// frees everything with one free of the array. Each text is at most
// kHostNameTextMax characters; a resolver name longer than that is left out
// rather than cut, since a cut name would name another host or none.
//
// Host names that callers pass in are checked for RFC 1123 syntax before
// they reach the resolver (see hostname_syntax.h).
#ifndef KELMO_COMMON_HOSTNAMEUTILS_H
#define KELMO_COMMON_HOSTNAMEUTILS_H

#include <cstdint>

#include "common/HostIdList.h"
#include "quelt/cu/values.h"

namespace KELMO_COMMON {

constexpr unsigned kHostNameTextMax = 100;

// Flags of fetchConnectivityNames. With none of these bits (0, or only the
// accepted but meaningless 0x2 and 0x4) the result is the local source
// address as dotted text. RESOLVE_NAMES wins when both bits are set.
constexpr uint64_t RESOLVE_NAMES = 0x1;      // the name of the local source address only
constexpr uint64_t BOTH_NAMES_AND_IP = 0x8;  // the name, then the address
constexpr uint64_t kConnectivityFlagsMax = 0xF;

// Codes of fetchConnectivityNames.
enum ConnectivityCode {
  kConnectivityDone = 0,
  kConnectivityBadFlags = 1,        // flags above 0xF
  kConnectivityResolveError = 2,    // a target name is not known (the lookup reported an error)
  kConnectivityResolveNoEntry = 3,  // a target name gave no address although the lookup succeeded
  kConnectivitySocketFailed = 4,    // the probe socket could not be made (or bound)
  kConnectivityConnectFailed = 5,   // no route from this node to the target
  kConnectivityLocalAddressFailed = 6,  // the probe socket's local address could not be read
  kConnectivityNoMemory = 7
};

// For each target (host name or dotted IPv4 text) of the null-terminated
// list, in order: the address this node speaks from towards it and/or the
// name of that address, as the flags say, without empty or repeated texts.
// The probe is a datagram socket bound to this node's configured address and
// connected to the target; nothing is sent. On 0, *out receives the array;
// on any other code *out is not touched. A target name that does not
// resolve fails the whole call (2 or 3); a socket failure fails a one-target
// call with its code and leaves a target of several out.
int fetchConnectivityNames(const char* const* targets, qz_array_t** out, uint64_t flags);
// The same for one target.
int fetchConnectivityNames(const char* target, qz_array_t** out, uint64_t flags);

// Codes of fetchLocalHostPrimaryHostnames.
enum PrimaryHostnameCode {
  kPrimaryDone = 0,
  kPrimaryOwnNameFailed = 1,  // this node's own name could not be read
  kPrimaryResolveFailed = 2,  // the resolver gave no usable official name
  kPrimaryNoMemory = 3,
  kPrimaryRefused = 666  // flag 0x2 given
};

// A one-text array with the resolver's official name of this node's own
// name. Flag 0x2 returns 666 at once; other bits change nothing. *out is set
// only on 0.
int fetchLocalHostPrimaryHostnames(qz_array_t** out, uint64_t flags);

// The resolver's official name of a dotted IPv4 address. Buffer form: copies
// the name into buffer when it has at most size characters, terminated when
// it is shorter than size (callers pass size + 1 zeroed bytes); a longer
// name counts as not found. 0 found; 1 not found (buffer untouched),
// including text that is not a dotted IPv4 address. Pointer form: *name
// receives a malloc'd copy on 0, which the caller frees.
int ip2hostname(const char* address, char* buffer, unsigned size);
int ip2hostname(const char* address, char** name);

// Resolves a host name and, when the resolver gives an address, sets *address
// to a malloc'd dotted text of the first one. Returns 0 in every case; *address
// is untouched when the lookup fails or the name is not a valid host name.
int hostname2ip(const char* host_name, char** address);
// Does nothing and returns 0.
int hostname2ip(const char* host_name, char* buffer, unsigned size);

// Element equality by data type: 2 and 3 the low 32 bits, 4 and 5 all 64
// bits, 6 and 7 numeric (NaN equals nothing), 8 strings (without regard to
// case when flags hold 0x4); any other type never matches.
bool isElementOf(qz_value_t value, const qz_array_t* array, int data_type, uint64_t flags);
// Equal counts and every element of first in second (duplicates not counted).
bool areEqual(const qz_array_t* first, const qz_array_t* second, int data_type, uint64_t flags);

// False for a null or empty name and for "localhost", "loopback" and
// "localhost.localdomain" in any case.
bool isValidNonLocalMachineName(const char* host_name);
// False for text inet_aton rejects, with no '.' in its first 15 characters,
// or whose number before the first '.' is 0 or 127.
bool isValidNonLoopbackIPAddress(const char* address);

// Fills a HostIdList for a host name (see HostIdList.h); -1 also for a name
// that is not a valid host name.
int getNameAndIpAddrList(const char* host_name, HostIdList* ids);
int getNameAndIpAddrList(const char* host_name, const qz_value_t* address_array, HostIdList* ids);
void freeHostIdsContent(HostIdList ids);

}  // namespace KELMO_COMMON

// Lowers every byte of text in place; a null text is left alone.
void strtolower(char* text);

#endif
