/*
 * Runs FpingClass against a temporary root in which a shell script stands in for the ping program.
 * A test adds hosts, which puts their resolved addresses in the host file, then plants the
 * script's output and exit status and starts a cycle with updateStatusAndRetChanges. The cycle
 * returns the names whose status changed, as a list the caller frees, and getHostStatus then gives
 * 1 for reachable, 0 for unreachable and 127 for unknown. Test and script share nothing but files
 * under the root, so these must be in place before the cycle starts. One test uses the machine's
 * own ping program instead.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/monitor_commands.h"
#include "support/scripted_command.h"
#include "support/temp_root.h"
#include "tesk/teskrm/FpingClass.h"

namespace {

constexpr const char* kHostFile = "/tmp/fpinglist";
constexpr const char* kProgram = "/usr/sbin/fping";
// Loopback addresses answer; nothing answers a ping on this one.
constexpr const char* kSilentAddress = "127.255.255.255";
// A name that the root's hosts file lacks; the fixture keeps the lookup from
// reaching the system resolver.
constexpr const char* kUnknownName = "no-such-host";

// Copies the strings and leaves the list with the caller; a null list gives an empty vector.
std::vector<std::string> names(const strent* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->str);
  return out;
}

// Takes a returned list, frees it and gives its names.
std::vector<std::string> take(strent* list) {
  // The names are copied out before the free, so the result doesn't point into the list.
  std::vector<std::string> out = names(list);
  freestrlst(list);
  return out;
}

using Names = std::vector<std::string>;

class FpingClassTest : public ::testing::Test {
 protected:
  // Names resolve through the root's hosts file only; the ping program is
  // handed the addresses listed there.
  void SetUp() override {
    setenv("QUELT_RESOLVER", "files", 1);
    root_.write("/etc/hosts",
                "127.0.0.11 a\n127.0.0.12 b\n127.0.0.13 c\n127.0.0.15 f\n127.0.0.16 h\n"
                "127.0.0.20 h0\n127.0.0.21 h1\n127.0.0.22 h2\n127.0.0.23 h3\n127.0.0.30 old\n"
                "127.0.0.31 new\n127.0.0.32 twin\n");
  }
  // The variable belongs to the whole process, so it would otherwise reach tests that run later.
  void TearDown() override { unsetenv("QUELT_RESOLVER"); }
  // A scripted ping program: prints the report file, records its arguments
  // and exits with the status in the status file (0 when there is none).
  void installScriptedFping() {
    // The arguments are recorded before the wait, so they can be read while a run is held. When
    // fping.wait exists, the script creates fping.started and then polls for fping.go, which lets
    // a test act in the middle of a cycle. Missing report files count as empty output.
    script(kProgram,
           "echo \"$@\" > \"$QUELT_ROOT/fping.args\"\n"
           "[ -e \"$QUELT_ROOT/fping.wait\" ] && { touch \"$QUELT_ROOT/fping.started\";"
           " while [ ! -e \"$QUELT_ROOT/fping.go\" ]; do sleep 0.01; done; }\n"
           "cat \"$QUELT_ROOT/fping.out\" 2>/dev/null\n"
           "cat \"$QUELT_ROOT/fping.err\" >&2 2>/dev/null\n"
           "exit $(cat \"$QUELT_ROOT/fping.rc\" 2>/dev/null || echo 0)");
  }
  // All three files are rewritten on each call, so a report without error text also clears the one
  // left by an earlier case.
  void report(const std::string& out, int status, const std::string& err = "") {
    root_.write("/fping.out", out);
    root_.write("/fping.err", err);
    root_.write("/fping.rc", std::to_string(status));
  }
  void script(const std::string& path, const std::string& body) {
    kelmo_test::installScript(root_, path, body);
  }
  std::vector<int> statuses(FpingClass& fping, const Names& hosts) {
    std::vector<int> out;
    for (const std::string& host : hosts) out.push_back(fping.getHostStatus(host.c_str()));
    return out;
  }
  static void addAll(FpingClass& fping, const Names& hosts) {
    strent* list = nullptr;
    for (const std::string& host : hosts) {
      strent* node = createstrent(host.c_str());
      if (list)
        addstrtolst(list, node);
      else
        list = node;
    }
    // The list is freed right after this call, so addHosts may not keep pointers into it.
    fping.addHosts(list);
    freestrlst(list);
  }

  kelmo_test::TempRoot root_;
};

TEST_F(FpingClassTest, RealProgramTellsAnsweringFromSilentHosts) {
  if (!kelmo_test::installSystemPing(root_)) GTEST_SKIP() << "no ping program on this machine";

  FpingClass fping;
  // "twin" is known only to the root's hosts file: the program is handed
  // its address, never the name.
  const Names hosts = {"127.0.0.1", "127.0.0.3", kSilentAddress, kUnknownName, "twin"};
  addAll(fping, hosts);
  // Adding a host doesn't ping it: each one starts at 127.
  EXPECT_EQ(statuses(fping, hosts), (std::vector<int>{127, 127, 127, 127, 127}));

  // Every host leaves 127 here, whether for 1 or for 0, so all five are returned, in the order
  // they were added.
  EXPECT_EQ(take(fping.updateStatusAndRetChanges()), hosts);
  // A name that cannot be resolved is not reachable.
  EXPECT_EQ(statuses(fping, hosts), (std::vector<int>{1, 1, 0, 0, 1}));
  fping.removeHost("twin");

  // Still answering: nothing to report.
  fping.removeHost(kSilentAddress);
  fping.removeHost(kUnknownName);
  EXPECT_EQ(fping.updateStatusAndRetChanges(), nullptr);
  EXPECT_EQ(statuses(fping, {"127.0.0.1", "127.0.0.3"}), (std::vector<int>{1, 1}));
}

TEST_F(FpingClassTest, ReportTurnsIntoStatuses) {
  installScriptedFping();
  struct Case {
    const char* what;
    std::vector<int> before;  // statuses of a, b, c before the run
    std::string out;
    std::string err;
    int exitStatus;
    std::vector<int> after;
    Names changed;
  };
  const Case cases[] = {
      {"all answer, nothing printed", {1, 0, 127}, "", "", 0, {1, 1, 1}, {"b", "c"}},
      {"one listed unreachable", {1, 1, 127}, "127.0.0.12\n", "", 1, {1, 0, 1}, {"b", "c"}},
      {"address not found on standard error",
       {1, 1, 1},
       "",
       "127.0.0.13 address not found\n",
       2,
       {1, 1, 0},
       {"c"}},
      {"resolver message",
       {1, 1, 1},
       "",
       "127.0.0.11: Name or service not known\n",
       2,
       {0, 1, 1},
       {"a"}},
      {"lines naming no host are ignored",
       {0, 0, 0},
       "zz\nICMP Host Unreachable from 127.0.0.9 for ICMP Echo sent to 127.0.0.11\n",
       "",
       1,
       {1, 1, 1},
       {"a", "b", "c"}},
      {"an address is matched whole",
       {1, 1, 1},
       "127.0.0.120\n127.0.0.12 \n",
       "",
       1,
       {1, 1, 1},
       {}},
      {"exit 3 makes every host unknown",
       {1, 0, 127},
       "127.0.0.11\n",
       "",
       3,
       {127, 127, 127},
       {"a", "b"}},
      {"exit 4 makes every host unknown", {1, 1, 1}, "", "", 4, {127, 127, 127}, {"a", "b", "c"}},
      {"killed by a signal", {0, 1, 127}, "", "", 137, {127, 127, 127}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FpingClass fping;
    const Names hosts = {"a", "b", "c"};
    for (size_t i = 0; i < hosts.size(); ++i)
      ASSERT_EQ(fping.addHostEntry(hosts[i].c_str(), c.before[i]), 0);
    // addHostEntry sets a starting status but leaves the host file alone, so the file must be
    // written here for the hosts to be measured.
    fping.writeListToFile();
    report(c.out, c.exitStatus, c.err);
    Names changed = take(fping.updateStatusAndRetChanges());
    std::vector<int> after;
    for (const std::string& host : hosts) after.push_back(fping.getHostStatus(host.c_str()));
    EXPECT_EQ(after, c.after);
    // Sorting keeps the order of the returned names out of the comparison.
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, c.changed);
  }
}

TEST_F(FpingClassTest, RunsTheFixedCommandLineOverTheHostFile) {
  installScriptedFping();
  report("", 0);
  FpingClass fping;
  // An empty list starts nothing.
  EXPECT_EQ(fping.updateStatusAndRetChanges(), nullptr);
  // The script writes fping.args on every run, so its absence shows that no program was started.
  EXPECT_FALSE(std::filesystem::exists(root_.at("/fping.args")));

  fping.addHost("h1");
  take(fping.updateStatusAndRetChanges());
  // The flag and the file path form one argument, and 500 is the timeout in use until
  // setPingTimeOut changes it.
  EXPECT_EQ(root_.read("/fping.args"), "-f" + root_.at(kHostFile) + " -t500 -u\n");
  EXPECT_EQ(fping.setPingTimeOut(250), 0);
  take(fping.updateStatusAndRetChanges());
  EXPECT_EQ(root_.read("/fping.args"), "-f" + root_.at(kHostFile) + " -t250 -u\n");
}

TEST_F(FpingClassTest, ProgramThatCannotRunLeavesEveryHostUnknown) {
  struct Case {
    const char* what;
    bool install;
    mode_t mode;
  };
  const Case cases[] = {{"missing", false, 0}, {"not executable", true, 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Installed anew for each case, because the case before removed the program or took away its
    // execute permission.
    installScriptedFping();
    report("", 0);
    FpingClass fping;
    addAll(fping, {"a", "b"});
    EXPECT_EQ(take(fping.updateStatusAndRetChanges()), (Names{"a", "b"}));
    EXPECT_EQ(fping.getHostStatus("a"), 1);
    if (c.install)
      ASSERT_EQ(chmod(root_.at(kProgram).c_str(), c.mode), 0);
    else
      std::filesystem::remove(root_.at(kProgram));
    // The first cycle brought both hosts to 1, so the fall to 127 counts as a change. The cycle
    // after this one finds 127 again and returns null.
    EXPECT_EQ(take(fping.updateStatusAndRetChanges()), (Names{"a", "b"}));
    EXPECT_EQ(statuses(fping, {"a", "b"}), (std::vector<int>{127, 127}));
    // Never reported as reachable while the program cannot run.
    EXPECT_EQ(fping.updateStatusAndRetChanges(), nullptr);
  }
}

TEST_F(FpingClassTest, HostAddedDuringACycleStaysUnknownUntilPinged) {
  installScriptedFping();
  report("", 0);
  // Must exist before the cycle starts, or the script would run straight through without being
  // held.
  root_.write("/fping.wait", "");
  FpingClass fping;
  fping.addHost("old");

  strent* changed = nullptr;
  // The thread writes changed, so it is read only after the join.
  std::thread cycle([&] { changed = fping.updateStatusAndRetChanges(); });
  while (!std::filesystem::exists(root_.at("/fping.started")))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The file rewrite waits for the run; the entry is in the list already.
  std::thread adder([&] { fping.addHost("new"); });
  while (!fping.isHostInList("new")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Releasing the script only once "new" is in the list ensures that the addition falls inside the
  // running cycle.
  root_.write("/fping.go", "");
  cycle.join();
  adder.join();

  EXPECT_EQ(take(changed), (Names{"old"}));
  EXPECT_EQ(fping.getHostStatus("new"), 127);
  // fping.go is still there, so this run isn't held up.
  EXPECT_EQ(take(fping.updateStatusAndRetChanges()), (Names{"new"}));
  EXPECT_EQ(fping.getHostStatus("new"), 1);
}

TEST_F(FpingClassTest, ListChangesRaceCyclesSafely) {
  installScriptedFping();
  report("127.0.0.20\n", 1);
  FpingClass fping;
  fping.addHost("h0");
  std::atomic<bool> stop{false};
  std::thread cycles([&] {
    while (!stop) {
      freestrlst(fping.updateStatusAndRetChanges());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> changers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    changers.emplace_back([&fping, t] {
      const std::string name = "h" + std::to_string(t + 1);
      for (int i = 0; i < 15; ++i) {
        fping.addHost(name.c_str());
        fping.getHostStatus(name.c_str());
        fping.removeHost(name.c_str());
      }
    });
  }
  for (std::thread& changer : changers) changer.join();
  // Has to come before the join, since the cycling thread ends only when it sees the flag.
  stop = true;
  cycles.join();
  EXPECT_EQ(root_.read(kHostFile), "127.0.0.20\n");
  // One more cycle after the threads have ended, so that h0 is measured even if the background
  // loop did little.
  take(fping.updateStatusAndRetChanges());
  EXPECT_EQ(fping.getHostStatus("h0"), 0);
}

TEST_F(FpingClassTest, HostFileFollowsTheList) {
  const std::string path = root_.at(kHostFile);
  {
    FpingClass fping;
    EXPECT_FALSE(std::filesystem::exists(path));
    fping.addHosts("a,b", ',');
    // Puts a second entry for "a" in the list, while the file still gets a single line for its
    // address.
    fping.addHost("a");
    // One line per address, in list order.
    EXPECT_EQ(root_.read(kHostFile), "127.0.0.11\n127.0.0.12\n");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0600u);

    // Absent name: the file is not touched.
    fping.removeHost("zz");
    fping.removeHost(nullptr);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // An unchanged inode shows that the file wasn't replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);

    // Every entry of the name goes.
    fping.removeHost("a");
    // "a" was added twice and a single removeHost took out both entries.
    EXPECT_EQ(root_.read(kHostFile), "127.0.0.12\n");
    EXPECT_EQ(fping.isHostInList("a"), 0);
    EXPECT_EQ(fping.isHostInList("b"), 1);
    EXPECT_EQ(fping.isHostInList("B"), 0);
    EXPECT_EQ(fping.getHostStatus("a"), 127);

    // Added without a rewrite.
    EXPECT_EQ(fping.addHostEntry("c", 1), 0);
    EXPECT_EQ(fping.getHostStatus("c"), 1);
    EXPECT_EQ(root_.read(kHostFile), "127.0.0.12\n");
  }
  // The inner block has ended, so the destructor has run and taken the host file with it.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FpingClassTest, HostFileNeverWritesThroughALink) {
  root_.write("/victim", "keep\n");
  // The directory must exist before the link can be created in it.
  std::filesystem::create_directories(root_.at("/tmp"));
  std::filesystem::create_symlink(root_.at("/victim"), root_.at(kHostFile));
  FpingClass fping;
  fping.addHost("h");
  EXPECT_EQ(root_.read("/victim"), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(root_.at(kHostFile)));
  EXPECT_EQ(root_.read(kHostFile), "127.0.0.16\n");
}

TEST_F(FpingClassTest, HostMissingFromAnUnwrittenFileIsNotMeasured) {
  installScriptedFping();
  report("", 0);
  FpingClass fping;
  fping.addHost("a");
  // The host file's directory becomes a plain file: the next rewrite fails.
  std::filesystem::remove_all(root_.at("/tmp"));
  root_.write("/tmp", "");
  fping.addHost("b");
  // "b" is in the list but never reached the file, so the silent report doesn't make it reachable;
  // it stays at 127.
  EXPECT_EQ(take(fping.updateStatusAndRetChanges()), (Names{"a"}));
  EXPECT_EQ(fping.getHostStatus("b"), 127);

  std::filesystem::remove(root_.at("/tmp"));
  fping.writeListToFile();
  // "a" is already 1, so only "b" changes once the file has been written again.
  EXPECT_EQ(take(fping.updateStatusAndRetChanges()), (Names{"b"}));
}

TEST_F(FpingClassTest, NameThatIsNotOneTargetIsNeverMeasured) {
  installScriptedFping();
  report("", 0);
  FpingClass fping;
  const Names odd = {"a\n127.0.0.12", " b", "c d", "#e", ""};
  for (const std::string& name : odd) fping.addHost(name.c_str());
  fping.addHost("f");
  EXPECT_EQ(root_.read(kHostFile), "127.0.0.15\n");
  EXPECT_EQ(take(fping.updateStatusAndRetChanges()), (Names{"f"}));
  for (const std::string& name : odd) EXPECT_EQ(fping.getHostStatus(name.c_str()), 127) << name;
}

TEST_F(FpingClassTest, AddressErrorsAreCutAtTheirFirstBlank) {
  strent* lines = parsestr("h1 address not found\nh2\nno blank address not found\n", '\n');
  FpingClass fping;
  fping.checkAndUpdateAddrErr(lines);
  // The list is edited in place: "no blank address not found" is cut to "no", and "h2", which has
  // no blank, stays whole.
  EXPECT_EQ(names(lines), (Names{"h1", "h2", "no"}));
  freestrlst(lines);
  fping.checkAndUpdateAddrErr(nullptr);
}

TEST_F(FpingClassTest, SmallHelpers) {
  FpingClass fping;
  EXPECT_EQ(fping.checkUser(), geteuid() == 0 ? 0 : -1);
  HostEntry model{const_cast<char*>("x"), 0, nullptr, 7};
  HostEntry* copy = fping.createNewHostEnt(&model);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->name, "x");
  // The copy has its own name string, so freeHostEnt can release it without touching the model's
  // literal.
  EXPECT_NE(copy->name, model.name);
  EXPECT_EQ(copy->status, 0);
  EXPECT_EQ(copy->next, nullptr);
  FpingClass::freeHostEnt(copy);
}

}  // namespace
