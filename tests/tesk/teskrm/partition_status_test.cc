/*
 * Runs PartitionStatus against a temporary root where scripted commands stand in for the console.
 * update() sets the console's lists and calls updateStatus(); the monitor then reports through
 * callbacks, which copy what they are handed into the shared Seen record that the tests compare.
 * getHostStatus answers 1 for a host whose key is in the active list, 0 for one whose key is not,
 * and 127 when nothing is known. The callbacks also call back into the monitor, so seen_.monitor
 * has to be set before the first update. Later tests cover the entry list itself, setKeyOnCEC and
 * runningOnWendra.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon_trace.h"
#include "support/monitor_commands.h"
#include "support/scripted_command.h"
#include "support/temp_root.h"
#include "tesk/teskrm/PartitionStatus.h"

namespace {

using Names = std::vector<std::string>;

constexpr const char* kTracePath = "/var/qz/log/trace/teskrm_partition_status_test.trace";

// Copies the strings, so a record does not depend on the monitor's list after the callback has
// returned. A null list gives an empty vector.
Names names(const strent* list) {
  Names out;
  for (; list; list = list->next) out.push_back(list->str);
  return out;
}

// What the callbacks saw, in call order.
struct Seen {
  // One element per call of the callback: the size counts the calls, and each element holds the
  // hosts of one call.
  std::vector<Names> changes;
  Names deleted;
  std::vector<Names> cecLists;
  // The callbacks use it without a null check; SetUp fills it in before a test can trigger an
  // update.
  PartitionStatus* monitor = nullptr;
  std::vector<int> statusesDuringChange;  // getHostStatus of each changed host
};

void recordChange(void* argument, strent* hosts) {
  Seen* seen = static_cast<Seen*>(argument);
  seen->changes.push_back(names(hosts));
  // Calling back into the monitor does not deadlock.
  for (const strent* host = hosts; host; host = host->next)
    seen->statusesDuringChange.push_back(seen->monitor->getHostStatus(host->str));
}

// Removes the host while the monitor is still reporting, so the monitor has to cope with its entry
// list shrinking between two calls.
void recordDelete(void* argument, const char* host) {
  Seen* seen = static_cast<Seen*>(argument);
  seen->deleted.push_back(host);
  seen->monitor->removeHost(host);
}

void recordCECList(void* argument, strent* cecs) {
  static_cast<Seen*>(argument)->cecLists.push_back(names(cecs));
}

using Console = kelmo_test::ConsoleLists;

// monitor_ is declared last and so destroyed first, while the Seen record, the trace and the root
// it works with still exist.
class PartitionStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_.emplace();
    kelmo_test::installScriptedConsole(root_);
    monitor_->partitionStatusCB = recordChange;
    monitor_->partitionStatusCBArg = &seen_;
    monitor_->partitionDeleteCB = recordDelete;
    monitor_->partitionDeleteCBArg = &seen_;
    seen_.monitor = &*monitor_;
    PartitionStatus::registerForCECList(recordCECList, &seen_);
  }
  // The CEC callback is registered on the class, not on monitor_, so it would outlive the test and
  // keep a pointer to a destroyed seen_.
  void TearDown() override { PartitionStatus::registerForCECList(nullptr, nullptr); }

  void script(const std::string& path, const std::string& body) {
    kelmo_test::installScript(root_, path, body);
  }
  // The console's values are, in order, the active list, the partition list, the CEC list and the
  // exit status of the command. nullopt stands for a file that is missing, an empty string for one
  // that exists without content; the monitor treats the two differently.
  void update(const Console& console) {
    kelmo_test::setConsoleLists(root_, console);
    monitor_->updateStatus();
  }
  // An unknown host gives 127 just like a known one without information, so 127 alone does not
  // tell whether an entry exists.
  std::vector<int> statuses(const Names& hosts) {
    std::vector<int> out;
    for (const std::string& host : hosts) out.push_back(monitor_->getHostStatus(host.c_str()));
    return out;
  }
  std::string trace() { return trace_.text(); }

  kelmo_test::TempRoot root_;
  kelmo_test::DaemonTrace trace_{root_, kTracePath};
  Seen seen_;
  std::optional<PartitionStatus> monitor_;
};

TEST_F(PartitionStatusTest, ActiveListSetsStatusesAndReportsChanges) {
  monitor_->addHost("a", "1*M*S1");
  monitor_->addHost("b", "2*M*S1");
  monitor_->addHost("c", "3*M*S1");
  // A trailing blank does not match.
  update({"1*M*S1\n3*M*S1 \n", "1*M*S1\n2*M*S1\n3*M*S1\n", "CEC1\n"});
  EXPECT_EQ(statuses({"a", "b", "c"}), (std::vector<int>{1, 0, 0}));
  // An entry made by addHost starts out active: "a" ends at 1 and goes unreported, while "b" and
  // "c" drop from 1 to 0.
  ASSERT_EQ(seen_.changes.size(), 1u);
  EXPECT_EQ(seen_.changes[0], (Names{"b", "c"}));
  // The new statuses are stored before the callback runs, so asking from inside it already gives
  // 0.
  EXPECT_EQ(seen_.statusesDuringChange, (std::vector<int>{0, 0}));

  // The same list again: nothing changed, no call.
  update({"1*M*S1\n3*M*S1 \n", "1*M*S1\n2*M*S1\n3*M*S1\n", "CEC1\n"});
  EXPECT_EQ(seen_.changes.size(), 1u);

  // An empty active list makes every entry inactive.
  update({"", "1*M*S1\n2*M*S1\n3*M*S1\n", "CEC1\n"});
  ASSERT_EQ(seen_.changes.size(), 2u);
  // "b" and "c" were 0 before, so only "a" changes.
  EXPECT_EQ(seen_.changes[1], (Names{"a"}));
  EXPECT_TRUE(seen_.deleted.empty());

  const std::string text = trace();
  // Each text has to occur somewhere in the trace; their order is not checked.
  for (const char* line :
       {"PartitionStatus: Constructor", "PartitionStatus::updateStatus entered",
        "PartitionStatus::updateStatus, after running command",
        "PartitionStatus: returning ActivePartitionList", "current status for 2*M*S1 is 0",
        "PartitionStatus: About to print updated status", "status is 0",
        "PartitionStatus: invoking partitionStatusCB",
        "PartitionStatus: after invoking partitionStatusCB", "PartitionStatus: returning ceclist"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(PartitionStatusTest, MissingActiveListMeansNoInformation) {
  monitor_->addHost("a", "k1");
  monitor_->addHost("b", "k2");
  update({std::nullopt, "k1\nk2\n", "CEC1\n"});
  EXPECT_EQ(statuses({"a", "b"}), (std::vector<int>{127, 127}));
  // Going from 1 to 127 counts as a change, so both hosts are reported in a single call.
  ASSERT_EQ(seen_.changes.size(), 1u);
  EXPECT_EQ(seen_.changes[0], (Names{"a", "b"}));
  // This message names the list without its .txt ending, unlike the refusal message for linked
  // files.
  EXPECT_NE(trace().find("PartitionStatus: error - /tmp/actptnlist not found"), std::string::npos);

  // Already 127: not reported again.
  update({std::nullopt, "k1\nk2\n", "CEC1\n"});
  EXPECT_EQ(seen_.changes.size(), 1u);

  // Back: every entry moves to 1 or 0 and is reported.
  update({"k2\n", "k1\nk2\n", "CEC1\n"});
  ASSERT_EQ(seen_.changes.size(), 2u);
  // "a" goes from 127 to 0 and "b" from 127 to 1; leaving 127 is a change in either direction.
  EXPECT_EQ(seen_.changes[1], (Names{"a", "b"}));
  EXPECT_EQ(statuses({"a", "b"}), (std::vector<int>{0, 1}));
}

TEST_F(PartitionStatusTest, FailedStatusCommandReadsNoList) {
  monitor_->addHost("a", "k1");
  monitor_->addHost("b", "k2");
  // The files look complete, but the command failed: none of them is read.
  update({"k1\n", "k9\n", "CEC1\n", 1});
  EXPECT_EQ(statuses({"a", "b"}), (std::vector<int>{127, 127}));
  // Had the partition list with its lone k9 been read, both hosts would have been reported as
  // vanished.
  EXPECT_TRUE(seen_.deleted.empty());
  EXPECT_TRUE(seen_.cecLists.empty());
  EXPECT_EQ(statuses({"a", "b"}), (std::vector<int>{127, 127}));

  // A command that cannot run at all is a failure too.
  std::filesystem::remove(root_.at(PartitionStatus::kStatusCommand));
  update({"k1\n", "k9\n", "CEC1\n"});
  EXPECT_TRUE(seen_.deleted.empty());
  EXPECT_TRUE(seen_.cecLists.empty());
}

TEST_F(PartitionStatusTest, LinkedOrForeignListFilesAreRefused) {
  monitor_->addHost("a", "k1");
  update({"k1\n", "k1\n", "CEC1\n"});
  // Starts from a status of 1 and one CEC call, so that a refusal shows as a move to 127 with the
  // count staying at 1.
  ASSERT_EQ(monitor_->getHostStatus("a"), 1);
  ASSERT_EQ(seen_.cecLists.size(), 1u);

  // A command that plants links in place of the files.
  root_.write("/elsewhere/list", "k9\n");
  // Following the links would give k9 in each list: "a" would become 0 and be reported as
  // vanished, and a second CEC list would arrive.
  script(PartitionStatus::kStatusCommand,
         "for f in actptnlist.txt ptnlist.txt ceclist.txt; do\n"
         "  rm -f \"$QUELT_ROOT/tmp/$f\"; ln -s \"$QUELT_ROOT/elsewhere/list\" "
         "\"$QUELT_ROOT/tmp/$f\"\n"
         "done");
  monitor_->updateStatus();
  EXPECT_EQ(monitor_->getHostStatus("a"), 127);
  EXPECT_TRUE(seen_.deleted.empty());
  EXPECT_EQ(seen_.cecLists.size(), 1u);
  EXPECT_NE(trace().find("PartitionStatus: refusing /tmp/actptnlist.txt"), std::string::npos);

  // Giving a file to another user takes root, so the rest is left out for other users.
  if (geteuid() != 0) return;
  // Files of another user, read by a daemon running as root.
  script(PartitionStatus::kStatusCommand,
         "for f in actptnlist.txt ptnlist.txt ceclist.txt; do\n"
         "  rm -f \"$QUELT_ROOT/tmp/$f\"; echo k9 > \"$QUELT_ROOT/tmp/$f\";"
         " chown 65534 \"$QUELT_ROOT/tmp/$f\"\n"
         "done");
  monitor_->updateStatus();
  EXPECT_EQ(monitor_->getHostStatus("a"), 127);
  EXPECT_TRUE(seen_.deleted.empty());
  EXPECT_EQ(seen_.cecLists.size(), 1u);
}

TEST_F(PartitionStatusTest, VanishedPartitionsAreReportedOncePerHost) {
  monitor_->addHost("a", "k1");
  monitor_->addHost("b", "k2");
  monitor_->addHost("c", "k3");
  struct Case {
    const char* what;
    std::optional<std::string> partitions;
    Names deleted;
  };
  // The cases build on each other: the last one removes "a" and "c" for good, so it has to stay
  // last. A missing list reports no host, and the order of the keys in the file does not matter.
  const Case cases[] = {
      {"missing list", std::nullopt, {}},
      {"all still known", "k3\nk1\nk2\n", {}},
      {"two gone, in list order", "k2\n", {"a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.deleted.clear();
    update({"k1\n", c.partitions, "CEC1\n"});
    EXPECT_EQ(seen_.deleted, c.deleted);
  }
  // The callback removed them; the monitor itself keeps entries.
  EXPECT_EQ(statuses({"a", "b", "c"}), (std::vector<int>{127, 0, 127}));
  EXPECT_NE(trace().find("PartitionStatus: error - /tmp/ptnlist not found"), std::string::npos);
  EXPECT_NE(trace().find("PartitionStatus: returning PartitionList"), std::string::npos);

  // A list the console wrote without a single line: every host still
  // monitored went.
  monitor_->addHost("d", "k4");
  seen_.deleted.clear();
  update({"k1\n", std::string(), "CEC1\n"});
  EXPECT_EQ(seen_.deleted, (Names{"b", "d"}));
}

TEST_F(PartitionStatusTest, CECListIsHandedOverLineByLine) {
  // A piece holds at most 127 characters: 127 fit exactly and the newline adds no empty entry,
  // while 200 become 127 and 73.
  const std::string line127(127, 'x');
  const std::string line200(200, 'y');
  struct Case {
    const char* what;
    std::optional<std::string> cecs;
    std::optional<Names> handed;  // nullopt: no call
  };
  // An empty file leads to no call, yet an empty line between others is handed over as an empty
  // string. The last line counts without a newline too.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"in file order, blanks kept", "CEC2\n CEC1\n\nlast", Names{"CEC2", " CEC1", "", "last"}},
      {"127 characters are one line", line127 + "\nz\n", Names{line127, "z"}},
      {"a longer line is several", line200 + "\n",
       Names{std::string(127, 'y'), std::string(73, 'y')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.cecLists.clear();
    update({"", "", c.cecs});
    if (c.handed) {
      ASSERT_EQ(seen_.cecLists.size(), 1u);
      EXPECT_EQ(seen_.cecLists[0], *c.handed);
    } else {
      EXPECT_TRUE(seen_.cecLists.empty());
    }
  }
  EXPECT_NE(trace().find("PartitionStatus: error - /tmp/ceclist not found"), std::string::npos);
}

TEST_F(PartitionStatusTest, EntryListUpkeep) {
  // The caller's list is copied and stays the caller's.
  PartitionEntry second{strdup("h2"), strdup("k2"), 0, nullptr};
  PartitionEntry first{strdup("h1"), strdup("k1"), 127, &second};
  monitor_->addInitialHosts(&first);
  // Freed before the statuses are read, so the answers below have to come from the monitor's own
  // copies.
  free(first.hostName);
  free(first.partitionKey);
  free(second.hostName);
  free(second.partitionKey);
  EXPECT_EQ(statuses({"h1", "h2", "h3"}), (std::vector<int>{127, 0, 127}));

  // A name added twice: answered from the first, removed together.
  monitor_->addHost("h1", "k9");
  EXPECT_EQ(monitor_->addPartitionEntry("h3", "k3", 0), 0);
  // The first "h1" holds 127 and the one just added starts at 1, so 127 shows that the first entry
  // answers.
  EXPECT_EQ(monitor_->getHostStatus("h1"), 127);
  EXPECT_EQ(monitor_->getHostStatus("H1"), 127);
  monitor_->removeHost(nullptr);
  monitor_->removeHost("h1");
  // Had the second "h1" survived the removal, the answer would be 1.
  EXPECT_EQ(monitor_->getHostStatus("h1"), 127);
  EXPECT_EQ(statuses({"h2", "h3"}), (std::vector<int>{0, 0}));

  EXPECT_EQ(monitor_->changeHostname("h2", "h2new"), 0);
  EXPECT_EQ(monitor_->changeHostname("none", "x"), -1);
  EXPECT_EQ(statuses({"h2", "h2new"}), (std::vector<int>{127, 0}));

  // Removing the last entry and adding again keeps the order sound.
  monitor_->removeHost("h3");
  monitor_->addHost("h4", "k4");
  // The rename kept the key k2, so "h2new" goes from 0 to 1, while the new "h4" goes from 1 to 0.
  update({"k2\n", "k2\nk4\n", std::nullopt});
  ASSERT_EQ(seen_.changes.size(), 1u);
  EXPECT_EQ(seen_.changes[0], (Names{"h2new", "h4"}));
}

TEST_F(PartitionStatusTest, RenamedEntryAnswersUnderItsNewName) {
  monitor_->addPartitionEntry("x", "k1", 1);
  monitor_->addPartitionEntry("y", "k2", 127);
  monitor_->addPartitionEntry("x", "k3", 0);
  // Only the first "x" is renamed; it now comes first under "y".
  EXPECT_EQ(monitor_->changeHostname("x", "y"), 0);
  // The entries are now y=1, y=127, x=0, and the first match for each name answers.
  EXPECT_EQ(statuses({"x", "y"}), (std::vector<int>{0, 1}));
  monitor_->removeHost("y");
  EXPECT_EQ(statuses({"x", "y"}), (std::vector<int>{0, 127}));
  EXPECT_EQ(monitor_->changeHostname("x", "x"), 0);
  EXPECT_EQ(monitor_->getHostStatus("x"), 0);
}

TEST_F(PartitionStatusTest, SetKeyResultAndKeyKeptOutOfTheTrace) {
  // Leaves a result file only if the test provided one, and exits with 6 in either case, so a 6
  // returned can only be the exit status.
  script(PartitionStatus::kSetKeyCommand,
         "echo \"$@\" > \"$QUELT_ROOT/setkey.args\"\n"
         "[ -e \"$QUELT_ROOT/result\" ] && cp \"$QUELT_ROOT/result\" "
         "\"$QUELT_ROOT/tmp/setkeyresult.txt\"\n"
         "exit 6");
  std::filesystem::create_directories(root_.at("/tmp"));
  struct Case {
    const char* what;
    std::optional<std::string> result;
    int expected;
  };
  // A number in the result file replaces the exit status. "12345" is read as 1234 and then 5, and
  // the last piece wins. The first case leaves a result file behind, which the second must not
  // pick up.
  const Case cases[] = {
      {"one number", "0\n", 0},
      {"missing result, an earlier one is not read", std::nullopt, 1},
      {"empty result keeps the exit status", "", 6},
      {"read in pieces of four", "12345\n", 5},
      {"no digits", "ok\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_.at("/result"));
    if (c.result) root_.write("/result", *c.result);
    EXPECT_EQ(monitor_->setKeyOnCEC("8233-E8B*1234", "s3cr3tkey", 9), c.expected);
  }
  // The script overwrites this file on each run, so it shows the last call. The key does reach the
  // command, although the trace must not contain it.
  EXPECT_EQ(root_.read("/setkey.args"), "8233-E8B*1234 s3cr3tkey 9\n");
  const std::string text = trace();
  EXPECT_EQ(text.find("s3cr3tkey"), std::string::npos);
  EXPECT_NE(text.find("8233-E8B*1234"), std::string::npos);
  EXPECT_NE(text.find("PartitionStatus: error - /tmp/setkeyresult not found"), std::string::npos);
  EXPECT_NE(text.find("setkey return code is 1234"), std::string::npos);
}

TEST_F(PartitionStatusTest, RunningOnWendraAsksThePackageManager) {
  for (int exitStatus : {0, 1}) {
    // Any other query exits with 2, so the pass expecting 1 also checks the arguments.
    script("/usr/bin/rpm", "[ \"$1 $2\" = \"-q Vordawendra.cimprovider\" ] || exit 2\nexit " +
                               std::to_string(exitStatus));
    EXPECT_EQ(monitor_->runningOnWendra(), exitStatus == 0 ? 1 : 0);
  }
  // No package manager under the root: not on the Wendra.
  std::filesystem::remove(root_.at("/usr/bin/rpm"));
  EXPECT_EQ(monitor_->runningOnWendra(), 0);
  const std::string text = trace();
  EXPECT_NE(text.find("PartitionStatus: running on the Wendra"), std::string::npos);
  EXPECT_NE(text.find("PartitionStatus: NOT running on the Wendra"), std::string::npos);
}

}  // namespace
