// Reading the access-control file "/var/qz/cfg/qznoxel.acls": stanzas of
// entries. A line whose first character is a letter is a stanza header (its
// name is its first token); a line starting with "#" is a comment; every
// other line is an entry of the stanza above: identity, permission type
// (C, R or *), level (r, w, rw or none) and an optional "# comment". Lines
// without a token, and entries before any header, carry nothing and are
// skipped; nothing in the file makes reading fail.
#ifndef QUELT_NOXEL_ACL_FILE_H
#define QUELT_NOXEL_ACL_FILE_H

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace qznoxel {

constexpr const char* kAclFilePath = "/var/qz/cfg/qznoxel.acls";

struct AclEntry {
  std::string identity;
  std::string type;
  std::string level;
  std::string comment;
  bool operator==(const AclEntry&) const = default;
};

struct AclStanza {
  std::string name;
  std::vector<AclEntry> entries;
  bool operator==(const AclStanza&) const = default;
};

std::vector<AclStanza> parseAcls(std::istream& in);
// The stanzas of the file at that path, or nothing with *failure set to the
// reason it could not be read.
std::optional<std::vector<AclStanza>> readAclFile(const std::string& path, std::string* failure);

}  // namespace qznoxel

#endif
