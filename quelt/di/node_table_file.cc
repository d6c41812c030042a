/*
 * Turns the node tables into escaped text lines and back, and moves that text to and from disk.
 * encodeNodeTables() builds a whole file out of the append functions; decodeNodeTables() cuts a
 * text at its newlines and hands each line between header and end to decodeNodeTableLine(), which
 * takes the fields off with a LineReader. The change log shares these line functions, so a change
 * of a line's form touches both formats. Each writer must agree with its branch of the decoder on
 * keyword and field order.
 */
#include "node_table_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "quelt/cu/atomic_file.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"

namespace quelt_di {

namespace {

constexpr std::string_view kHeader = "noxel-node-tables 1";

// Bytes from 0x80 up pass through, so UTF-8 text stays as it is. The parameter must be unsigned:
// as a negative char such a byte would compare below 0x20 and be escaped.
bool needsEscape(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '%';
}

// Writes the separating space itself, so "a b%" becomes " a%20b%25". An empty text leaves a bare
// space, which LineReader::text() refuses on the way back.
void appendToken(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back(' ');
  for (unsigned char c : text) {
    if (needsEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The count goes first because the items have no closing mark: two names give " 2 a b", an empty
// list " 0".
void appendList(std::string& out, const std::vector<std::string>& list) {
  out += ' ';
  out += std::to_string(list.size());
  for (const std::string& item : list) appendToken(out, item);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the tokens of one line in order; every failure is a reason text.
class LineReader {
 public:
  // Splits at each single space, so a doubled space gives an empty token that is refused later.
  // Even an empty line gives one token, which keyword() relies on. The tokens are views into line,
  // which must outlive the reader.
  explicit LineReader(std::string_view line) {
    size_t start = 0;
    while (true) {
      size_t space = line.find(' ', start);
      tokens_.push_back(
          line.substr(start, space == std::string_view::npos ? space : space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
  }

  bool atEnd() const { return next_ == tokens_.size(); }
  std::string_view keyword() const { return tokens_.front(); }
  void skipKeyword() { next_ = 1; }

  bool text(std::string* out, std::string* reason) {
    if (atEnd()) return fail("a field is missing", reason);
    std::string_view raw = tokens_[next_++];
    if (raw.empty()) return fail("a field is empty", reason);
    out->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      unsigned char c = raw[i];
      if (c != '%') {
        if (needsEscape(c)) return fail("a field holds an unescaped byte", reason);
        out->push_back(static_cast<char>(c));
        continue;
      }
      // Both digits must lie inside the token: in "%4" at i = 0 the test 0 + 2 < 2 fails and the
      // escape counts as broken. "%41" gives 4 * 16 + 1 = 65, an 'A'.
      int high = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
      int low = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
      if (high < 0 || low < 0) return fail("a field holds a broken escape", reason);
      char decoded = static_cast<char>(high * 16 + low);
      if (decoded == '\0') return fail("a field holds a NUL byte", reason);
      out->push_back(decoded);
      i += 2;
    }
    return true;
  }

  template <typename Number>
  bool number(Number* out, std::string* reason) {
    if (atEnd()) return fail("a number is missing", reason);
    std::string_view raw = tokens_[next_++];
    // from_chars takes no leading space or plus sign and reports a value too large for Number; the
    // end check then refuses leftovers, as in "12x".
    auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), *out);
    if (raw.empty() || error != std::errc() || end != raw.data() + raw.size())
      return fail("a number is malformed", reason);
    return true;
  }

  bool list(std::vector<std::string>* out, size_t most, std::string* reason) {
    size_t count = 0;
    if (!number(&count, reason)) return false;
    // Checked before the vector is sized, so a count above most is refused without allocating for
    // it.
    if (count > most) return fail("a list is too long", reason);
    out->assign(count, std::string());
    for (std::string& item : *out)
      if (!text(&item, reason)) return false;
    return true;
  }

  bool finish(std::string* reason) {
    return atEnd() ? true : fail("the line has extra fields", reason);
  }

 private:
  static bool fail(const char* what, std::string* reason) {
    *reason = what;
    return false;
  }

  std::vector<std::string_view> tokens_;
  size_t next_ = 0;
};

}  // namespace

bool decodeNodeTableLine(std::string_view line, NodeTableState* state, bool replace,
                         std::string* reason) {
  LineReader reader(line);
  std::string_view keyword = reader.keyword();
  reader.skipKeyword();
  if (keyword == "distinguished") {
    int flag = 0;
    if (!reader.number(&flag, reason)) return false;
    if (flag != 0 && flag != 1) return (*reason = "the flag is neither 0 nor 1", false);
    state->distinguished = flag == 1;
  } else if (keyword == "heartbeat") {
    HeartbeatTuning& tuning = state->heartbeat;
    if (!reader.number(&tuning.frequency, reason) || !reader.number(&tuning.sensitivity, reason))
      return false;
    if (tuning.frequency == 0 || tuning.sensitivity == 0)
      return (*reason = "a heartbeat value is 0", false);
  } else if (keyword == "node") {
    ManagedNodeEntry node;
    if (!reader.number(&node.node_id, reason) || !reader.text(&node.host_name, reason) ||
        !reader.list(&node.names, DI_MAX_NODE_LIST, reason) ||
        !reader.list(&node.addresses, DI_MAX_NODE_LIST, reason))
      return false;
    if (node.node_id == 0) return (*reason = "a node id is 0", false);
    // A log may set the same key many times and the last line wins. In a file a second line for a
    // key means damage, since encodeNodeTables() writes each entry once.
    if (replace)
      state->nodes.insert_or_assign(node.node_id, std::move(node));
    else if (!state->nodes.emplace(node.node_id, node).second)
      return (*reason = "a node id repeats", false);
  } else if (keyword == "delnode" && replace) {
    uint64_t node_id = 0;
    if (!reader.number(&node_id, reason)) return false;
    // An id that is not there is no error, because a log can be applied again over a file that
    // already took its blocks in.
    state->nodes.erase(node_id);
  } else if (keyword == "group") {
    NodeGroupEntry group;
    if (!reader.text(&group.name, reason) ||
        !reader.list(&group.members, static_cast<size_t>(-1), reason))
      return false;
    if (replace)
      state->groups.insert_or_assign(group.name, std::move(group));
    else if (!state->groups.emplace(group.name, group).second)
      return (*reason = "a group name repeats", false);
  } else if (keyword == "delgroup" && replace) {
    std::string name;
    if (!reader.text(&name, reason)) return false;
    state->groups.erase(name);
  } else {
    return (*reason = "the line is of no known kind", false);
  }
  // Extra fields are noticed only here, after the entry has gone into state, so a false return can
  // leave state changed. decodeNodeTables() clears it then, and applyNodeTableLog() works on a
  // copy.
  return reader.finish(reason);
}

namespace {

Result ioFailure(const std::string& what, const std::string& path, int error) {
  return Result::failure(DI_RC_STORE_FAILURE, what + " " + path + ": " + strerror(error));
}

}  // namespace

void appendNodeLine(std::string& out, const ManagedNodeEntry& node) {
  out += "node " + std::to_string(node.node_id);
  appendToken(out, node.host_name);
  appendList(out, node.names);
  appendList(out, node.addresses);
  out += '\n';
}

void appendGroupLine(std::string& out, const NodeGroupEntry& group) {
  out += "group";
  appendToken(out, group.name);
  appendList(out, group.members);
  out += '\n';
}

void appendDeletedGroupLine(std::string& out, const std::string& name) {
  out += "delgroup";
  appendToken(out, name);
  out += '\n';
}

// Both settings are written together, so a caller that changes one passes the current value of the
// other.
void appendSettingsLines(std::string& out, bool distinguished, const HeartbeatTuning& tuning) {
  out += "distinguished ";
  out += distinguished ? '1' : '0';
  out += "\nheartbeat " + std::to_string(tuning.frequency) + ' ' +
         std::to_string(tuning.sensitivity) + '\n';
}

std::string encodeNodeTables(const NodeTableState& state) {
  std::string out(kHeader);
  out += '\n';
  appendSettingsLines(out, state.distinguished, state.heartbeat);
  for (const auto& [id, node] : state.nodes) appendNodeLine(out, node);
  for (const auto& [name, group] : state.groups) appendGroupLine(out, group);
  out += "end\n";
  return out;
}

Result decodeNodeTables(std::string_view text, NodeTableState* state) {
  *state = NodeTableState();
  size_t line_number = 0;
  bool ended = false;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    if (newline == std::string_view::npos)
      return Result::failure(DI_RC_STORE_FAILURE, "the last line is cut short");
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    ++line_number;
    std::string reason;
    // Tested first, so that whatever follows the end line is refused, even a second end line.
    if (ended) {
      reason = "text follows the end line";
    } else if (line_number == 1) {
      if (line != kHeader) reason = "the header is not \"" + std::string(kHeader) + "\"";
    } else if (line == "end") {
      ended = true;
    } else {
      // The return value is not needed: reason starts empty for each line and every false return
      // fills it.
      decodeNodeTableLine(line, state, false, &reason);
    }
    if (!reason.empty()) {
      *state = NodeTableState();
      return Result::failure(DI_RC_STORE_FAILURE,
                             "line " + std::to_string(line_number) + ": " + reason);
    }
  }
  // A text without a single line ends up here too, so a zero-length file counts as corrupt, not as
  // missing.
  if (!ended) {
    *state = NodeTableState();
    return Result::failure(DI_RC_STORE_FAILURE, "the end line is missing");
  }
  return Result::success();
}

Result readNodeTableFile(const std::string& path, NodeTableState* state, bool* found) {
  *state = NodeTableState();
  *found = false;
  quelt_cu::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return Result::success();  // never written
    return ioFailure("cannot open", path, errno);
  }
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ioFailure("cannot read", path, errno);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  *found = true;
  // *found is already true here, which is how NodeTableStore::load() tells a corrupt file, to be
  // set aside, from one it could not read.
  Result decoded = decodeNodeTables(text, state);
  if (!decoded.ok()) decoded.detail = path + " is corrupt: " + decoded.detail;
  return decoded;
}

Result writeNodeTableFile(const std::string& path, const NodeTableState& state) {
  // Clients read the tables through the daemon, never the file.
  std::string failure = quelt_cu::writeFileAtomically(path, encodeNodeTables(state), 0600);
  if (!failure.empty()) return Result::failure(DI_RC_STORE_FAILURE, failure);
  return Result::success();
}

}  // namespace quelt_di
