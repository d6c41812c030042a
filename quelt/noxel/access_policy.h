// What the access-control file grants a peer. The stanza named after a
// resource class holds its entries; a class without a stanza of its own
// falls under the stanza "OTHER" (and so do the daemon's own services:
// class lists and the node tables). With no file, or one that cannot be
// read, the entries the editor writes into every new stanza apply:
// "root@LOCALHOST" (type "*", level "rw") and "LOCALHOST" ("*", "r").
//
// The first entry of the stanza that matches the peer and the scope decides:
//   "UNAUTHENT"             a peer that proved nothing
//   "*"                     every peer that proved who it is
//   "LOCALHOST"             every user on this node
//   "user@LOCALHOST"        that user on this node
//   "host", "user@host"     a node that proved it is host (or this node,
//                           when host is one of its own names), any user or
//                           that user; names without regard to case
// Type "C" covers class requests, "R" requests on resources, "*" both; the
// level "r" grants reading, "w" writing, "rw" both, anything else nothing.
// A local process of root or of the daemon's own user is the system itself
// and is never refused. Of what "UNAUTHENT" grants, the daemon honours
// writing only for class actions (see NoxelDaemon::accessRefusal).
#ifndef QUELT_NOXEL_ACCESS_POLICY_H
#define QUELT_NOXEL_ACCESS_POLICY_H

#include <string>
#include <vector>

#include "acl_file.h"
#include "identity.h"

namespace qznoxel {

enum class AccessRight { kRead, kWrite };
enum class AccessScope { kClass, kResource };

const char* rightName(AccessRight right);

// The stanzas in force when the file gives none.
std::vector<AclStanza> defaultAclStanzas();

// own_names: this node's names (its node name, its address), which entries
// may use for "LOCALHOST".
bool aclAllows(const std::vector<AclStanza>& stanzas, const PeerIdentity& peer,
               const std::vector<std::string>& own_names, const std::string& class_name,
               AccessScope scope, AccessRight right);

}  // namespace qznoxel

#endif
