// A class description as the definition on the link gives it, printed by
// qzrsrc describe; the nearest-name hints; lists printed as they are typed.
#include "class_description.h"

#include <gtest/gtest.h>

#include "name_hints.h"
#include "value_text.h"
#include "value_typed_text.h"

namespace {

using quelt_link::Array;
using quelt_link::Value;

TEST(ClassDescriptionTest, PropertiesAndDefaultsSayWhatADefineMustCarry) {
  Value d(quelt_link::Map{});
  // Each entry gives name, type, flags and default. The text expected below shows what the flags
  // lead to: 0x07 prints as required, 0x0b as optional, and 0x32 as not allowed and read-only.
  d["pr"] = Array{
      Array{"Hostname", uint32_t{QZ_CHAR_PTR}, 0x07u, Value()},
      Array{"Frequency", uint32_t{QZ_UINT32}, 0x0bu,
            quelt_link::fromOwned(quelt_cu::OwnedValue::ofUint32(12))},
      Array{"Tags", uint32_t{QZ_CHAR_PTR_ARRAY}, 0x0bu,
            quelt_link::fromOwned(quelt_cu::OwnedValue::ofStringArray({"a", "b,c"}))},
      Array{"ResourceHandle", uint32_t{QZ_RSRC_HANDLE_PTR}, 0x32u, Value()},
  };
  // Dynamic attributes carry only a name and a type here. The class attributes and class actions
  // are not set at all, and must print as none.
  d["dr"] = Array{Array{"Status", uint32_t{QZ_UINT32}}};
  d["actions"] = Array{"Poke"};
  qzrsrc::ClassDescription described = qzrsrc::descriptionFrom("Test.Node", d);
  // Compared whole, so column widths count as well. The second tag, b,c, prints as b\,c so that
  // its comma is not taken for a separator.
  EXPECT_EQ(qzrsrc::describeText(described),
            "Class Test.Node\n"
            "Persistent resource attributes:\n"
            "  NAME            TYPE    AT DEFINE             DEFAULT\n"
            "  Hostname        str     required\n"
            "  Frequency       u32     optional              12\n"
            "  Tags            str[]   optional              a,b\\,c\n"
            "  ResourceHandle  handle  not allowed, read-only\n"
            "Dynamic resource attributes:\n"
            "  NAME    TYPE\n"
            "  Status  u32\n"
            "Persistent class attributes: none\n"
            "Dynamic class attributes: none\n"
            "Resource actions: Poke\n"
            "Class actions: none\n");
  // The JSON form keeps types: the default of Frequency is the number 12, not text.
  nlohmann::json json = qzrsrc::describeJson(described);
  EXPECT_EQ(json["persistent_resource"][0]["define"], "required");
  EXPECT_EQ(json["persistent_resource"][1]["default"], 12);
  EXPECT_EQ(json["persistent_resource"][3]["read_only"], true);
  // Attribute names are matched with their case, so hostname is a mistake; the hint gives the
  // right spelling.
  EXPECT_EQ(qzrsrc::attributeProblem(described, "hostname", qzrsrc::AttributeUse::kDefine),
            "hostname is not an attribute of Test.Node; did you mean Hostname?");
  // Empty text means that there is no problem.
  EXPECT_EQ(qzrsrc::attributeProblem(described, "Hostname", qzrsrc::AttributeUse::kDefine), "");
}

TEST(ClassDescriptionTest, NearestNamesAreCloseOnesOnly) {
  const std::vector<std::string> known = {"Hostname", "HWModel", "Mode", "MemberList"};
  // The near misses tried are a change of case, two letters swapped, and a name cut short (Host,
  // Member).
  EXPECT_EQ(qzrsrc::nearestName("HostName", known), "Hostname");
  EXPECT_EQ(qzrsrc::nearestName("Hsotname", known), "Hostname");
  EXPECT_EQ(qzrsrc::nearestName("Host", known), "Hostname");
  EXPECT_EQ(qzrsrc::nearestName("Member", known), "MemberList");
  // A name close to none of them gives empty text, so no misleading hint is shown.
  EXPECT_EQ(qzrsrc::nearestName("Colour", known), "");
  // The hint brings its own semicolon and space, ready to follow an error sentence.
  EXPECT_EQ(qzrsrc::didYouMean("Mdoe", known), "; did you mean Mode?");
}

TEST(ClassDescriptionTest, ListsPrintAsTheyAreTypedBack) {
  // Without the C++ escapes the second text is a\,b,c\\d, a list of two elements: a,b and c\d. The
  // empty text must come back empty too.
  for (const char* typed : {"node1,node2", "a\\,b,c\\\\d", ""}) {
    SCOPED_TRACE(typed);
    quelt_cu::OwnedValue value = qzrsrc::parseValue(QZ_CHAR_PTR_ARRAY, typed);
    std::string printed = qzrsrc::formatAsTyped(value.type(), value.value());
    EXPECT_EQ(printed, typed);
  }
  quelt_cu::OwnedValue numbers = qzrsrc::parseValue(QZ_UINT64_ARRAY, "1,0x10");
  // Numbers come back by value and not by spelling: 0x10 is accepted and printed as 16.
  EXPECT_EQ(qzrsrc::formatAsTyped(numbers.type(), numbers.value()), "1,16");
  // Turns a list in braces and quotes into the form that parseValue takes.
  EXPECT_EQ(qzrsrc::listWithoutBraces("{\"node1\", \"node2\"}"), "node1,node2");
  // An opening brace is refused instead of becoming part of the first element.
  EXPECT_THROW(qzrsrc::parseValue(QZ_CHAR_PTR_ARRAY, "{node1"), qzrsrc::ValueSyntaxError);
}

}  // namespace
