// A selection checked once for one column set and one set of bindings, then
// evaluated over many rows of a table without checking it again, with the
// equality terms that let a table answer it from value indices.
#ifndef QUELT_RMF_REGISTRY_CHECKED_SELECTION_H
#define QUELT_RMF_REGISTRY_CHECKED_SELECTION_H

#include <stddef.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/rmf/selection.h"

namespace quelt_rmf {

// The rows that can match a selection, as equality terms that it requires.
// A row outside them does not match; a row inside them may, and is still
// evaluated.
struct SelectionCandidates {
  enum class Kind {
    kEqual,  // the column equals (an array column: holds) one of keys
    kAllOf,  // every part holds
    kAnyOf,  // some part holds
  };
  Kind kind = Kind::kEqual;
  size_t column = 0;              // kEqual: position in the selection's columns()
  std::vector<std::string> keys;  // kEqual: equality keys (equality_key.h)
  std::vector<SelectionCandidates> parts;
};

class CheckedSelection {
 public:
  // Parses text and checks it as Selection::validate does with these
  // bindings; throws RMSelectionError. The bound values are not copied: they
  // must outlive the object.
  CheckedSelection(std::string_view text, std::span<const RMColumnInfo> columns,
                   std::span<const RMBinding> bindings);
  // The same with a selection parsed before.
  CheckedSelection(Selection parsed, std::span<const RMColumnInfo> columns,
                   std::span<const RMBinding> bindings);
  ~CheckedSelection();
  CheckedSelection(const CheckedSelection&) = delete;
  CheckedSelection& operator=(const CheckedSelection&) = delete;

  const Selection& selection() const { return selection_; }

  // current[i] is the value of selection().columns()[i], of the data type
  // the column was checked with.
  bool matches(std::span<const SelectionValue> current) const;

  // Nothing when no term of the selection is an equality of a column of
  // integers, strings or handles with a value.
  const std::optional<SelectionCandidates>& candidates() const { return candidates_; }

 private:
  Selection selection_;
  std::vector<SelectionValue> bound_;
  std::optional<SelectionCandidates> candidates_;
};

namespace selection_detail {
// The equality terms of a program whose column i has type columnTypes[i] and
// whose bound name i has the value bound[i].
std::optional<SelectionCandidates> planCandidates(const Program& program,
                                                  std::span<const qz_data_type_t> columnTypes,
                                                  std::span<const SelectionValue> bound);
}  // namespace selection_detail

}  // namespace quelt_rmf

#endif
