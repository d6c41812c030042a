/*
 * Edits one stanza of a line-based access-control text in memory and copies the lines it keeps
 * byte for byte. The text is cut into views that retain their newlines, each line is classed by
 * its first character alone, and the edit walks the lines once with a single index: before the
 * stanza, its header, its body, the rest. The views point into the caller's text, which must stay
 * unchanged meanwhile.
 */
#include "common/ACLEdit.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lowered(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The file's lines, each with its newline when it had one.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    // The newline stays with its line, so "a\nb" gives "a\n" and "b", and "a\n" gives one line
    // with no empty one after it.
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(position, next - position));
    position = next;
  }
  return lines;
}

bool matchesAny(std::string_view identity, const std::vector<std::string>& identities) {
  // Blank lines have an empty identity and must survive an edit, whatever the request lists.
  if (identity.empty()) return false;
  return std::any_of(identities.begin(), identities.end(), [&](const std::string& wanted) {
    return acl_identity_equal(identity, wanted);
  });
}

}  // namespace

ACLLineKind acl_line_kind(std::string_view line) {
  if (!line.empty() && isAsciiLetter(line[0])) return ACLLineKind::kHeader;
  if (!line.empty() && line[0] == '#') return ACLLineKind::kComment;
  // An indented "#" or name also lands here, since leading white space is not skipped.
  return ACLLineKind::kEntry;
}

std::string_view acl_line_token(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !isBlank(line[end])) ++end;
  return line.substr(start, end - start);
}

bool acl_identity_equal(std::string_view a, std::string_view b) {
  // Cutting before the size check makes two 131-character identities equal when they differ only
  // in the last three characters.
  a = a.substr(0, kACLIdentityCompareLength);
  b = b.substr(0, kACLIdentityCompareLength);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowered(a[i]) != lowered(b[i])) return false;
  return true;
}

std::string acl_format_entry(const std::string& identity, const char* type, const char* level,
                             const std::string& comment) {
  char line[kACLMaxLineLength + 1];
  int written = comment.empty() ? std::snprintf(line, sizeof line, "\t%30s\t%s %-2s\n",
                                                identity.c_str(), type, level)
                                : std::snprintf(line, sizeof line, "\t%30s\t%s %-2s # %s\n",
                                                identity.c_str(), type, level, comment.c_str());
  // snprintf returns the length it needed, so a larger value means the text was cut. The empty
  // string marks that failure, and acl_edit_text refuses empty lines.
  if (written < 0 || static_cast<size_t>(written) > kACLMaxLineLength) return std::string();
  return std::string(line, static_cast<size_t>(written));
}

bool acl_edit_text(std::string_view input, const ACLEditRequest& request, std::string* output) {
  // All checks come before the output is touched, so a false result leaves it as it was.
  for (const std::string& line : request.lines)
    if (line.empty() || line.size() > kACLMaxLineLength) return false;
  for (const std::string& line : request.new_stanza_defaults)
    if (line.empty() || line.size() > kACLMaxLineLength) return false;
  const std::string header = request.stanza + "\n";
  if (header.size() > kACLMaxLineLength) return false;

  // `input` must not be a view of *output, because this would destroy the text still to be read.
  output->clear();
  output->reserve(input.size() + 256);
  const std::vector<std::string_view> lines = splitLines(input);
  size_t index = 0;
  for (; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (acl_line_kind(line) == ACLLineKind::kHeader && acl_line_token(line) == request.stanza)
      break;
    output->append(line);
  }

  if (index == lines.size()) {
    // Deleting from a stanza that does not exist succeeds with the text copied unchanged.
    if (request.mode != ACLEditMode::kAdd) return true;
    if (!output->empty() && output->back() != '\n') output->push_back('\n');
    output->append(header);
    for (const std::string& line : request.lines) output->append(line);
    for (const std::string& line : request.new_stanza_defaults) output->append(line);
    return true;
  }

  // The stanza's header.
  if (request.mode != ACLEditMode::kDeleteStanza) {
    output->append(lines[index]);
    // A header that ends the file without a newline would otherwise run into the first added line.
    if (output->back() != '\n') output->push_back('\n');
  }
  // The new lines go in before the old body is filtered, so the identity match below cannot drop
  // them.
  if (request.mode == ACLEditMode::kAdd)
    for (const std::string& line : request.lines) output->append(line);
  ++index;

  // Its body, up to the next header.
  for (; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const ACLLineKind kind = acl_line_kind(line);
    // A second header of the same name ends the body too; that later stanza is copied untouched.
    if (kind == ACLLineKind::kHeader) break;
    if (kind == ACLLineKind::kComment) {
      output->append(line);
      continue;
    }
    // This comes after the comment test, which is why comments outlive their deleted stanza.
    if (request.mode == ACLEditMode::kDeleteStanza) continue;
    if (matchesAny(acl_line_token(line), request.identities)) continue;
    output->append(line);
  }

  // The rest of the file, unchanged.
  for (; index < lines.size(); ++index) output->append(lines[index]);
  return true;
}

std::vector<std::string> acl_stanza_identities(std::string_view text, std::string_view stanza) {
  std::vector<std::string> identities;
  bool inside = false;
  for (std::string_view line : splitLines(text)) {
    const ACLLineKind kind = acl_line_kind(line);
    if (kind == ACLLineKind::kHeader) {
      // Stops at the next header, so a repeated stanza adds nothing. Duplicate identities within
      // the first one are all returned.
      if (inside) break;
      inside = acl_line_token(line) == stanza;
      continue;
    }
    if (!inside || kind == ACLLineKind::kComment) continue;
    std::string_view identity = acl_line_token(line);
    if (!identity.empty()) identities.emplace_back(identity);
  }
  return identities;
}
