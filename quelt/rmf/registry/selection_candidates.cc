// The equality terms of a selection that value indices can answer: a column
// of integers, strings or handles compared by "==" (or "=") with a literal or a bound
// scalar, or tested by IN against such values, combined through "&&" and
// "||". A negation, an ordering, a wildcard or a comparison of two columns
// gives no term; "&&" keeps the terms of the operands that have them, "||"
// has terms only when every operand has them.
#include <optional>

#include "checked_selection.h"
#include "equality_key.h"
#include "selection_program.h"

namespace quelt_rmf::selection_detail {

namespace {

class Planner {
 public:
  Planner(std::span<const qz_data_type_t> columnTypes, std::span<const SelectionValue> bound)
      : columnTypes_(columnTypes), bound_(bound) {}

  std::optional<SelectionCandidates> plan(const Node& node) const {
    switch (node.kind) {
      case Node::Kind::kCompare:
        if (node.op != CompareOp::kEqual) return std::nullopt;
        if (auto term = equality(node.left, {&node.right, 1})) return term;
        return equality(node.right, {&node.left, 1});
      case Node::Kind::kIn:
        return equality(node.left, node.items);
      case Node::Kind::kAnd:
      case Node::Kind::kOr: {
        const bool all = node.kind == Node::Kind::kAnd;
        SelectionCandidates combined;
        combined.kind = all ? SelectionCandidates::Kind::kAllOf : SelectionCandidates::Kind::kAnyOf;
        for (const auto& child : node.children) {
          std::optional<SelectionCandidates> part = plan(*child);
          if (part)
            combined.parts.push_back(std::move(*part));
          else if (!all)
            return std::nullopt;
        }
        if (combined.parts.empty()) return std::nullopt;
        if (combined.parts.size() == 1) return std::move(combined.parts.front());
        return combined;
      }
      default:
        return std::nullopt;
    }
  }

 private:
  // The term "column equals one of values", when column is an indexable
  // column and every value has a key.
  std::optional<SelectionCandidates> equality(const Operand& column,
                                              std::span<const Operand> values) const {
    if (column.kind != Operand::Kind::kColumn || column.index >= columnTypes_.size() ||
        !registry_detail::hasEqualityKeys(columnTypes_[column.index]))
      return std::nullopt;
    SelectionCandidates term;
    term.column = column.index;
    for (const Operand& value : values) {
      std::optional<std::string> key = keyOf(value);
      if (!key) return std::nullopt;
      term.keys.push_back(std::move(*key));
    }
    return term;
  }

  std::optional<std::string> keyOf(const Operand& operand) const {
    switch (operand.kind) {
      case Operand::Kind::kInteger:
        return registry_detail::integerKey(operand.negative, operand.magnitude);
      case Operand::Kind::kString:
        return operand.text;
      case Operand::Kind::kBound:
        if (operand.index >= bound_.size()) return std::nullopt;
        return registry_detail::scalarEqualityKey(bound_[operand.index].dataType,
                                                  bound_[operand.index].value);
      default:
        return std::nullopt;
    }
  }

  std::span<const qz_data_type_t> columnTypes_;
  std::span<const SelectionValue> bound_;
};

}  // namespace

std::optional<SelectionCandidates> planCandidates(const Program& program,
                                                  std::span<const qz_data_type_t> columnTypes,
                                                  std::span<const SelectionValue> bound) {
  return Planner(columnTypes, bound).plan(*program.root);
}

}  // namespace quelt_rmf::selection_detail
