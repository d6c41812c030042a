/*
 * Runs a selection through the parser and, when the parser throws, takes the offset and reason out
 * of the exception's message text so that they can be shown with a caret.
 */
#include "selection_check.h"

#include <cstdlib>

#include "quelt/rmf/selection.h"

namespace qzrsrc {

std::string SelectionProblem::display() const {
  std::string caret_line(offset < text.size() ? offset : text.size(), ' ');
  // Tabs keep their width in the line above.
  for (size_t i = 0; i < caret_line.size(); ++i)
    if (text[i] == '\t') caret_line[i] = '\t';
  return "qzrsrc: the selection does not parse at offset " + std::to_string(offset) + ": " +
         problem + "\n  " + text + "\n  " + caret_line + "^";
}

std::optional<SelectionProblem> selectionProblem(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    quelt_rmf::Selection parsed(text);
    return std::nullopt;
  } catch (const quelt_rmf::RMSelectionError& e) {
    // The parser's message: selection "TEXT", offset N: WHAT
    const std::string message = e.what();
    // These defaults stand when the message has another shape: the caret goes past the end of the
    // text and the whole message is the problem.
    SelectionProblem found{text, text.size(), message};
    const std::string marker = "\", offset ";
    // Searched from the end, since the quoted selection comes first and may itself contain the
    // marker.
    size_t at = message.rfind(marker);
    if (at != std::string::npos) {
      char* end = nullptr;
      unsigned long offset = std::strtoul(message.c_str() + at + marker.size(), &end, 10);
      if (end && end[0] == ':' && end[1] == ' ') {
        found.offset = offset;
        found.problem = end + 2;
      }
    }
    return found;
  }
}

}  // namespace qzrsrc
