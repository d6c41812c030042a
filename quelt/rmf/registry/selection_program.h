// The parsed form of a selection, shared by its parser and its evaluator.
#ifndef QUELT_RMF_REGISTRY_SELECTION_PROGRAM_H
#define QUELT_RMF_REGISTRY_SELECTION_PROGRAM_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/rmf/selection.h"

namespace quelt_rmf::selection_detail {

enum class CompareOp { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual, kWildcard };

struct Operand {
  enum class Kind { kColumn, kPreviousColumn, kBound, kInteger, kString };
  Kind kind = Kind::kInteger;
  size_t index = 0;      // into the program's columns, previous columns or bound names
  size_t offset = 0;     // where the operand starts in the text
  std::string spelling;  // the operand as written, for messages
  // An integer literal is its sign and magnitude (-0 is not negative).
  bool negative = false;
  uint64_t magnitude = 0;
  std::string text;  // the contents of a string literal
};

struct Node {
  enum class Kind { kOr, kAnd, kNot, kCompare, kIn, kTest };
  Kind kind = Kind::kTest;
  size_t offset = 0;
  std::vector<std::unique_ptr<Node>> children;  // kOr, kAnd (two or more), kNot (one)
  CompareOp op = CompareOp::kEqual;
  Operand left;                // kCompare, kIn, kTest
  Operand right;               // kCompare
  std::vector<Operand> items;  // kIn
};

struct Program {
  std::string text;
  std::vector<std::string> columns;
  std::vector<std::string> previousColumns;
  std::vector<std::string> boundNames;
  std::unique_ptr<Node> root;
};

// Parses text into a program; throws RMSelectionError.
std::unique_ptr<Program> parseSelection(std::string_view text);

// Throws RMSelectionError naming the selection and the offset.
[[noreturn]] void failAt(std::string_view text, size_t offset, const std::string& what);

}  // namespace quelt_rmf::selection_detail

#endif
