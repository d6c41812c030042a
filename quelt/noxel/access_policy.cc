/*
 * Works out whether a peer may read or write a class or its resources. aclAllows lets the system
 * through, picks one stanza for the class and walks its entries in order until one covers both
 * scope and identity; that entry's level is the answer. Without a stanza or a matching entry the
 * answer is no. The functions keep no state, so the caller has to hold the stanzas still during a
 * call.
 */
#include "access_policy.h"

#include <strings.h>

namespace qznoxel {

namespace {

constexpr const char* kOtherStanza = "OTHER";

bool sameName(const std::string& a, const std::string& b) {
  // strcasecmp stops at the first NUL, so lengths are compared too: a name with an embedded NUL
  // cannot pass for its shorter prefix.
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool isOwnName(const std::string& host, const std::vector<std::string>& own_names) {
  if (sameName(host, "LOCALHOST")) return true;
  for (const std::string& name : own_names)
    if (!name.empty() && sameName(host, name)) return true;
  return false;
}

bool identityMatches(const std::string& entry, const PeerIdentity& peer,
                     const std::vector<std::string>& own_names) {
  using Kind = PeerIdentity::Kind;
  // Must come before the next test, which turns unknown peers away from every other entry.
  if (entry == "UNAUTHENT") return peer.kind == Kind::kUnknown;
  if (peer.kind == Kind::kUnknown) return false;
  if (entry == "*") return true;
  std::string user, host = entry;
  if (size_t at = entry.find('@'); at != std::string::npos) {
    user = entry.substr(0, at);
    host = entry.substr(at + 1);
  }
  // User names keep their case, unlike hosts. An empty user, as in "host" or "@host", stands for
  // any user.
  if (!user.empty() && user != peer.user) return false;
  if (peer.kind == Kind::kLocalUser) return isOwnName(host, own_names);
  return sameName(host, peer.host);
}

bool typeCovers(const std::string& type, AccessScope scope) {
  if (type == "*") return true;
  return type == (scope == AccessScope::kClass ? "C" : "R");
}

bool levelGrants(const std::string& level, AccessRight right) {
  if (level == "rw") return true;
  return level == (right == AccessRight::kRead ? "r" : "w");
}

const AclStanza* stanzaFor(const std::vector<AclStanza>& stanzas, const std::string& class_name) {
  const AclStanza* other = nullptr;
  for (const AclStanza& stanza : stanzas) {
    // An exact name wins even when "OTHER" stands earlier in the file; of two stanzas with one
    // name the first counts.
    if (!class_name.empty() && stanza.name == class_name) return &stanza;
    if (stanza.name == kOtherStanza && !other) other = &stanza;
  }
  return other;
}

}  // namespace

const char* rightName(AccessRight right) {
  return right == AccessRight::kRead ? "read" : "write";
}

std::vector<AclStanza> defaultAclStanzas() {
  AclStanza other;
  other.name = kOtherStanza;
  other.entries.push_back({"root@LOCALHOST", "*", "rw", "root on this node always has access"});
  other.entries.push_back({"LOCALHOST", "*", "r", "every one else on this node can read only"});
  return {other};
}

bool aclAllows(const std::vector<AclStanza>& stanzas, const PeerIdentity& peer,
               const std::vector<std::string>& own_names, const std::string& class_name,
               AccessScope scope, AccessRight right) {
  if (peer.isSystem()) return true;
  const AclStanza* stanza = stanzaFor(stanzas, class_name);
  if (!stanza) return false;
  for (const AclEntry& entry : stanza->entries) {
    if (!typeCovers(entry.type, scope) || !identityMatches(entry.identity, peer, own_names))
      continue;
    // The first match ends the search even when it refuses: "guest@LOCALHOST * r" above "LOCALHOST
    // * rw" leaves guest without writing.
    return levelGrants(entry.level, right);
  }
  return false;
}

}  // namespace qznoxel
