// The text side of editing the Noxel access-control file: how its lines are
// read, how the editor writes an entry, and one edit of one stanza done on
// the file's text in memory. The file side (locks, default copy, backup and
// swap) is ACLFile's.
//
// Lines: a line whose first character is a letter is a stanza header (its
// name is its first token); one starting with "#" is a comment; every other
// line is an entry line of the stanza above, whose identity is its first
// token after leading white space (an empty line has none). Lines are taken
// whole, however long.
#ifndef KELMO_COMMON_ACLEDIT_H
#define KELMO_COMMON_ACLEDIT_H

#include <string>
#include <string_view>
#include <vector>

// Identities are compared without regard to case over this many characters.
constexpr size_t kACLIdentityCompareLength = 128;
// An edited line longer than this (newline included) is not written.
constexpr size_t kACLMaxLineLength = 2048;

enum class ACLLineKind { kHeader, kComment, kEntry };

ACLLineKind acl_line_kind(std::string_view line);
// The first token of a header line, or the identity of an entry line ("" when
// it has none).
std::string_view acl_line_token(std::string_view line);
// Stanza names are compared exactly, identities by the rule above.
bool acl_identity_equal(std::string_view a, std::string_view b);

// One entry as the editor writes it: "\t%30s\t%s %-2s", then " # %s\n" with
// the comment, or "\n" without one.
std::string acl_format_entry(const std::string& identity, const char* type, const char* level,
                             const std::string& comment);

enum class ACLEditMode { kAdd, kDeleteEntries, kDeleteStanza };

struct ACLEditRequest {
  ACLEditMode mode;
  std::string stanza;
  // The request's identities and, in add mode, the formatted lines that
  // replace them (same order).
  std::vector<std::string> identities;
  std::vector<std::string> lines;
  // In add mode, the lines written after the request's own when the stanza
  // is new.
  std::vector<std::string> new_stanza_defaults;
};

// The identities of the entry lines of the stanza's first occurrence.
std::vector<std::string> acl_stanza_identities(std::string_view text, std::string_view stanza);

// Applies one edit to the text of the file:
//  - lines before the stanza's first header, and all lines after its end
//    (the next header), are kept as they are;
//  - add: the request's lines follow the header, and every old entry line
//    whose identity matches one of the request's is dropped; a missing
//    stanza is appended at the end (header, the request's lines, the
//    defaults);
//  - delete entries: every entry line matching one of the identities goes;
//  - delete stanza: the header and its entry lines go, its comment lines stay.
// Comment lines and lines without an identity inside the stanza are kept.
// Returns false when an edited line would exceed kACLMaxLineLength.
bool acl_edit_text(std::string_view input, const ACLEditRequest& request, std::string* output);

#endif
