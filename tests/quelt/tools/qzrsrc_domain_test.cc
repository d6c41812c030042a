// qzrsrc's domain commands on a node's own membership file: create, add,
// online and offline, remove, show; bad nodes and unknown names refused
// without touching the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../support/program_run.h"
#include "../../support/temp_root.h"

namespace {

using nlohmann::json;

// Runs the real program as a process with its state root set to the test's own, and returns its
// exit status and output.
kelmo_test::ProgramOutcome qzrsrc(const kelmo_test::TempRoot& root,
                                  const std::vector<std::string>& args) {
  // Numbers the runs, so each has its own path prefix (qzrsrc.1, qzrsrc.2 and so on) under the
  // root.
  static int runs = 0;
  return kelmo_test::runProgram(QZRSRC_PATH, args, {{"QUELT_ROOT", root.path()}},
                                root.path() + "/qzrsrc." + std::to_string(++runs));
}

TEST(QzrsrcDomainTest, CommandsChangeTheMembershipAndShowIt) {
  kelmo_test::TempRoot root;
  // A node is typed as number, name and address, separated by commas.
  ASSERT_EQ(qzrsrc(root, {"domain", "create", "D1", "0x11,n1,127.0.0.1", "0x12,n2,127.0.0.2"}).exit,
            0);
  EXPECT_NE(root.read("/var/qz/cfg/node.conf").find("cluster_name = D1"), std::string::npos);
  ASSERT_EQ(qzrsrc(root, {"domain", "add", "0x13,n3,127.0.0.3"}).exit, 0);
  ASSERT_EQ(qzrsrc(root, {"domain", "offline", "n2"}).exit, 0);
  // Names the third node by number, padded with zeros, though it was added as 0x13. The match must
  // therefore be made on the value and not on the spelling.
  ASSERT_EQ(qzrsrc(root, {"domain", "online", "0x0000000000000013"}).exit, 0);
  // Taken after the good changes, so the refused commands below are measured against a file with
  // real content.
  const std::string before = root.read("/var/qz/cfg/domain.json");
  // Refused, the file unchanged: a node named twice, a bad node, an unknown name.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"domain", "add", "0x11,again,127.0.0.9"},
        std::vector<std::string>{"domain", "add", "0x14,n4"},
        std::vector<std::string>{"domain", "offline", "nx"},
        std::vector<std::string>{"--host", "n2", "domain", "show"}})
    EXPECT_NE(qzrsrc(root, bad).exit, 0) << bad[2];
  // Compared byte for byte, so even a rewrite that only changed the layout would fail.
  EXPECT_EQ(root.read("/var/qz/cfg/domain.json"), before);

  kelmo_test::ProgramOutcome shown = qzrsrc(root, {"--json", "domain", "show"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  json domain = json::parse(shown.out);
  EXPECT_EQ(domain["domain"], "D1");
  ASSERT_EQ(domain["nodes"].size(), 3u);
  // The nodes are listed in the order in which they were given. The second is n2, taken offline
  // above; the third joined by add, so it is online but no founder.
  EXPECT_EQ(domain["nodes"][0]["online"], true);
  EXPECT_EQ(domain["nodes"][1]["online"], false);
  EXPECT_EQ(domain["nodes"][2]["online"], true);
  EXPECT_EQ(domain["nodes"][2]["founder"], false);

  ASSERT_EQ(qzrsrc(root, {"domain", "remove", "n2"}).exit, 0);
  shown = qzrsrc(root, {"domain", "show"});
  // Searches the whole output, so the name may not appear anywhere once the node is removed.
  EXPECT_EQ(shown.out.find("n2"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("n3  127.0.0.3  online"), std::string::npos) << shown.out;
}

}  // namespace
