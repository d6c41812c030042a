// What qzrsrc says when a command goes wrong, one case per mistake, run as a
// process against a real qznoxeld and the test's resource manager (class
// Test.Widget: persistent Name, Size, Tags; dynamic OpState; class attribute
// Version; actions Poke and Echo).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quelt/mc/noxel_node.h"
#include "support/program_run.h"

namespace {

using nlohmann::json;

// Where a case looks for its texts. With kJsonErr the error stream must hold one JSON object and
// nothing else.
enum class Stream { kOut, kErr, kJsonErr };

struct Case {
  // Passed to the program as they stand, with no shell between, so the quotes inside a selection
  // are part of the argument.
  std::vector<std::string> args;
  // In the table below, 2 goes with a command line that the client itself can tell is wrong, 1
  // with an unknown class or host or a refused selection, and 0 with a run that may still print a
  // remark on the error stream.
  int exit;
  Stream stream;
  // Found in that stream in this order (in the error's text for kJsonErr).
  std::vector<std::string> texts;
};

class QzrsrcErrorsTest : public ::testing::Test {
 protected:
  // Each test gets its own manager, started on the node before the first command so that the class
  // is there to be asked about.
  void SetUp() override { manager_ = node_.startManager(kelmo_test::widgetAnswers); }
  // The state root in the environment leads the program to this test's node. The run number keeps
  // the files of one command apart from those of the next.
  kelmo_test::ProgramOutcome run(const std::vector<std::string>& args) {
    return kelmo_test::runProgram(QZRSRC_PATH, args, {{"QUELT_ROOT", node_.root().path()}},
                                  node_.root().path() + "/qzrsrc." + std::to_string(++runs_));
  }
  // Declared before the manager, so that at the end the manager is destroyed first, while its node
  // still exists.
  kelmo_test::NoxelNode node_;
  std::unique_ptr<kelmo_test::FakeManager> manager_;
  int runs_ = 0;
};

TEST_F(QzrsrcErrorsTest, EachMistakeIsNamedWithWhatToTypeInstead) {
  // The cases run in order against one node and one manager. The show of w1 comes after undefine
  // --all, so the manager's answers must still include w1 by then. In the selection case the caret
  // stands under offset 9: two spaces of indent and nine characters give the eleven spaces before
  // it.
  const std::vector<Case> cases = {
      {{"define", "Test.Widget", "Nmae=w"},
       2,
       Stream::kErr,
       {"qzrsrc: Nmae is not an attribute of Test.Widget; did you mean Name?\n"}},
      {{"define", "Test.Widget", "Colour=red"},
       2,
       Stream::kErr,
       {"Colour is not an attribute of Test.Widget (qzrsrc describe Test.Widget lists them)"}},
      {{"show", "Test.Widgit"},
       1,
       Stream::kErr,
       {"Test.Widgit is not a class of this node; did you mean Test.Widget?\n"}},
      {{"set", "Test.Widget", "Size=3"},
       2,
       Stream::kErr,
       {"Size is a resource attribute of Test.Widget: add -s '' to set it on every resource"}},
      {{"set", "Test.Widget", "-s", "", "Version=3"},
       2,
       Stream::kErr,
       {"Version is a class attribute of Test.Widget: leave out -s"}},
      {{"define", "Test.Widget", "OpState=1"},
       2,
       Stream::kErr,
       {"OpState is a dynamic attribute of Test.Widget"}},
      {{"shwo", "Test.Widget"},
       2,
       Stream::kErr,
       {"qzrsrc: shwo is an unknown subcommand; did you mean show?"}},
      {{"frobnicate"}, 2, Stream::kErr, {"qzrsrc: frobnicate is an unknown subcommand ("}},
      // Shown by the client where it goes wrong, then the class's answer.
      {{"list", "Test.Widget", "-s", "broken &&"},
       1,
       Stream::kErr,
       {"qzrsrc: the selection does not parse at offset 9: ",
        "\n  broken &&\n           ^\nbad selection\n"}},
      {{"define", "Test.Widget", "Name=w", "Tags={a,b}"},
       2,
       Stream::kErr,
       {"Tags: \"{a,b}\" is a list in braces; type its elements without them, separated by "
        "commas: a,b"}},
      {{"define", "Test.Widget", "Name=w", "Tags={\"a\", \"b\"}"}, 2, Stream::kErr, {": a,b\n"}},
      {{"set", "Test.Widget", "-s", "Name==\"nobody\"", "Size=1"},
       0,
       Stream::kErr,
       {"qzrsrc: no resource of Test.Widget matches Name==\"nobody\"\n"}},
      {{"undefine", "Test.Widget", "-s", "Name==\"nobody\""},
       0,
       Stream::kErr,
       {"qzrsrc: no resource of Test.Widget matches Name==\"nobody\"\n"}},
      {{"undefine", "Test.Widget", "-s", ""},
       2,
       Stream::kErr,
       {"undefine -s '' would undefine every resource of Test.Widget; add --all to do that"}},
      {{"undefine", "Test.Widget", "--all"}, 0, Stream::kOut, {"Undefined "}},
      {{"show", "Test.Widget", "-s", "Name==\"w1\"", "Tags"},
       0,
       Stream::kOut,
       {"    Tags = a,b\n"}},
      // A name the class does not know, said before the class's own answer.
      {{"show", "Test.Widget", "-s", "Name==\"w1\"", "Nmae"},
       0,
       Stream::kErr,
       {"qzrsrc: Nmae is not an attribute of Test.Widget; did you mean Name?\n"}},
      {{"show", "Test.Widget", "--class", "Versoin"},
       0,
       Stream::kErr,
       {"qzrsrc: Versoin is not a class attribute of Test.Widget; did you mean Version?\n"}},
      // Global options after the subcommand; errors under --json as one object.
      {{"list-classes", "--host", "nohost"}, 1, Stream::kErr, {"nohost"}},
      {{"list-classes", "--json"}, 0, Stream::kOut, {"\"class\": \"Test.Widget\""}},
      {{"show", "Test.Nobody", "--json"}, 1, Stream::kJsonErr, {"Test.Nobody is not a class"}},
      {{"--json", "define", "Test.Widget", "Nmae=w"}, 2, Stream::kJsonErr, {"did you mean Name?"}},
      {{"--json", "frobnicate"}, 2, Stream::kJsonErr, {"frobnicate is an unknown subcommand"}},
      {{"--json", "list"}, 2, Stream::kJsonErr, {"CLASS"}},
      {{"--json", "list", "Test.Widget", "-s", "broken &&"},
       1,
       Stream::kJsonErr,
       {"bad selection"}},
      {{"--version"}, 0, Stream::kOut, {"qzrsrc 0.1 (link protocol "}},
  };
  for (const Case& c : cases) {
    // Joins the arguments into one line, used only to name the failing case in the test output.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    kelmo_test::ProgramOutcome r = run(c.args);
    // The error stream is printed on a mismatch, since that is where the program explains itself.
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.stream == Stream::kJsonErr) {
      // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
      // object check below instead of throwing. Extra text before or after the object fails in the
      // same way.
      json error = json::parse(r.err, nullptr, false);  // one object, nothing beside it
      ASSERT_TRUE(error.is_object()) << r.err;
      // Only the first text of a JSON case is looked up, so such a case must have one and gains
      // nothing from a second.
      EXPECT_NE(error["error"].get<std::string>().find(c.texts.at(0)), std::string::npos) << r.err;
      // The object repeats the exit status, and the two must agree.
      EXPECT_EQ(error["exit"], c.exit);
      // Under --json a failed command must leave standard output empty, so that a reader of it
      // never gets half a result.
      EXPECT_TRUE(r.out.empty()) << r.out;
      continue;
    }
    const std::string& stream = c.stream == Stream::kOut ? r.out : r.err;
    size_t at = 0;
    for (const std::string& text : c.texts) {
      // Each search starts where the last text was found, so the texts must come in the listed
      // order, though unrelated output may stand between them.
      at = stream.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << "\nout: " << r.out << "\nerr: " << r.err;
      // After a miss there is no place to search on from, and the remaining texts would only add
      // failures that say nothing new.
      if (at == std::string::npos) break;
    }
  }
  // The refused selection also travels as its place in the JSON error.
  json error = json::parse(run({"--json", "list", "Test.Widget", "-s", "broken &&"}).err);
  // The text has nine characters, so offset 9 is just past its end, where the operand after && is
  // absent.
  EXPECT_EQ(error["selection"]["offset"], 9);
  EXPECT_EQ(error["selection"]["text"], "broken &&");
  // So do the names the client found unknown before the class refused one.
  error = json::parse(run({"--json", "show", "Test.Widget", "-s", "Name==\"w1\"", "Bogus"}).err);
  // Bogus is near no known name, so the hint points to describe instead of offering a spelling.
  // The whole array is compared, so a second hint would fail.
  EXPECT_EQ(error["hints"],
            json::array({"Bogus is not an attribute of Test.Widget (qzrsrc describe Test.Widget "
                         "lists them)"}))
      << error.dump();
}

TEST_F(QzrsrcErrorsTest, DescribeListsTheRunningClassAndEveryHelpHasAnExample) {
  // The text comes from the class as the running manager defines it, so this also covers the way
  // over the link that the tests of the description alone leave out.
  kelmo_test::ProgramOutcome described = run({"describe", "Test.Widget"});
  ASSERT_EQ(described.exit, 0) << described.err;
  // Each text is searched from the start of the output, so their order in this list does not
  // matter.
  for (const char* text :
       {"Class Test.Widget\n", "  Tags  str[]", "  OpState  u32\n", "  Version  str",
        "Dynamic class attributes:\n  NAME  TYPE\n  Load  u32\n", "Resource actions: Poke\n",
        "Class actions: Echo\n"})
    EXPECT_NE(described.out.find(text), std::string::npos) << text << "\n" << described.out;
  json as_json = json::parse(run({"describe", "--json", "Test.Widget"}).out);
  // Compares the whole object, so an added key, such as a default, would fail here. Tags is the
  // third persistent attribute, after Name and Size.
  EXPECT_EQ(as_json["persistent_resource"][2], json::parse(R"({"name": "Tags", "type": "str[]"})"));
  EXPECT_EQ(as_json["class_actions"], json::parse(R"(["Echo"])"));

  for (const std::vector<std::string>& help :
       std::vector<std::vector<std::string>>{{"list-classes"},
                                             {"describe"},
                                             {"list"},
                                             {"show"},
                                             {"define"},
                                             {"set"},
                                             {"undefine"},
                                             {"action"},
                                             {"watch"},
                                             {"noxel-status"},
                                             {"noxel-status", "ip"},
                                             {"noxel-status", "node"},
                                             {"noxel-tables"},
                                             {"control"}}) {
    // Copied because the listed command is const and --help goes at its end.
    std::vector<std::string> args = help;
    args.push_back("--help");
    kelmo_test::ProgramOutcome r = run(args);
    EXPECT_EQ(r.exit, 0) << help[0];
    // Only the first word of the command is looked for after the program name, so for noxel-status
    // ip an example that begins with noxel-status is enough.
    EXPECT_NE(r.out.find("Example:\n  qzrsrc " + help[0]), std::string::npos) << r.out;
  }
}

}  // namespace
