// qzrsrc run as a process against a real qznoxeld and the test's resource
// manager.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quelt/mc/noxel_node.h"

namespace {

using nlohmann::json;

// What a finished run left behind. The -1 stands for a run that gave no exit status; no test here
// expects that value, so such a run cannot pass for a success.
struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs the tool to its end and collects its output. QUELT_ROOT ties the child to the given root,
// so it talks to the daemon of that root, if one runs there.
Outcome qzrsrc(const kelmo_test::TempRoot& root, const std::vector<std::string>& args) {
  static int serial = 0;
  // The serial number gives each run its own path prefix, qzrsrc.1, qzrsrc.2 and so on, so that
  // two runs in the same root do not share one.
  kelmo_test::ChildProcess child(QZRSRC_PATH, args, {{"QUELT_ROOT", root.path()}},
                                 root.path() + "/qzrsrc." + std::to_string(++serial));
  // The wait comes before the output is read, so that the texts are those of a finished run.
  auto status = child.wait(std::chrono::seconds(15));
  return {status.value_or(-1), child.standardOutput(), child.standardError()};
}

TEST(QzrsrcUsageTest, UsageErrorsExit2BeforeAnyDaemonIsAsked) {
  kelmo_test::TempRoot root;  // no daemon runs here
  // The rows go from no command at all through an unknown one to arguments of a wrong form, such
  // as a count of 0 or the type u33. With no daemon running, exit 2 instead of 1 shows that the
  // line was refused before a connection was tried.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"list"},
      {"undefine", "Test.Widget"},
      {"control", "reboot", "qznoxel"},
      {"watch", "Test.Widget", "true", "--count", "0"},
      {"noxel-status", "node", "5"},
      {"action", "Test.Widget", "Echo", "u33:5"},
      {"noxel-status", "ip", "--node", "5", "10.0.0.1"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome result = qzrsrc(root, args);
    EXPECT_EQ(result.exit, 2) << result.err;
    EXPECT_FALSE(result.err.empty());
  }
  // The contrast to the rows above: a well-formed command gets as far as looking for the daemon,
  // so it ends with 1 and names what it could not reach.
  Outcome unreachable = qzrsrc(root, {"list-classes"});
  EXPECT_EQ(unreachable.exit, 1);
  EXPECT_NE(unreachable.err.find("Noxel daemon"), std::string::npos) << unreachable.err;
}

// Gives each test a node and a manager with the canned widget answers. The manager is declared
// after the node and is therefore destroyed first, while the node it was started from still
// exists.
class QzrsrcTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = node_.startManager(kelmo_test::widgetAnswers); }
  Outcome run(const std::vector<std::string>& args) { return qzrsrc(node_.root(), args); }
  // The exit status is checked with EXPECT, so a failed run still goes on to the parse, which
  // throws on output that is not JSON and so fails the test as well.
  json runJson(const std::vector<std::string>& args) {
    Outcome r = run(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    return json::parse(r.out);
  }
  kelmo_test::NoxelNode node_;
  std::unique_ptr<kelmo_test::FakeManager> manager_;
};

TEST_F(QzrsrcTest, JsonOutputOfClassesResourcesActionsAndTables) {
  EXPECT_EQ(runJson({"--json", "list-classes"}),
            json::parse(R"([{"class": "Test.Widget", "rm": "Test.RM"}])"));

  json shown = runJson({"--json", "show", "Test.Widget", "-s", "Name == \"w1\""});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["persistent"], json::parse(R"({"Name": "w1", "Tags": ["a", "b"]})"));
  EXPECT_TRUE(shown[0]["handle"].is_string());
  EXPECT_TRUE(shown[0].contains("dynamic"));

  // With --class the result is one object for the class itself, not an array with an entry per
  // resource.
  json classes = runJson({"--json", "show", "Test.Widget", "--class", "Version"});
  EXPECT_EQ(classes["persistent"], json::parse(R"({"Version": "2"})"));

  json echoed = runJson(
      {"--json", "action", "Test.Widget", "Echo", "u32:5", "str:text", "i32:-1", "u64:0x1f"});
  // The output is an array of records and each record an array of typed elements, hence the double
  // brackets around one echoed record. The argument 0x1f comes back as the number 31.
  EXPECT_EQ(echoed["output"], json::parse(R"([[{"type": "u32", "value": 5},
      {"type": "str", "value": "text"}, {"type": "i32", "value": -1},
      {"type": "u64", "value": 31}]])"));

  json poked = runJson({"--json", "action", "Test.Widget", "Poke", "-s", "", "str:x"});
  ASSERT_EQ(poked.size(), 2u);  // one per resource of the class
  EXPECT_EQ(poked[1]["output"][0][0]["value"], "x");

  json defined = runJson({"--json", "define", "Test.Widget", "Name=w9", "Size=0x10", "Tags=a,b"});
  EXPECT_TRUE(defined["handle"].is_string());

  Outcome status = run({"noxel-status", "node", "--node", "5", "1"});
  EXPECT_EQ(status.exit, 0) << status.err;
  json tables = runJson({"--json", "noxel-tables"});
  EXPECT_TRUE(tables["managed_nodes"]["nodes"].is_array());
  EXPECT_TRUE(tables["node_groups"]["groups"].is_array());
  EXPECT_EQ(tables["heartbeat"]["frequency"], 12);
  EXPECT_EQ(tables["distinguished"]["dd"], false);

  // The define reached the manager typed by the class definition.
  bool found = false;
  // Looks at what the manager received and not at the printed reply, since command-line text
  // carries no types: 0x10 has to arrive as the uint32 16 and a,b as a string array. The flag
  // keeps the test from passing when no define came at all.
  for (const auto& r : manager_->requests()) {
    if (r.op != "define") continue;
    found = true;
    const auto& attrs = r.args.at("attrs").asArray();
    ASSERT_EQ(attrs.size(), 3u);
    quelt_cu::OwnedValue size = quelt_link::toOwned(attrs[1].asArray().at(1));
    EXPECT_EQ(size.type(), QZ_UINT32);
    EXPECT_EQ(size.value().val_uint32, 16u);
    EXPECT_EQ(quelt_link::toOwned(attrs[2].asArray().at(1)).type(), QZ_CHAR_PTR_ARRAY);
  }
  EXPECT_TRUE(found);
}

TEST_F(QzrsrcTest, ErrorsPrintTheErrorMessageAndExitNonZero) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* message;
  };
  // The last two rows end with 2, like the usage errors, because their text does not fit the class
  // definition: abc is no number for Size.
  const std::vector<Case> cases = {
      {{"list", "Test.Widget", "-s", "broken"}, 1, "bad selection"},
      {{"show", "Test.Nobody"}, 1, "Test.Nobody"},
      {{"set", "Test.Widget", "-s", "", "Size=3"}, 1, "Size is read-only"},
      {{"define", "Test.Widget", "Size=abc"}, 2, "Size"},
      {{"define", "Test.Widget", "Colour=red"}, 2, "Colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(QzrsrcTest, WatchPrintsEventsUntilTheCount) {
  // Started directly and not through run(), which would block until the watcher ended, while the
  // event that ends it is still to be sent below.
  kelmo_test::ChildProcess watcher(
      QZRSRC_PATH,
      {"--json", "watch", "Test.Widget", "ConfigChanged", "-a", "Hostname", "--count", "1"},
      {{"QUELT_ROOT", node_.root().path()}}, node_.root().path() + "/watch");
  // The event is addressed to a registration, so the watcher must have registered first; back() on
  // an empty list would be undefined.
  ASSERT_TRUE(kelmo_test::waitFor([&] { return !manager_->registrations().empty(); }));
  manager_->sendEvent(
      manager_->registrations().back(), kelmo_test::widgetHandle(1), 0,
      {quelt_link::Array{"Hostname", quelt_link::fromOwned(quelt_cu::OwnedValue::ofString("n1"))}});
  ASSERT_EQ(watcher.wait(std::chrono::seconds(10)), 0) << watcher.standardError();
  // The count of 1 makes the whole output a single JSON document, which one parse can take.
  json event = json::parse(watcher.standardOutput());
  EXPECT_EQ(event["attrs"], json::parse(R"({"Hostname": "n1"})"));
  EXPECT_EQ(event["class"], "Test.Widget");
  EXPECT_EQ(event["node"], "test-node");
  EXPECT_EQ(event["flags"], 0);
}

}  // namespace
