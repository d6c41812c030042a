/*
 * Tests the linked string lists: splitting text into a list, exact lookup, appending, and adding a
 * text that is not yet there. The head pointer stays the handle to the whole chain, so a List on
 * the head frees the nodes appended behind it as well.
 */
#include "common/strutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct ListFree {
  void operator()(strent* list) const { freestrlst(list); }
};
using List = std::unique_ptr<strent, ListFree>;

std::vector<std::string> strings(const strent* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.emplace_back(list->str);
  return out;
}

TEST(StrutilTest, ParsestrSplitsIntoPieces) {
  struct Case {
    const char* text;
    char separator;
    std::vector<std::string> pieces;  // empty: no list at all
  };
  // A separator ends a piece, and what follows the last one counts only when it is not empty: "a,"
  // gives one piece, ",a" gives an empty one and a, and ",," gives two empty ones.
  const Case cases[] = {
      {"a,b", ',', {"a", "b"}},
      {",a", ',', {"", "a"}},
      {"a,,b", ',', {"a", "", "b"}},
      {"a,", ',', {"a"}},
      {",", ',', {""}},
      {",,", ',', {"", ""}},
      {"node1.example.com", ',', {"node1.example.com"}},
      {"x y  z", ' ', {"x", "y", "", "z"}},
      {"abc", '\0', {"abc"}},
      {"", ',', {}},
      {nullptr, ',', {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    List list(parsestr(c.text, c.separator));
    EXPECT_EQ(list == nullptr, c.pieces.empty());
    EXPECT_EQ(strings(list.get()), c.pieces);
  }
}

TEST(StrutilTest, CheckstrinlistIsExact) {
  // The final comma adds no empty piece, which is why the lookup of an empty text below finds
  // nothing.
  List list(parsestr("node1,Node2,", ','));
  struct Case {
    const char* text;
    int found;
  };
  const Case cases[] = {
      {"node1", 1}, {"Node2", 1},  {"NODE1", 0}, {"node2", 0},
      {"node", 0},  {"node12", 0}, {"", 0},      {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(checkstrinlist(c.text, list.get()), c.found);
  }
  EXPECT_EQ(checkstrinlist("node1", nullptr), 0);
}

TEST(StrutilTest, CreateAndAppendKeepTheHead) {
  EXPECT_EQ(createstrent(nullptr), nullptr);

  List head(createstrent("a"));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->next, nullptr);
  addstrtolst(head.get(), parsestr("b,c", ','));  // a whole chain goes behind
  addstrtolst(head.get(), createstrent("d"));
  EXPECT_EQ(strings(head.get()), (std::vector<std::string>{"a", "b", "c", "d"}));

  List orphan(createstrent("e"));
  addstrtolst(nullptr, orphan.get());  // nothing to append to: stays ours
  EXPECT_EQ(orphan->next, nullptr);
}

TEST(StrutilTest, AddstrifuniqtolistAddsOnlyNewTexts) {
  List list(createstrent("first"));
  EXPECT_EQ(addstrifuniqtolist("first", list.get()), 0);
  EXPECT_EQ(addstrifuniqtolist("second", list.get()), 1);
  // The comparison is case sensitive, so First is new beside first.
  EXPECT_EQ(addstrifuniqtolist("First", list.get()), 1);
  EXPECT_EQ(addstrifuniqtolist("second", list.get()), 0);
  EXPECT_EQ(strings(list.get()), (std::vector<std::string>{"first", "second", "First"}));

  // Null arguments give -1, distinct from 0 for a text already there, and the list keeps its three
  // entries.
  EXPECT_EQ(addstrifuniqtolist("x", nullptr), -1);
  EXPECT_EQ(addstrifuniqtolist(nullptr, list.get()), -1);
  EXPECT_EQ(strings(list.get()).size(), 3u);
}

}  // namespace
