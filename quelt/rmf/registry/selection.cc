// Type checking and evaluation of parsed selections.
#include <string.h>

#include <compare>
#include <optional>

#include "checked_selection.h"
#include "selection_program.h"

namespace quelt_rmf {

using selection_detail::CompareOp;
using selection_detail::failAt;
using selection_detail::Node;
using selection_detail::Operand;
using selection_detail::Program;

namespace {

// What a value is, as far as comparing goes; numbers of every width are one.
enum class Category { kNumber, kString, kHandle, kBinary, kStructured, kNone, kInvalid };

bool isArrayType(qz_data_type_t type) {
  return (cu_dtc_flags(type) & CU_DTC_ARRAY) != 0;
}

qz_data_type_t elementTypeOf(qz_data_type_t type) {
  return isArrayType(type) ? cu_dtc_element_type(type) : type;
}

// Arrays are classed by their element type, so an array of int32 is kNumber just like a single
// int32. Callers for which the difference matters must ask isArrayType as well.
Category categoryOf(qz_data_type_t type) {
  switch (elementTypeOf(type)) {
    case QZ_INT32:
    case QZ_UINT32:
    case QZ_INT64:
    case QZ_UINT64:
    case QZ_FLOAT32:
    case QZ_FLOAT64:
      return Category::kNumber;
    case QZ_CHAR_PTR:
      return Category::kString;
    case QZ_RSRC_HANDLE_PTR:
      return Category::kHandle;
    case QZ_BINARY_PTR:
      return Category::kBinary;
    case QZ_SD_PTR:
      return Category::kStructured;
    case QZ_NONE:
      return Category::kNone;
    default:
      return Category::kInvalid;
  }
}

std::string describeType(qz_data_type_t type) {
  struct Names {
    const char* one;
    const char* many;
  };
  // Indexed by the numeric value of Category, so the entries must stay in the order of that enum
  // and a new category needs a row here.
  static const Names kNames[] = {
      {"a number", "numbers"},
      {"a string", "strings"},
      {"a resource handle", "resource handles"},
      {"a binary", "binaries"},
      {"structured data", "structured data"},
      {"a none value", "none values"},
      {"of an unknown type", "values of an unknown type"},
  };
  const Names& names = kNames[static_cast<int>(categoryOf(type))];
  return isArrayType(type) ? std::string("an array of ") + names.many : names.one;
}

std::string describeOperand(const Operand& operand) {
  switch (operand.kind) {
    case Operand::Kind::kColumn:
      return "column " + operand.spelling;
    case Operand::Kind::kPreviousColumn:
      return "previous value " + operand.spelling;
    case Operand::Kind::kBound:
      return "bound value " + operand.spelling;
    default:
      return operand.spelling;
  }
}

// The data type of a literal operand.
qz_data_type_t literalType(const Operand& operand) {
  // Non-negative integer literals are typed uint64 so that magnitudes above the int64 range keep
  // their value; only a negative literal needs the signed type.
  if (operand.kind == Operand::Kind::kString) return QZ_CHAR_PTR;
  return operand.negative ? QZ_INT64 : QZ_UINT64;
}

// An operand's value during one evaluation. A string literal keeps its own
// bytes (it may hold a NUL, which no column string can).
struct Datum {
  qz_data_type_t type = QZ_NONE;
  qz_value_t value{};
  const std::string* literal = nullptr;
};

// A number of any width by value: integers exactly, floats as long double.
struct Number {
  // When real is set, only approximate is meaningful. For integers all the other fields are filled
  // too, so that an integer can meet either another integer or a float.
  bool real = false;
  bool negative = false;
  uint64_t magnitude = 0;
  long double approximate = 0;
};

// The type must be of category kNumber: the default branch reads whatever is left as a float64. An
// int32 of -5 becomes negative with magnitude 5 and approximate -5.
Number numberOf(qz_data_type_t type, const qz_value_t& v) {
  Number n;
  int64_t signed_value = 0;
  switch (type) {
    case QZ_INT32:
      signed_value = v.val_int32;
      break;
    case QZ_INT64:
      signed_value = v.val_int64;
      break;
    case QZ_UINT32:
      n.magnitude = v.val_uint32;
      n.approximate = static_cast<long double>(n.magnitude);
      return n;
    case QZ_UINT64:
      n.magnitude = v.val_uint64;
      n.approximate = static_cast<long double>(n.magnitude);
      return n;
    case QZ_FLOAT32:
      n.real = true;
      n.approximate = v.val_float32;
      return n;
    default:
      n.real = true;
      n.approximate = v.val_float64;
      return n;
  }
  n.negative = signed_value < 0;
  // Negating through uint64 is defined for INT64_MIN too.
  n.magnitude = n.negative ? uint64_t{0} - static_cast<uint64_t>(signed_value)
                           : static_cast<uint64_t>(signed_value);
  n.approximate = static_cast<long double>(signed_value);
  return n;
}

// Two integers compare by sign first and then by magnitude, so no conversion can wrap: int32 -1 is
// less than the largest uint64. Between two negatives the magnitudes are swapped, so -5 against -3
// compares 3 with 5 and gives less. One float on either side moves the whole comparison to long
// double, and a NaN there gives an unordered result.
std::partial_ordering compareNumbers(const Number& a, const Number& b) {
  if (a.real || b.real) return a.approximate <=> b.approximate;
  if (a.negative != b.negative)
    return a.negative ? std::partial_ordering::less : std::partial_ordering::greater;
  return a.negative ? b.magnitude <=> a.magnitude : a.magnitude <=> b.magnitude;
}

// A null string pointer reads as the empty string. A literal is taken from its std::string, so its
// length does not end at an embedded NUL.
std::string_view textOf(const Datum& d) {
  if (d.literal) return *d.literal;
  return d.value.ptr_char ? std::string_view(d.value.ptr_char) : std::string_view();
}

// '*' and '%' match any run of bytes, '?' one byte. Greedy with one
// backtracking point, so the cost stays at most text length times pattern
// length whatever the pattern.
bool wildcardMatch(std::string_view text, std::string_view pattern) {
  // For text "abcb" and pattern "a*b", the star first matches nothing and the 'b' at position 1 is
  // taken. The pattern is then used up with text left, so matching resumes after the star with the
  // text one byte further on, until the last 'b' ends both together.
  size_t t = 0, p = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The star test must come before the byte comparison. Otherwise a '*' in the text would match
    // the pattern's '*' as an ordinary byte and the run would be lost.
    if (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '%')) {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star swallow one more byte and retry what follows it. Earlier stars need no
      // second try, because the latest one can absorb anything they could have taken instead.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '%')) ++p;
  // Only stars may be left over once the text is used up: empty text matches "" and "*", but not
  // "?".
  return p == pattern.size();
}

// The index must be below elementCount(array), which also guarantees that ptr_array is not null.
// The element keeps pointing into the array's memory.
Datum elementOf(const Datum& array, uint32_t i) {
  Datum element;
  element.type = cu_dtc_element_type(array.type);
  element.value = array.value.ptr_array->elements[i];
  return element;
}

uint32_t elementCount(const Datum& array) {
  return array.value.ptr_array ? array.value.ptr_array->element_count : 0;
}

// Equality of two scalars of one category (checked before).
bool scalarsEqual(const Datum& a, const Datum& b) {
  // The category comes from the left operand alone, so the right one must share it. The exact
  // types may still differ, as with an int32 against a float64, and numberOf therefore receives
  // each side's own type.
  switch (categoryOf(a.type)) {
    case Category::kNumber:
      return compareNumbers(numberOf(a.type, a.value), numberOf(b.type, b.value)) == 0;
    case Category::kString:
      return textOf(a) == textOf(b);
    case Category::kHandle: {
      // A null pointer is replaced by a value-initialized handle, so that cu_handle_equal is given
      // two real objects.
      qz_resource_handle_t null_handle{};
      const qz_resource_handle_t* x =
          a.value.ptr_rsrc_handle ? a.value.ptr_rsrc_handle : &null_handle;
      const qz_resource_handle_t* y =
          b.value.ptr_rsrc_handle ? b.value.ptr_rsrc_handle : &null_handle;
      return cu_handle_equal(x, y) != 0;
    }
    case Category::kBinary: {
      const qz_binary_t* x = a.value.ptr_binary;
      const qz_binary_t* y = b.value.ptr_binary;
      // A null binary counts as length 0 and so equals an empty one. The lengths are compared
      // first, which keeps memcmp from reading past the shorter buffer or through a null pointer.
      uint32_t x_length = x ? x->length : 0, y_length = y ? y->length : 0;
      return x_length == y_length && (x_length == 0 || memcmp(x->data, y->data, x_length) == 0);
    }
    case Category::kStructured:
      return cu_value_equal(QZ_SD_PTR, &a.value, &b.value) != 0;
    default:
      return true;  // none values carry nothing to differ in
  }
}

// Two arrays are equal when they have the same length and equal elements in the same order, while
// an array against a scalar asks whether the array holds it. So [1,2] equals 2 but not [2,1], and
// an empty array equals no scalar, only another empty array.
bool valuesEqual(const Datum& a, const Datum& b) {
  const bool a_array = isArrayType(a.type), b_array = isArrayType(b.type);
  if (a_array && b_array) {
    const uint32_t n = elementCount(a);
    if (n != elementCount(b)) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (!scalarsEqual(elementOf(a, i), elementOf(b, i))) return false;
    return true;
  }
  if (a_array || b_array) {
    const Datum& array = a_array ? a : b;
    const Datum& scalar = a_array ? b : a;
    for (uint32_t i = 0, n = elementCount(array); i < n; ++i)
      if (scalarsEqual(elementOf(array, i), scalar)) return true;
    return false;
  }
  return scalarsEqual(a, b);
}

bool compare(CompareOp op, const Datum& a, const Datum& b) {
  switch (op) {
    case CompareOp::kEqual:
      return valuesEqual(a, b);
    case CompareOp::kNotEqual:
      // This is the plain negation of equality, so for an array against a scalar it means that no
      // element equals it: [1,2] != 2 is false, even though 1 differs from 2.
      return !valuesEqual(a, b);
    case CompareOp::kWildcard:
      // An array on the left matches when one of its elements does. The right side is the pattern
      // and is read as a single string, which checkComparison ensures by refusing an array there.
      if (isArrayType(a.type)) {
        for (uint32_t i = 0, n = elementCount(a); i < n; ++i)
          if (wildcardMatch(textOf(elementOf(a, i)), textOf(b))) return true;
        return false;
      }
      return wildcardMatch(textOf(a), textOf(b));
    default:
      break;
  }
  // Only the four ordering operators get here, with scalar numbers or strings on both sides as
  // checkComparison requires. Strings are ordered by their bytes, without regard to locale. If a
  // NaN makes the order unordered, all four tests below are false.
  std::partial_ordering order =
      categoryOf(a.type) == Category::kNumber
          ? compareNumbers(numberOf(a.type, a.value), numberOf(b.type, b.value))
          : textOf(a).compare(textOf(b)) <=> 0;
  switch (op) {
    case CompareOp::kLess:
      return order < 0;
    case CompareOp::kLessEqual:
      return order <= 0;
    case CompareOp::kGreater:
      return order > 0;
    default:
      return order >= 0;
  }
}

// Decides a bare operand used as a condition. An array needs only one element, whatever its value,
// so [0] is present while a scalar 0 is not.
bool present(const Datum& d) {
  if (isArrayType(d.type)) return elementCount(d) > 0;
  switch (categoryOf(d.type)) {
    case Category::kNumber:
      return compareNumbers(numberOf(d.type, d.value), Number{}) != 0;
    case Category::kString:
      return !textOf(d).empty();
    case Category::kHandle:
      return !cu_handle_is_null(d.value.ptr_rsrc_handle);
    case Category::kNone:
      return true;
    default:
      // Binaries and structured data are judged by their pointer alone. A binary of length 0 is
      // therefore present, although scalarsEqual holds it equal to a null one.
      return d.value.ptr != nullptr;
  }
}

bool isOrdering(CompareOp op) {
  return op == CompareOp::kLess || op == CompareOp::kLessEqual || op == CompareOp::kGreater ||
         op == CompareOp::kGreaterEqual;
}

// The data types of a selection's operands for one check or evaluation; an
// empty optional is a type not known yet (a bound value during validation).
class TypeSource {
 public:
  virtual ~TypeSource() = default;
  // ColumnTypes answers from the column descriptions during validation and may not know a bound
  // value's type; Values answers from the actual values of a row and always knows.
  virtual std::optional<qz_data_type_t> typeOf(const Operand& operand) const = 0;
};

// Raises the error of a comparison whose operands do not compare.
void checkComparison(const std::string& text, CompareOp op, const Operand& left,
                     const Operand& right, const TypeSource& types, size_t offset) {
  // An unknown type skips only the checks that depend on it. Ordering an array column against a
  // bound value of unknown type still fails here, because the column alone is enough to refuse it.
  std::optional<qz_data_type_t> a = types.typeOf(left);
  std::optional<qz_data_type_t> b = types.typeOf(right);
  for (auto [type, operand] : {std::pair{a, &left}, std::pair{b, &right}}) {
    if (type && categoryOf(*type) == Category::kInvalid)
      failAt(text, operand->offset, describeOperand(*operand) + " has an unknown data type");
  }
  if (a && isOrdering(op) && isArrayType(*a))
    failAt(text, left.offset, "cannot order " + describeOperand(left) + ", which is an array");
  if (b && isOrdering(op) && isArrayType(*b))
    failAt(text, right.offset, "cannot order " + describeOperand(right) + ", which is an array");
  // Only the right side is restricted, since compare tries each element of an array on the left.
  if (b && op == CompareOp::kWildcard && isArrayType(*b))
    failAt(text, right.offset, "the pattern of ?= must be one string");
  for (auto [type, operand] : {std::pair{a, &left}, std::pair{b, &right}}) {
    if (!type) continue;
    Category category = categoryOf(*type);
    if (op == CompareOp::kWildcard && category != Category::kString)
      failAt(text, operand->offset,
             "?= matches strings, but " + describeOperand(*operand) + " is " + describeType(*type));
    if (isOrdering(op) && category != Category::kString && category != Category::kNumber)
      failAt(text, operand->offset,
             "cannot order " + describeOperand(*operand) + ", which is " + describeType(*type));
  }
  // Arrays pass when their element category fits, which is what permits containment tests such as
  // an array of strings against one string. The types within a category may differ as well.
  if (a && b && categoryOf(*a) != categoryOf(*b))
    failAt(text, offset,
           "type mismatch: " + describeOperand(left) + " is " + describeType(*a) + ", " +
               describeOperand(right) + " is " + describeType(*b));
}

// Visits every branch, unlike evaluate, which stops early. A type error is therefore raised
// regardless of which branches a particular row would have reached.
void checkNode(const std::string& text, const Node& node, const TypeSource& types) {
  switch (node.kind) {
    case Node::Kind::kOr:
    case Node::Kind::kAnd:
    case Node::Kind::kNot:
      for (const auto& child : node.children) checkNode(text, *child, types);
      return;
    case Node::Kind::kCompare:
      checkComparison(text, node.op, node.left, node.right, types, node.offset);
      return;
    // Each item is checked as if it were compared with the left operand by ==, and a mismatch is
    // reported at that item's own offset.
    case Node::Kind::kIn:
      for (const Operand& item : node.items)
        checkComparison(text, CompareOp::kEqual, node.left, item, types, item.offset);
      return;
    case Node::Kind::kTest: {
      // Any known type can be tested, arrays included, because present has an answer for each.
      std::optional<qz_data_type_t> type = types.typeOf(node.left);
      if (type && categoryOf(*type) == Category::kInvalid)
        failAt(text, node.left.offset, describeOperand(node.left) + " has an unknown data type");
      return;
    }
  }
}

// Finds the first operand of a kind and index, for the offset of a message.
const Operand* findOperand(const Node& node, Operand::Kind kind, size_t index) {
  auto same = [&](const Operand& o) { return o.kind == kind && o.index == index; };
  // The left operand counts only for nodes that really have one; logical nodes hold their content
  // in children. The right operand is likewise considered only for comparisons.
  if (same(node.left) && node.kind != Node::Kind::kOr && node.kind != Node::Kind::kAnd &&
      node.kind != Node::Kind::kNot)
    return &node.left;
  if (node.kind == Node::Kind::kCompare && same(node.right)) return &node.right;
  for (const Operand& item : node.items)
    if (same(item)) return &item;
  for (const auto& child : node.children)
    if (const Operand* found = findOperand(*child, kind, index)) return found;
  return nullptr;
}

[[noreturn]] void failOperand(const Program& program, Operand::Kind kind, size_t index,
                              const std::string& what) {
  // If the operand is not found in the tree, the message points to offset 0.
  const Operand* operand = findOperand(*program.root, kind, index);
  failAt(program.text, operand ? operand->offset : 0, what);
}

// The value of bound name i among bindings (a leading '$' in a binding's
// name is accepted); nullptr when it is not bound.
const RMBinding* findBinding(const Program& program, size_t i,
                             std::span<const RMBinding> bindings) {
  // The first binding with a matching name wins if several share it. One leading '$' is dropped,
  // so "$x" and "x" both bind the name x, and a null name is treated as empty.
  for (const RMBinding& binding : bindings) {
    std::string_view given = binding.name ? binding.name : "";
    if (!given.empty() && given.front() == '$') given.remove_prefix(1);
    if (given == program.boundNames[i]) return &binding;
  }
  return nullptr;
}

[[noreturn]] void failUnbound(const Program& program, size_t i) {
  failOperand(program, Operand::Kind::kBound, i, "$" + program.boundNames[i] + " is not bound");
}

// The values of a program's bound names, taken from bindings.
std::vector<SelectionValue> resolveBindings(const Program& program,
                                            std::span<const RMBinding> bindings) {
  // The result follows the order of boundNames, because a bound operand's index is used directly
  // as a position in it.
  std::vector<SelectionValue> bound(program.boundNames.size());
  for (size_t i = 0; i < program.boundNames.size(); ++i) {
    const RMBinding* binding = findBinding(program, i, bindings);
    if (!binding) failUnbound(program, i);
    bound[i].dataType = binding->dataType;
    bound[i].value = binding->value;
  }
  return bound;
}

// Values of one evaluation, by operand.
class Values : public TypeSource {
 public:
  // Keeps only views of the three arrays, so they must outlive this object.
  Values(std::span<const SelectionValue> current, std::span<const SelectionValue> previous,
         std::span<const SelectionValue> bound)
      : current_(current), previous_(previous), bound_(bound) {}

  std::optional<qz_data_type_t> typeOf(const Operand& operand) const override {
    if (operand.kind == Operand::Kind::kInteger || operand.kind == Operand::Kind::kString)
      return literalType(operand);
    return slot(operand).dataType;
  }

  Datum datum(const Operand& operand) const {
    Datum d;
    if (operand.kind == Operand::Kind::kString) {
      d.type = QZ_CHAR_PTR;
      // Points at the text held by the parsed program, so the datum must not outlive that program.
      d.literal = &operand.text;
    } else if (operand.kind == Operand::Kind::kInteger) {
      d.type = literalType(operand);
      // The magnitude is negated modulo 2^64: for -5 this stores 2^64 - 5, whose bits read as -5
      // through val_int64, the member that the type QZ_INT64 makes numberOf use.
      d.value.val_uint64 = operand.negative ? uint64_t{0} - operand.magnitude : operand.magnitude;
    } else {
      d.type = slot(operand).dataType;
      d.value = slot(operand).value;
    }
    return d;
  }

 private:
  // The index is not checked here. The public matches functions compare the number of values given
  // with the number of columns before they evaluate.
  const SelectionValue& slot(const Operand& operand) const {
    if (operand.kind == Operand::Kind::kColumn) return current_[operand.index];
    if (operand.kind == Operand::Kind::kPreviousColumn) return previous_[operand.index];
    return bound_[operand.index];
  }

  std::span<const SelectionValue> current_;
  std::span<const SelectionValue> previous_;
  std::span<const SelectionValue> bound_;
};

// Assumes the tree has passed checkNode with these types, since the comparison helpers do not
// verify categories again. Or and And stop at the first child that decides the result.
bool evaluate(const Node& node, const Values& values) {
  switch (node.kind) {
    case Node::Kind::kOr:
      for (const auto& child : node.children)
        if (evaluate(*child, values)) return true;
      return false;
    case Node::Kind::kAnd:
      for (const auto& child : node.children)
        if (!evaluate(*child, values)) return false;
      return true;
    case Node::Kind::kNot:
      return !evaluate(*node.children[0], values);
    case Node::Kind::kCompare:
      return compare(node.op, values.datum(node.left), values.datum(node.right));
    case Node::Kind::kIn: {
      // The left value is fetched once for all items. With valuesEqual, an array column matches
      // when it holds any of them: [1,2] is in a list of 2 and 7.
      const Datum left = values.datum(node.left);
      for (const Operand& item : node.items)
        if (valuesEqual(left, values.datum(item))) return true;
      return false;
    }
    case Node::Kind::kTest:
      return present(values.datum(node.left));
  }
  return false;
}

}  // namespace

Selection::Selection(std::string_view text) : program_(selection_detail::parseSelection(text)) {}
Selection::~Selection() = default;
Selection::Selection(Selection&&) noexcept = default;
Selection& Selection::operator=(Selection&&) noexcept = default;

const std::string& Selection::text() const {
  return program_->text;
}
const std::vector<std::string>& Selection::columns() const {
  return program_->columns;
}
const std::vector<std::string>& Selection::previousColumns() const {
  return program_->previousColumns;
}
const std::vector<std::string>& Selection::boundNames() const {
  return program_->boundNames;
}

void Selection::validate(std::span<const RMColumnInfo> columns, bool previousValuesGiven) const {
  // A null bindings pointer leaves the types of bound names unknown, so this overload neither
  // requires them to be bound nor checks what they are compared with beyond the other operand's
  // own rules.
  check(columns, nullptr, previousValuesGiven);
}

void Selection::validate(std::span<const RMColumnInfo> columns, std::span<const RMBinding> bindings,
                         bool previousValuesGiven) const {
  check(columns, &bindings, previousValuesGiven);
}

// Resolves bound names first, then columns, then previous columns, and only then checks the tree.
// That order decides which error is reported when a selection has several.
void Selection::check(std::span<const RMColumnInfo> columns,
                      const std::span<const RMBinding>* bindings, bool previousValuesGiven) const {
  const Program& program = *program_;
  // The first column with the name wins. failOperand does not return, so an unknown name leaves
  // the lambda by an exception and never yields a type.
  auto typeOfColumn = [&](const std::string& name, Operand::Kind kind, size_t index) {
    for (const RMColumnInfo& column : columns)
      if (column.name == name) return column.dataType;
    failOperand(program, kind, index, "unknown column " + name);
  };
  std::vector<std::optional<qz_data_type_t>> bound(program.boundNames.size());
  for (size_t i = 0; bindings && i < program.boundNames.size(); ++i) {
    const RMBinding* binding = findBinding(program, i, *bindings);
    if (!binding) failUnbound(program, i);
    bound[i] = binding->dataType;
  }
  std::vector<qz_data_type_t> current, previous;
  for (size_t i = 0; i < program.columns.size(); ++i)
    current.push_back(typeOfColumn(program.columns[i], Operand::Kind::kColumn, i));
  // Previous values are looked up in the same column list, so a column's old value is checked with
  // the type of its current one.
  for (size_t i = 0; i < program.previousColumns.size(); ++i) {
    if (!previousValuesGiven)
      failOperand(program, Operand::Kind::kPreviousColumn, i,
                  program.previousColumns[i] + "@P needs previous values, and none are given");
    previous.push_back(typeOfColumn(program.previousColumns[i], Operand::Kind::kPreviousColumn, i));
  }

  // Refers to the local vectors of check, so an instance is good only for the checkNode call
  // below. Operand indices are positions in those vectors, which were filled in the order of the
  // program's name lists.
  class ColumnTypes : public TypeSource {
   public:
    ColumnTypes(const std::vector<qz_data_type_t>& current,
                const std::vector<qz_data_type_t>& previous,
                const std::vector<std::optional<qz_data_type_t>>& bound)
        : current_(current), previous_(previous), bound_(bound) {}
    std::optional<qz_data_type_t> typeOf(const Operand& operand) const override {
      switch (operand.kind) {
        case Operand::Kind::kColumn:
          return current_[operand.index];
        case Operand::Kind::kPreviousColumn:
          return previous_[operand.index];
        case Operand::Kind::kBound:
          return bound_[operand.index];
        default:
          return literalType(operand);
      }
    }

   private:
    const std::vector<qz_data_type_t>& current_;
    const std::vector<qz_data_type_t>& previous_;
    const std::vector<std::optional<qz_data_type_t>>& bound_;
  };
  checkNode(program.text, *program.root, ColumnTypes(current, previous, bound));
}

bool Selection::matches(const SelectionRow& row, std::span<const RMBinding> bindings) const {
  const Program& program = *program_;
  // The counts are tested before anything reads a value, because Values indexes the spans
  // unchecked. Extra values are accepted and ignored.
  if (row.current.size() < program.columns.size())
    failAt(program.text, 0, "the row gives fewer values than the selection reads");
  if (!program.previousColumns.empty()) {
    if (!row.hasPrevious)
      failOperand(program, Operand::Kind::kPreviousColumn, 0,
                  program.previousColumns[0] + "@P needs previous values, and none are given");
    if (row.previous.size() < program.previousColumns.size())
      failAt(program.text, 0, "the row gives fewer previous values than the selection reads");
  }
  // All bound names are resolved up front, so a missing binding raises an error even when
  // evaluation would never have reached it.
  const std::vector<SelectionValue> bound = resolveBindings(program, bindings);
  Values values(row.current, row.previous, bound);
  // The types come with each row, so they are checked again on every call. CheckedSelection avoids
  // this cost when many rows share one set of types.
  checkNode(program.text, *program.root, values);
  return evaluate(*program.root, values);
}

bool Selection::matches(const SelectionLookup& current, std::span<const RMBinding> bindings,
                        const SelectionLookup* previous) const {
  const Program& program = *program_;
  auto gather = [&](const std::vector<std::string>& names, const SelectionLookup& lookup,
                    Operand::Kind kind) {
    // Values are gathered in the order of the program's names, so that position i is what an
    // operand with index i reads.
    std::vector<SelectionValue> gathered(names.size());
    for (size_t i = 0; i < names.size(); ++i)
      if (!lookup(names[i], gathered[i]))
        failOperand(program, kind, i, "unknown column " + names[i]);
    return gathered;
  };
  std::vector<SelectionValue> current_values =
      gather(program.columns, current, Operand::Kind::kColumn);
  std::vector<SelectionValue> previous_values;
  // Without a previous lookup the vector stays empty and the row is marked as having no previous
  // values. The other overload then raises the error if the selection reads any.
  if (previous)
    previous_values = gather(program.previousColumns, *previous, Operand::Kind::kPreviousColumn);
  SelectionRow row{current_values, previous_values, previous != nullptr};
  return matches(row, bindings);
}

CheckedSelection::CheckedSelection(std::string_view text, std::span<const RMColumnInfo> columns,
                                   std::span<const RMBinding> bindings)
    : CheckedSelection(Selection(text), columns, bindings) {}

CheckedSelection::CheckedSelection(Selection parsed, std::span<const RMColumnInfo> columns,
                                   std::span<const RMBinding> bindings)
    : selection_(std::move(parsed)) {
  // Must come first: the loop below adds a type only for names it finds, so an unknown name would
  // shift the types of the columns after it.
  selection_.validate(columns, bindings);
  const Program& program = *selection_.program_;
  bound_ = resolveBindings(program, bindings);
  std::vector<qz_data_type_t> types;
  for (const std::string& name : program.columns)
    for (const RMColumnInfo& column : columns)
      if (column.name == name) {
        // Stopping at the first match keeps one type per name, so types[i] belongs to
        // columns()[i], and it picks the same column that validation did if a name occurs twice.
        types.push_back(column.dataType);
        break;
      }
  // Runs last because it needs both the column types and the bound values.
  candidates_ = selection_detail::planCandidates(program, types, bound_);
}

CheckedSelection::~CheckedSelection() = default;

bool CheckedSelection::matches(std::span<const SelectionValue> current) const {
  const Program& program = *selection_.program_;
  // Only the count is checked for each row; the data types were settled in the constructor and are
  // not compared again.
  if (current.size() < program.columns.size())
    failAt(program.text, 0, "the row gives fewer values than the selection reads");
  return evaluate(*program.root, Values(current, {}, bound_));
}

void validateSelection(std::string_view text, std::span<const RMColumnInfo> columns) {
  // No bindings are given, so bound names are accepted without a type, and the parsed selection is
  // dropped once it has been checked.
  Selection(text).validate(columns);
}

}  // namespace quelt_rmf
