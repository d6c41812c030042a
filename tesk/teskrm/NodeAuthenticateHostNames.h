// The server's own names that setACL hands back to a node: its primary host
// name, and its names on the interface through which it reaches the node.
// Both are empty when they cannot be found; the result code is 0 on success.
#ifndef KELMO_TESK_TESKRM_NODEAUTHENTICATEHOSTNAMES_H
#define KELMO_TESK_TESKRM_NODEAUTHENTICATEHOSTNAMES_H

#include <string>
#include <vector>

// The official name of this host's system host name (one name).
int localPrimaryHostNames(std::vector<std::string>* names);
// The names of the local address that this host reaches the target from:
// this host's names (official name and aliases) when that address is one of
// its own addresses, without repeats.
int localConnectivityNames(const char* target, std::vector<std::string>* names);

#endif
