// A selection read by the client's own copy of the selection parser before
// it is sent, so that a refused one is shown with the place it goes wrong.
// The request is still sent: the class's answer stays the answer.
#ifndef QUELT_TOOLS_SELECTION_CHECK_H
#define QUELT_TOOLS_SELECTION_CHECK_H

#include <cstddef>
#include <optional>
#include <string>

namespace qzrsrc {

struct SelectionProblem {
  std::string text;     // the selection as given
  size_t offset = 0;    // where the parser stopped (bytes into text)
  std::string problem;  // what it found there
  // Two lines and the problem: the text, then a caret under the offset.
  std::string display() const;
};

// Nothing for an empty selection (every resource) or one that parses.
std::optional<SelectionProblem> selectionProblem(const std::string& text);

}  // namespace qzrsrc

#endif
