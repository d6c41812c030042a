// The selection language: row filters of registry tables, node-group
// selection strings, client selections and event expressions.
//
// Grammar, loosest binding first:
//   expression := and ( "||" and )*
//   and        := unary ( "&&" unary )*
//   unary      := "!" unary | "(" expression ")" | test
//   test       := operand [ compare operand | "IN" "{" [ operand ( "," operand )* ] "}" ]
//   compare    := "==" | "=" | "!=" | "<" | "<=" | ">" | ">=" | "?="
//   operand    := column | column "@P" | "$" name | string | integer
// A comparison binds tighter than "!", so !Name=="a" is !(Name=="a"). "IN" is
// matched in any letter case. Columns and names are letters, digits and '_'
// not starting with a digit. Strings are in double or single quotes with the
// escapes \" \' \\ \n \t \r and \xHH. Integers are decimal or 0x hexadecimal
// in the 64-bit unsigned range, or negative down to the 64-bit signed minimum.
//
// Semantics:
//   - Numbers (int32, uint32, int64, uint64, float32, float64) compare by
//     value across their types.
//   - Strings compare byte by byte; <, <=, >, >= order them by bytes. A null
//     string column reads as "".
//   - a ?= b is a wildcard match of string a against pattern b (the right
//     operand): '*' and '%' match any run of bytes, '?' exactly one byte.
//   - Handles, binaries, structured data and none values compare by == and !=
//     only (deep equality).
//   - An array compared with a scalar by == or ?= matches when some element
//     matches; != is the negation of ==. Two arrays compare by == and != as
//     wholes (same length, elements equal in order). Ordering an array is an
//     error.
//   - x IN {a, b, ...} matches when x (or, for an array x, some element)
//     equals some item; the list may be empty.
//   - A test without a comparison is true when its value is present: a number
//     other than 0, a non-empty string or array, a non-null handle, binary or
//     structured data, and any none value (an attribute that carries no data
//     is present when it is reported).
//   - column@P reads the column's previous value, given by the caller.
// Errors (RMSelectionError, message naming the offset or the column): text
// that does not parse, an unknown column, an unbound $name, column@P without
// previous values, and operands whose types do not compare (a string against
// a number, a wildcard match on non-strings, an ordered array). They are
// raised however the rest of the expression evaluates: type and name checks
// run over the whole expression before any value is compared.
#ifndef QUELT_RMF_SELECTION_H
#define QUELT_RMF_SELECTION_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/cu/values.h"
#include "quelt/rmf/RMTable.h"

namespace quelt_rmf {

namespace selection_detail {
struct Program;
}
class CheckedSelection;

// A typed value as the evaluator sees it; it does not own what it points to.
struct SelectionValue {
  qz_data_type_t dataType = QZ_NONE;
  qz_value_t value{};
};

// Looks up the value of a column by name; false when there is no such column.
using SelectionLookup = std::function<bool(std::string_view column, SelectionValue& out)>;

// The values of one row, by position: current[i] is the value of columns()[i]
// and previous[i] of previousColumns()[i].
struct SelectionRow {
  std::span<const SelectionValue> current;
  std::span<const SelectionValue> previous;
  bool hasPrevious = false;
};

// A parsed selection: parse once, evaluate many times.
class Selection {
 public:
  // Parses text; throws RMSelectionError when it is malformed or empty.
  explicit Selection(std::string_view text);
  ~Selection();
  Selection(Selection&&) noexcept;
  Selection& operator=(Selection&&) noexcept;
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  const std::string& text() const;
  // Distinct column names read as current values, in order of first use.
  const std::vector<std::string>& columns() const;
  // Distinct column names read as column@P.
  const std::vector<std::string>& previousColumns() const;
  // Distinct bound names without the '$'.
  const std::vector<std::string>& boundNames() const;

  // Checks the selection against a column set without rows: every column
  // exists, column@P only when previous values will be given, and every
  // comparison of a column with a column or a literal compares. Bound values
  // are checked when they are given. Throws RMSelectionError.
  void validate(std::span<const RMColumnInfo> columns, bool previousValuesGiven = false) const;
  // The same check for an evaluation with these bindings: every bound name
  // must be among them, and their types are checked too.
  void validate(std::span<const RMColumnInfo> columns, std::span<const RMBinding> bindings,
                bool previousValuesGiven = false) const;

  // Evaluates over positional values (see SelectionRow). A row with fewer
  // values than the selection reads is an error.
  bool matches(const SelectionRow& row, std::span<const RMBinding> bindings = {}) const;
  // Evaluates over values found by name; previous is nullptr when there are no
  // previous values.
  bool matches(const SelectionLookup& current, std::span<const RMBinding> bindings = {},
               const SelectionLookup* previous = nullptr) const;

 private:
  friend class CheckedSelection;
  void check(std::span<const RMColumnInfo> columns, const std::span<const RMBinding>* bindings,
             bool previousValuesGiven) const;

  std::unique_ptr<selection_detail::Program> program_;
};

// Parses text and checks it against the columns (Selection::validate).
void validateSelection(std::string_view text, std::span<const RMColumnInfo> columns);

// The value as one double-quoted string literal: '"' and '\' are escaped, and
// so is every control byte, so that no value, however made, can end the
// literal or add to the expression. Every value put into a selection text goes
// through this function.
std::string quoteSelectionString(std::string_view value);
// The values quoted and separated by ", ", for an IN {...} list.
std::string quoteSelectionList(std::span<const std::string> values);

// printf-like building of a selection text, for example
// formatSelection("Hostname==%s && UniversalId!=0x%016llx", quoted.c_str(), id).
// Strings passed to %s must come from quoteSelectionString.
std::string formatSelection(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quelt_rmf

#endif
