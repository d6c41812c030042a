/*
 * Turns access-control text into stanzas in file order, each entry joining the stanza pushed last.
 * Tokens are stored as they stand and judged later by the access check; readAclFile wraps the
 * parser with the open and read-error checks. Stanzas that share a name stay separate elements.
 */
#include "acl_file.h"

#include <errno.h>
#include <string.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace qznoxel {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text) {
  size_t start = 0, end = text.size();
  while (start < end && isBlank(text[start])) ++start;
  while (end > start && isBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

AclEntry parseEntry(const std::string& line) {
  AclEntry entry;
  std::string fields = line;
  // The comment is cut off before the tokens are read, so "LOCALHOST * r # all" gives three fields
  // and the comment "all". Missing tokens leave their fields empty.
  size_t hash = line.find('#');
  if (hash != std::string::npos) {
    entry.comment = trimmed(line.substr(hash + 1));
    fields = line.substr(0, hash);
  }
  std::istringstream tokens(fields);
  tokens >> entry.identity >> entry.type >> entry.level;
  return entry;
}

}  // namespace

std::vector<AclStanza> parseAcls(std::istream& in) {
  std::vector<AclStanza> stanzas;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (std::isalpha(static_cast<unsigned char>(line[0]))) {
      std::istringstream tokens(line);
      AclStanza stanza;
      tokens >> stanza.name;
      stanzas.push_back(std::move(stanza));
      continue;
    }
    if (stanzas.empty()) continue;
    AclEntry entry = parseEntry(line);
    // Catches lines of blanks only, including a lone carriage return, which the binary open leaves
    // in the line.
    if (entry.identity.empty()) continue;
    stanzas.back().entries.push_back(std::move(entry));
  }
  return stanzas;
}

std::optional<std::vector<AclStanza>> readAclFile(const std::string& path, std::string* failure) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *failure = path + ": " + strerror(errno);
    return std::nullopt;
  }
  std::vector<AclStanza> stanzas = parseAcls(in);
  // Reaching the end of the file sets the eof and fail bits but not bad, so only a real read error
  // counts here.
  if (in.bad()) {
    *failure = path + ": read failed";
    return std::nullopt;
  }
  return stanzas;
}

}  // namespace qznoxel
