// Node groups and managed nodes through qzrsrc as a new user meets them: the
// values their events carry, a group too large to answer in one frame, and
// a group the Noxel table cannot take.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "stored_rows.h"
#include "teskrm_e2e_fixture.h"

namespace {

using kelmo_test::Outcome;
using kelmo_test::TeskClassesEndToEnd;
using nlohmann::json;
using namespace std::chrono_literals;

// A watcher of one class that ends after its first event.
kelmo_test::ChildProcess watchOnce(const kelmo_test::TempRoot& root,
                                   const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> all = {"--json", "watch"};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"--count", "1"});
  return kelmo_test::ChildProcess(QZRSRC_PATH, all, {{"QUELT_ROOT", root.path()}},
                                  root.path() + "/" + log);
}

// The elements of a structured value as qzrsrc prints them.
std::vector<json> elements(const json& sd) {
  std::vector<json> values;
  for (const json& element : sd) values.push_back(element["value"]);
  return values;
}

TEST_F(TeskClassesEndToEnd, EventsCarryTheValuesOfTheirChange) {
  root_.write("/etc/hosts", "127.0.20.1 n1\n");
  ASSERT_EQ(qzrsrc({"define", "Vorda.ManagedNode", "Hostname=n1", "UniversalId=0x101"}).exit, 0);
  ASSERT_EQ(qzrsrc({"define", "Vorda.NodeGroup", "Name=g", "MemberList=h0"}).exit, 0);

  kelmo_test::ChildProcess membership = watchOnce(
      root_, {"Vorda.NodeGroup", "MembershipChanged", "-a", "MembershipChanged"}, "w-members");
  kelmo_test::ChildProcess config =
      watchOnce(root_, {"Vorda.NodeGroup", "ConfigChanged", "-a", "ConfigChanged"}, "w-config");
  kelmo_test::ChildProcess changed = watchOnce(
      root_, {"Vorda.ManagedNode", "ChangedAttributes", "-a", "ChangedAttributes"}, "w-changed");
  // Change until every watcher has its event (they register on their own
  // time): each round adds one member and sets one node attribute.
  int round = 0;
  bool members_seen = false, config_seen = false, changed_seen = false;
  const bool all_seen = kelmo_test::waitFor(
      [&] {
        ++round;
        qzrsrc({"action", "Vorda.NodeGroup", "AddMembers", "-s", "Name==\"g\"",
                "str[]:h" + std::to_string(round)});
        Outcome set = qzrsrc({"set", "Vorda.ManagedNode", "-s", "Hostname==\"n1\"",
                              "PhysicalLocation=rack" + std::to_string(round)});
        EXPECT_EQ(set.exit, 0) << set.err;
        members_seen = members_seen || membership.wait(100ms).has_value();
        config_seen = config_seen || config.wait(100ms).has_value();
        changed_seen = changed_seen || changed.wait(100ms).has_value();
        return members_seen && config_seen && changed_seen;
      },
      20s);
  ASSERT_TRUE(all_seen) << membership.standardError() << config.standardError()
                        << changed.standardError();

  const json members = json::parse(membership.standardOutput())["attrs"]["MembershipChanged"];
  const std::vector<json> report = elements(members);
  ASSERT_EQ(report.size(), 5u) << members.dump();
  EXPECT_EQ(report[0], 1) << members.dump();  // AddCount
  EXPECT_EQ(report[1], 0);                    // DelCount
  ASSERT_EQ(report[2].size(), 1u) << members.dump();
  const std::string added = report[2][0];
  EXPECT_EQ(added.substr(0, 1), "h");
  EXPECT_EQ(report[3], json::array());
  EXPECT_EQ(report[4].back(), added) << members.dump();  // CurrentList ends with it
  EXPECT_EQ(report[4].front(), "h0");

  EXPECT_EQ(json::parse(config.standardOutput())["attrs"]["ConfigChanged"], 1)
      << config.standardOutput();
  EXPECT_EQ(json::parse(changed.standardOutput())["attrs"]["ChangedAttributes"],
            json::array({"PhysicalLocation"}))
      << changed.standardOutput();
}

TEST_F(TeskClassesEndToEnd, AGroupTooLargeForOneFrameIsAnsweredWithTheLimitAtOnce) {
  stopManager();
  // About 9 MB of members, stored as MemberList and again as ExpMemberList:
  // a reply of all attributes passes the 16 MiB frame limit.
  std::vector<std::string> members;
  for (int i = 0; i < 4500; ++i)
    members.push_back("h" + std::to_string(i) + "." + std::string(2000, 'x'));
  kelmo_test::storeGroup("big", members, noxel_.config().node_id);
  startManager();

  const auto started = std::chrono::steady_clock::now();
  Outcome shown = qzrsrc({"show", "Vorda.NodeGroup", "-s", "Name==\"big\""});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(shown.exit, 1) << shown.out.substr(0, 200);
  EXPECT_NE(shown.err.find("frame limit of 16777216 bytes"), std::string::npos) << shown.err;

  // What fits a frame still comes: the name alone, and the members.
  json names = qzrsrcJson({"show", "Vorda.NodeGroup", "Name"});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0]["persistent"]["Name"], "big");
  json got = qzrsrcJson({"action", "Vorda.NodeGroup", "GetMembers", "-s", "Name==\"big\""});
  EXPECT_NE(got.dump().find("h4499."), std::string::npos);
}

TEST_F(TeskClassesEndToEnd, AGroupWithoutANameIsRefusedAndAStoredOneIsNotResentForEver) {
  Outcome unnamed = qzrsrc({"define", "Vorda.NodeGroup", "Name=", "MemberList=h1"});
  EXPECT_EQ(unnamed.exit, 1);
  EXPECT_NE(unnamed.err.find("2655-035"), std::string::npos) << unnamed.err;
  EXPECT_EQ(qzrsrcJson({"list", "Vorda.NodeGroup"}).size(), 0u);

  // A row without a name that an earlier run stored: the Noxel table refuses
  // it once, and neither it nor the other groups are sent again for it.
  stopManager();
  kelmo_test::storeGroup("", {"h1"}, noxel_.config().node_id);
  kelmo_test::storeGroup("named", {"h2"}, noxel_.config().node_id);
  startManager();
  const std::string refused = "di_ngn_table_entry_1 failed for , rc = 46";
  ASSERT_TRUE(kelmo_test::waitFor(
      [&] { return root_.read(kelmo_test::kRmTrace).find(refused) != std::string::npos; }, 10s));
  json tables = qzrsrcJson({"noxel-tables"});
  ASSERT_EQ(tables["node_groups"]["groups"].size(), 1u) << tables.dump();
  EXPECT_EQ(tables["node_groups"]["groups"][0]["name"], "named");
  // Resends came every 5 s (0.05 s at this time scale); a second lets many go by.
  std::this_thread::sleep_for(1s);
  const std::string trace = root_.read(kelmo_test::kRmTrace);
  EXPECT_EQ(trace.find(refused), trace.rfind(refused)) << "traced more than once";
}

}  // namespace
