// Fuzz target for the readers of the access-control file: qznoxeld's stanza
// reader, and the editor's line reading and stanza edits. Any input must be
// read without a crash, and every edit must keep its promises: the lines
// before the stanza stay as they were, an added entry is the stanza's only
// entry of its identity, deleted identities are gone, and a deleted stanza
// occurs once less.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "acl_file.h"
#include "common/ACLEdit.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The editor's lines of the text, each with its newline.
std::vector<std::string_view> linesOf(const std::string& text) {
  std::vector<std::string_view> lines;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.emplace_back(text.data() + position, next - position);
    position = next;
  }
  return lines;
}

size_t occurrences(const std::string& text, const std::string& stanza) {
  size_t count = 0;
  for (std::string_view line : linesOf(text))
    count += acl_line_kind(line) == ACLLineKind::kHeader && acl_line_token(line) == stanza;
  return count;
}

std::string firstStanza(const std::string& text) {
  for (std::string_view line : linesOf(text))
    if (acl_line_kind(line) == ACLLineKind::kHeader) return std::string(acl_line_token(line));
  return "Vorda.ManagedNode";
}

// The text before the stanza's first header.
std::string prefixBefore(const std::string& text, const std::string& stanza) {
  size_t position = 0;
  for (std::string_view line : linesOf(text)) {
    if (acl_line_kind(line) == ACLLineKind::kHeader && acl_line_token(line) == stanza)
      return text.substr(0, position);
    position += line.size();
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const std::vector<qznoxel::AclStanza> stanzas = qznoxel::parseAcls(in);
  for (const qznoxel::AclStanza& stanza : stanzas) require(!stanza.name.empty());

  const std::string stanza = firstStanza(text);
  std::vector<std::string> existing = acl_stanza_identities(text, stanza);
  // The editor's callers give identities of printable bytes only.
  std::string victim = existing.empty() ? "root@node1" : existing.front();
  bool printable = true;
  for (unsigned char c : victim) printable = printable && c >= 0x20 && c != 0x7f;
  if (!printable) victim = "root@node1";
  const size_t before = occurrences(text, stanza);

  std::string output;
  ACLEditRequest add{ACLEditMode::kAdd, stanza, {victim}, {}, {}};
  add.lines.push_back(acl_format_entry(victim, "*", "rw", "fuzz"));
  add.new_stanza_defaults.push_back(acl_format_entry("LOCALHOST", "*", "r", ""));
  if (stanza.size() < kACLMaxLineLength && acl_edit_text(text, add, &output)) {
    require(output.compare(0, prefixBefore(text, stanza).size(), prefixBefore(text, stanza)) == 0);
    size_t same = 0;
    for (const std::string& identity : acl_stanza_identities(output, stanza))
      same += acl_identity_equal(identity, victim);
    require(same == 1);
  }

  ACLEditRequest remove{ACLEditMode::kDeleteEntries, stanza, {victim}, {}, {}};
  if (acl_edit_text(text, remove, &output)) {
    for (const std::string& identity : acl_stanza_identities(output, stanza))
      require(!acl_identity_equal(identity, victim));
  }

  ACLEditRequest drop{ACLEditMode::kDeleteStanza, stanza, {}, {}, {}};
  if (acl_edit_text(text, drop, &output) && before > 0)
    require(occurrences(output, stanza) == before - 1);
  return 0;
}
