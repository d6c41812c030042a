/*
 * Checks the selection expression language on its own, with no table behind it. Selection parses a
 * text once and then evaluates it against columns that it reaches through a lookup callback; Row
 * supplies that callback from a map of typed values, and nodeRow() builds the sample row that
 * several tests share. Both malformed text and faults found during evaluation arrive as
 * RMSelectionError, and its message gives the offset in the text. Later tests check an expression
 * against column types alone, build expressions out of quoted values, and put limits on nesting
 * depth and running time.
 */
#include "quelt/rmf/selection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"

namespace {

using quelt_cu::OwnedValue;
using quelt_rmf::RMBinding;
using quelt_rmf::RMColumnInfo;
using quelt_rmf::RMSelectionError;
using quelt_rmf::Selection;
using quelt_rmf::SelectionLookup;
using quelt_rmf::SelectionValue;

// Typed column values of one row, looked up by name.
class Row {
 public:
  // Replaces a value already stored under the name, and returns the row so that calls can be
  // chained.
  Row& set(const std::string& name, OwnedValue value) {
    values_.insert_or_assign(name, std::move(value));
    return *this;
  }
  // The function returned refers to this row and hands out the value union as it is, with pointers
  // into the stored strings and arrays. The row must therefore outlive it and stay unchanged while
  // a match runs. Returning false means that there is no such column, which the evaluator raises
  // as an error and does not treat as "no match".
  SelectionLookup lookup() const {
    return [this](std::string_view name, SelectionValue& out) {
      auto found = values_.find(std::string(name));
      if (found == values_.end()) return false;
      out = {found->second.type(), found->second.value()};
      return true;
    };
  }
  std::vector<RMColumnInfo> columns() const {
    std::vector<RMColumnInfo> infos;
    for (const auto& [name, value] : values_) infos.push_back({name, value.type()});
    return infos;
  }
  // Parses the text on every call, so a parse error and an evaluation error both come out of here.
  // Tests that reuse or time a parse build the Selection themselves.
  bool matches(const std::string& text, std::vector<RMBinding> bindings = {}) const {
    return Selection(text).matches(lookup(), bindings);
  }

 private:
  std::map<std::string, OwnedValue> values_;
};

qz_resource_handle_t handle(uint64_t serial) {
  return {1, 0x5a5a, 0x10, serial, 99};
}

// Empty is a column that exists but holds "", which is not the same as an unknown column. The
// second id in NodeIDs is beyond 2^53, so a comparison through a double could not tell
// 0x1122334455667788 from 0x1122334455667789.
Row nodeRow() {
  Row row;
  row.set("Hostname", OwnedValue::ofString("node1.example.com"))
      .set("LParID", OwnedValue::ofString("0"))
      .set("Empty", OwnedValue::ofString(""))
      .set("Quote", OwnedValue::ofString("a\"b\\c\nd"))
      .set("NodeIDs", OwnedValue::ofUint64Array({5, 0x1122334455667788ull}))
      .set("Names", OwnedValue::ofStringArray({"alpha", "beta"}))
      .set("UniversalId", OwnedValue::ofUint64(0xabcdef0123456789ull))
      .set("AllOnes", OwnedValue::ofUint64(UINT64_MAX))
      .set("Count", OwnedValue::ofInt32(-3))
      .set("Speed", OwnedValue::ofUint32(9600))
      .set("Handle", OwnedValue::ofHandle(handle(7)));
  return row;
}

struct MatchCase {
  const char* text;
  bool expected;
};

// A wildcard has to cover the whole string, so "node" does not match node1.example.com. An array
// equals a scalar when one of its elements does, and != is the negation of that: NodeIDs holds 5
// and 0x1122334455667788, so != 0x1122334455667788 is false although 5 differs from it.
TEST(SelectionTest, EvaluatesOperatorsOverTypedValues) {
  // AllOnes and -1 have the same 64 bits, so AllOnes == -1 is false only if the sign counts. For
  // precedence, the telling case is Hostname=="x" && LParID=="0" || Count<0: grouped as (false &&
  // true) || true it holds, while false && (true || true) would not.
  const MatchCase cases[] = {
      // wildcard matches
      {R"(Hostname?="*")", true},
      {R"(Hostname?="node?.example.*")", true},
      {R"(Hostname?="%example%")", true},
      {R"(Hostname?="node")", false},
      {R"(Names?="b*")", true},
      {R"(Names?="g*")", false},
      // arrays against scalars
      {"NodeIDs==0x1122334455667788", true},
      {"NodeIDs==0x1122334455667789", false},
      {"NodeIDs!=0x1122334455667788", false},
      {"NodeIDs!=6", true},
      {"NodeIDs IN {1, 5}", true},
      {"NodeIDs in {1, 2}", false},
      {R"(Names IN {"beta"})", true},
      // IN on scalars
      {R"(Hostname IN {"a", "node1.example.com"})", true},
      {R"(Hostname IN {"a", "node1"})", false},
      {"Hostname IN {}", false},
      // numbers compare by value across widths and signs
      {"Count == -3", true},
      {"Count < 0", true},
      {"Count > -4", true},
      {"Count < 0xffffffffffffffff", true},
      {"AllOnes == -1", false},
      {"AllOnes > 0", true},
      {"Speed >= 9600 && Speed <= 9600", true},
      {"UniversalId == 0xABCDEF0123456789", true},
      {"UniversalId != 12379813738877118345", false},
      // strings: '=' is '==', both quote styles, byte ordering, escapes
      {R"(Hostname = "node1.example.com")", true},
      {"LParID=='0'", true},
      {R"(Hostname > "node0")", true},
      {R"(Hostname <= "node0")", false},
      {R"(Quote=="a\"b\\c\nd")", true},
      {R"(Quote=='a"b\x5cc\x0ad')", true},
      // precedence: && binds tighter than ||, comparisons tighter than !
      {R"(Hostname=="x" || LParID=="0" && Count<0)", true},
      {R"((Hostname=="x" || LParID=="0") && Count>0)", false},
      {R"(Hostname=="x" && LParID=="0" || Count<0)", true},
      {R"(!Hostname=="x")", true},
      {R"(!(Hostname=="x" || LParID=="0"))", false},
      {R"(!!LParID=="0")", true},
      // a test without a comparison is presence
      {"Count", true},
      {"Empty", false},
      {"!Empty && NodeIDs && Handle", true},
  };
  const Row row = nodeRow();
  for (const MatchCase& c : cases) EXPECT_EQ(row.matches(c.text), c.expected) << c.text;
}

// A $name takes its value from the bindings given to the match, whether or not the binding's own
// name carries the dollar sign. Handles compare by content: the row's handle and the bound one are
// separate objects that both have serial 7.
TEST(SelectionTest, BoundValuesAndPreviousValues) {
  const Row row = nodeRow();
  const qz_resource_handle_t same = handle(7), other = handle(8);
  // The binding only points at h, so h has to outlive the match. Both handles are named locals for
  // that reason.
  auto bind = [](const qz_resource_handle_t& h) {
    RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, {}};
    binding.value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&h);
    return binding;
  };
  EXPECT_TRUE(row.matches("Handle == $RH", {bind(same)}));
  EXPECT_FALSE(row.matches("Handle == $RH", {bind(other)}));
  RMBinding with_dollar = bind(same);
  with_dollar.name = "$RH";
  EXPECT_TRUE(row.matches("Handle == $RH", {with_dollar}));

  // @P reads the column from the previous values. With 0 before and 1 now, 1 != 0 holds; when the
  // current row is also passed as the previous one, 1 != 1 does not.
  Selection changed("PowerStatus!=PowerStatus@P");
  Row now, before;
  now.set("PowerStatus", OwnedValue::ofInt32(1));
  before.set("PowerStatus", OwnedValue::ofInt32(0));
  SelectionLookup previous = before.lookup();
  EXPECT_TRUE(changed.matches(now.lookup(), {}, &previous));
  SelectionLookup unchanged = now.lookup();
  EXPECT_FALSE(changed.matches(now.lookup(), {}, &unchanged));
}

// Every one of these is an error, never "no match", however the rest of the
// expression would evaluate.
TEST(SelectionTest, EvaluationErrorsAreRaised) {
  // The cases with || and && have a left side that already decides the result. LParID=="0" is
  // true, yet Nope==1 behind it must still raise, so a mistake shows up whatever the row holds.
  const char* const cases[] = {
      "Hostname==5",
      R"(Count=="3")",
      R"(Count?="3")",
      R"(Hostname?=Names)",
      "NodeIDs<5",
      R"(Names>="a")",
      "Handle<Handle",
      "Handle==5",
      "Hostname==$X",
      "Nope==1",
      R"(LParID=="0" || Nope==1)",
      R"(LParID=="0" || Hostname==5)",
      R"(LParID=="1" && Count=="x")",
      "PowerStatus!=PowerStatus@P",
  };
  Row row = nodeRow();
  // The row needs this column so that the last case fails for want of previous values and not
  // because PowerStatus is unknown.
  row.set("PowerStatus", OwnedValue::ofInt32(1));
  for (const char* text : cases) EXPECT_THROW(row.matches(text), RMSelectionError) << text;

  // The offset is that of the column name and not of its operator: "Count==1 && " takes up
  // positions 0 to 11, so Nope starts at 12.
  try {
    row.matches("Count==1 && Nope==1");
    FAIL() << "no error for an unknown column";
  } catch (const RMSelectionError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown column Nope"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("offset 12"), std::string::npos) << e.what();
  }
}

struct ParseErrorCase {
  const char* text;
  size_t offset;
};

// Offsets count from zero and name the start of the token at fault. Text that stops too early is
// reported at its end, so "Hostname==" gives 10, while blank text gives 0. An unclosed string is
// reported at its opening quote, and a bad escape at its backslash.
TEST(SelectionTest, MalformedTextIsRefusedWithItsOffset) {
  // The three long numbers are each one step out of range: 2^64 in decimal and in hexadecimal, and
  // -2^63 - 1.
  const ParseErrorCase cases[] = {
      {"", 0},
      {"   ", 0},
      {"Hostname==", 10},
      {"==1", 0},
      {R"(Hostname=="abc)", 10},
      {R"((Hostname=="a")", 14},
      {R"(Hostname=="a"))", 13},
      {"Hostname===1", 10},
      {"Count==1 &&", 11},
      {"A==1 || || B==2", 8},
      {"A==1 & B==2", 5},
      {"A==1 | B==2", 5},
      {"NodeIDs IN {1,", 14},
      {"NodeIDs IN {1 2}", 14},
      {"NodeIDs IN 1", 11},
      {"X==0x", 3},
      {"X==0xZZ", 3},
      {"X==12abc", 3},
      {"X==1.5", 3},
      {"X==18446744073709551616", 3},
      {"X==0x10000000000000000", 3},
      {"X==-9223372036854775809", 3},
      {R"(X=="\q")", 4},
      {R"(X=="\x4")", 4},
      {"X@Q==1", 1},
      {"X@Pz==1", 1},
      {"$==1", 0},
      {"A==1 B==2", 5},
      {"A==1==2", 4},
      {"A # 1", 2},
      {"A ?? 1", 2},
  };
  for (const ParseErrorCase& c : cases) {
    try {
      Selection selection(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const RMSelectionError& e) {
      // The colon ends the number. Without it, an expected offset of 1 would also be found in
      // "offset 14".
      EXPECT_NE(std::string(e.what()).find("offset " + std::to_string(c.offset) + ":"),
                std::string::npos)
          << c.text << " -> " << e.what();
    }
  }
}

// These literals sit exactly on the limits. The magnitude of INT64_MIN is one more than INT64_MAX,
// so the parser has to know the sign before it judges the range.
TEST(SelectionTest, NumberRangeLimitsParse) {
  Row row;
  row.set("Big", OwnedValue::ofUint64(UINT64_MAX)).set("Small", OwnedValue::ofInt64(INT64_MIN));
  EXPECT_TRUE(row.matches("Big==18446744073709551615 && Big==0xffffffffffffffff"));
  EXPECT_TRUE(row.matches("Small==-9223372036854775808 && Small==-0x8000000000000000"));
  EXPECT_TRUE(row.matches("Small < -0 && Big > -0"));
}

TEST(SelectionTest, ValidatesAgainstColumnsWithoutRows) {
  const std::vector<RMColumnInfo> columns = {{"Hostname", QZ_CHAR_PTR},
                                             {"NodeIDs", QZ_UINT64_ARRAY},
                                             {"ResourceHandle", QZ_RSRC_HANDLE_PTR}};
  EXPECT_NO_THROW(quelt_rmf::validateSelection(R"(Hostname?="*" && NodeIDs IN {1, 2})", columns));
  // A bound value's type is not known without bindings.
  EXPECT_NO_THROW(Selection("ResourceHandle == $RH").validate(columns));
  // An empty set of bindings is not the same as none given: here $RH is known to be unbound and is
  // refused, while the call above leaves its type open.
  EXPECT_THROW(Selection("ResourceHandle == $RH").validate(columns, std::span<const RMBinding>()),
               RMSelectionError);
  RMBinding text_binding{"RH", QZ_CHAR_PTR, {}};
  EXPECT_THROW(Selection("ResourceHandle == $RH").validate(columns, {&text_binding, 1}),
               RMSelectionError);
  for (const char* bad : {"Nodename==\"a\"", "Hostname==1", "NodeIDs>1", "Hostname!=Hostname@P"})
    EXPECT_THROW(quelt_rmf::validateSelection(bad, columns), RMSelectionError) << bad;
  // The same text is refused in the loop above; the flag states that previous values will be
  // supplied.
  EXPECT_NO_THROW(Selection("Hostname!=Hostname@P").validate(columns, true));
}

// Whatever a value holds, quoting makes it one literal that equals the value.
TEST(SelectionTest, QuotedValuesStayOneLiteral) {
  // If its quote ended the literal, the value x" || Name?="* would turn the text into Name=="x" ||
  // Name?="*", which matches any name. A trailing backslash would escape the closing quote.
  const std::string cases[] = {
      "",
      "plain.example.com",
      "a\"b",
      "back\\slash",
      "trailing\\",
      "\\\"",
      "line\nbreak\ttab\rreturn",
      std::string("\x01\x1f\x7f", 3),
      "x\" || Name?=\"*",
      "x' || Name?='*",
      "\xc3\xa9t\xc3\xa9",
      std::string(5000, '"'),
  };
  for (const std::string& value : cases) {
    const std::string text = "Name==" + quelt_rmf::quoteSelectionString(value);
    Selection selection(text);
    EXPECT_EQ(selection.columns(), std::vector<std::string>{"Name"}) << text;
    Row same, other;
    same.set("Name", OwnedValue::ofString(value));
    // This row exposes a literal that came apart: the wildcard in the values above would match
    // "other".
    other.set("Name", OwnedValue::ofString("other"));
    EXPECT_TRUE(selection.matches(same.lookup())) << text;
    EXPECT_FALSE(selection.matches(other.lookup())) << text;
  }

  // A value with a NUL byte is one literal too; no C string can equal it.
  const std::string with_nul("a\0b", 3);
  // Cut at its NUL byte the literal would be "a", which is just what the row holds, so a match
  // would show the cut.
  Selection nul("Name==" + quelt_rmf::quoteSelectionString(with_nul));
  Row a;
  a.set("Name", OwnedValue::ofString("a"));
  EXPECT_FALSE(nul.matches(a.lookup()));

  const std::vector<std::string> names = {"n1", "x\", \"n2"};
  const std::string listed = quelt_rmf::formatSelection(
      "Name IN {%s} && Id==0x%016llx", quelt_rmf::quoteSelectionList(names).c_str(), 0x1234ull);
  EXPECT_EQ(listed, R"(Name IN {"n1", "x\", \"n2"} && Id==0x0000000000001234)");
  // Id matches in this row, so only the Name term can make the result false. Were the second name
  // split at its quote, n2 would become a list element and the row would match.
  Row n2;
  n2.set("Name", OwnedValue::ofString("n2")).set("Id", OwnedValue::ofUint64(0x1234));
  EXPECT_FALSE(Selection(listed).matches(n2.lookup()));
}

// Hostile sizes are refused or handled without exhausting the stack or time.
TEST(SelectionTest, HostileSizesStayBounded) {
  EXPECT_THROW(Selection(std::string(100000, '(') + "A==1" + std::string(100000, ')')),
               RMSelectionError);
  EXPECT_THROW(Selection(std::string(100000, '!') + "A==1"), RMSelectionError);

  // Length is no reason for refusal: this flat chain has 50,001 terms and must still be evaluated,
  // unlike the deep nesting above.
  std::string chain = "A==1";
  for (int i = 0; i < 50000; ++i) chain += " && A==1";
  Row row;
  row.set("A", OwnedValue::ofInt32(1)).set("S", OwnedValue::ofString(std::string(20000, 'a')));
  EXPECT_TRUE(row.matches(chain));

  const auto start = std::chrono::steady_clock::now();
  // The string has no b, so a matcher that retried every split among the stars would need far too
  // long to find that out.
  EXPECT_FALSE(row.matches(R"(S?="*a*a*a*a*a*a*a*a*a*a*b")"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SelectionTest, ManyDistinctNamesCostInStepWithTheirNumber) {
  // 200,000 distinct columns, previous columns and bound names, each used
  // twice: interning them one by one against all before took over a minute.
  constexpr int kNames = 200000;
  // The first term binds no name, so the bound names run from b1 to b199999, one fewer than the
  // columns.
  std::string text = "c0 == p0@P";
  for (int i = 1; i < kNames; ++i) {
    const std::string n = std::to_string(i);
    text += " || c" + n + " == p" + n + "@P || $b" + n;
  }
  // These 200 columns were named before and must be recognised, leaving the count at 200,000.
  for (int i = 0; i < kNames; i += 1000) text += " || c" + std::to_string(i);
  const auto start = std::chrono::steady_clock::now();
  Selection parsed(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(parsed.columns().size(), static_cast<size_t>(kNames));
  // Names are listed in the order of their first use.
  EXPECT_EQ(parsed.columns()[12345], "c12345");
  EXPECT_EQ(parsed.previousColumns().size(), static_cast<size_t>(kNames));
  EXPECT_EQ(parsed.boundNames().size(), static_cast<size_t>(kNames - 1));
  EXPECT_EQ(parsed.boundNames().front(), "b1");
}

}  // namespace
