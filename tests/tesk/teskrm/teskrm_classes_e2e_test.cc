// The domain settings and network-interface classes end to end: a real
// qznoxeld, a resource manager process hosting the daemon's classes on the
// real framework, and qzrsrc as the client, all under a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/security.h"
#include "console_stand_ins.h"
#include "quelt/noxel/noxel_fixture.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"
#include "stored_rows.h"
#include "support/hex_text.h"
#include "support/monitor_commands.h"
#include "support/scripted_command.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TESKRMRmcp.h"
#include "teskrm_e2e_fixture.h"

namespace {

using kelmo_test::bytesOfHex;
using kelmo_test::hexText;
using kelmo_test::kRmTrace;
using kelmo_test::Outcome;
using kelmo_test::storeNodes;
using kelmo_test::TeskClassesEndToEnd;
using nlohmann::json;
using namespace std::chrono_literals;

// Changes are checked by two routes: the stored settings row, read back through settings(), and
// the daemon's own heartbeat table, read through noxel-tables. A value that was stored but never
// passed on would satisfy the first and fail the second.
TEST_F(TeskClassesEndToEnd, SettingsAreServedCheckedTunedAndKeptAcrossARestart) {
  json first = settings();
  EXPECT_EQ(first.size(), 30u);
  EXPECT_EQ(first["Frequency"], 12);
  EXPECT_EQ(first["Sensitivity"], 8);
  EXPECT_EQ(first["RegSyncDelay"], 1);
  EXPECT_EQ(first["AddUnrecognizedNodes"], 0);
  EXPECT_EQ(first["PowerPollingInterval"], 300);
  EXPECT_EQ(first["RemoteShell"], "/usr/bin/ssh");
  EXPECT_EQ(first["RemoteCopyCmd"], "/usr/bin/scp");
  EXPECT_EQ(first["ClusterTM"], "5512-330");
  EXPECT_EQ(first["TFTPpackage"], "tftp-hpa");
  EXPECT_EQ(first["NetworkInstallProtocol"], "nfs");
  // The list holds the id of the one node the fixture's daemon runs as.
  EXPECT_EQ(first["NodeIDs"], json::array({noxel_.config().node_id}));

  // Both assignments travel in one command and both are accepted, but not both are kept as given:
  // Frequency stays 40, while the interval of 5 is raised to 30, as the later read of the row
  // shows.
  Outcome accepted =
      qzrsrc({"set", "Vorda.TeskCtrl", "-s", "", "Frequency=40", "PowerPollingInterval=5"});
  EXPECT_EQ(accepted.exit, 0) << accepted.err;
  // Sensitivity was not part of the command, so the heartbeat table must still carry the 8 from
  // the first read beside the new frequency.
  json tables = qzrsrcJson({"noxel-tables"});
  EXPECT_EQ(tables["heartbeat"]["frequency"], 40);
  EXPECT_EQ(tables["heartbeat"]["sensitivity"], 8);

  struct Refused {
    const char* assignment;
    const char* message;
  };
  // One assignment per command, so that a refusal is tied to its own message number and cannot
  // hide behind another one.
  for (const Refused& r :
       {Refused{"Frequency=900", "2655-066"}, Refused{"Sensitivity=1", "2655-067"},
        Refused{"RemoteShell=", "2655-058"}, Refused{"BMCConsoleKeepAlive=2", "2655-085"}}) {
    Outcome refused = qzrsrc({"set", "Vorda.TeskCtrl", "-s", "", r.assignment});
    EXPECT_EQ(refused.exit, 1) << r.assignment;
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
  }
  // Read after the refusals to show that they changed nothing: Frequency is the accepted 40, not
  // 900, and RemoteShell was not emptied.
  json changed = settings();
  EXPECT_EQ(changed["Frequency"], 40);
  EXPECT_EQ(changed["Sensitivity"], 8);
  EXPECT_EQ(changed["RemoteShell"], "/usr/bin/ssh");
  EXPECT_EQ(changed["PowerPollingInterval"], 30);

  // A restart keeps the settings; a console marker file now under the root
  // switches the console behaviour on.
  stopManager();
  // The manager flushes its trace as it exits, so the file is read once stopManager has returned.
  EXPECT_NE(root_.read(kRmTrace).find("We are not running on the Yoska Ostrel"), std::string::npos);
  // Written between the stop and the start, so the first run started without the marker and the
  // second one starts with it.
  root_.write("/opt/wendra/bin/lswendra", "#!/bin/sh\n");
  startManager();
  json restarted = settings();
  EXPECT_EQ(restarted["Frequency"], 40);
  EXPECT_EQ(restarted["PowerPollingInterval"], 30);
  EXPECT_EQ(qzrsrcJson({"noxel-tables"})["heartbeat"]["frequency"], 40);
  EXPECT_NE(root_.read(kRmTrace).find("We are running on the Orlet"), std::string::npos);
}

// The status takes the whole route: qzrsrc reports it to the noxel daemon, the resource manager
// updates the interface row, and a second qzrsrc that watches the class prints the change.
TEST_F(TeskClassesEndToEnd, InterfaceStatusFromTheNoxelDaemonReachesAWatchingClient) {
  // The node number 5 and the address must agree with the noxel-status reports further down, which
  // name their interface by these two values.
  json defined = qzrsrcJson(
      {"define", "Vorda.MNNetworkInterface", "Name=n1", "UniversalId=5", "IPAddress=127.101.0.1"});
  EXPECT_TRUE(defined["handle"].is_string());
  // With a name alone, and neither node number nor address, the define is refused.
  Outcome refused = qzrsrc({"define", "Vorda.MNNetworkInterface", "Name=n2"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("2655-005"), std::string::npos) << refused.err;

  // The watcher runs beside the test and ends by itself after one event because of the count of 1.
  // Its exit is therefore the sign that the event arrived.
  kelmo_test::ChildProcess watcher(QZRSRC_PATH,
                                   {"--json", "watch", "Vorda.MNNetworkInterface", "Status==1",
                                    "-a", "Status", "-a", "IPAddress", "--count", "1"},
                                   {{"QUELT_ROOT", root_.path()}}, root_.path() + "/watch");
  // Resend until the watcher's registration is in place (it answers on the first change).
  bool seen = kelmo_test::waitFor(
      [&] {
        // Status goes to 1 and back to 0 in each round, so that the next round's 1 is a change
        // again. Without the 0, a watcher that registered after the first report would wait for a
        // change that never comes.
        qzrsrc({"noxel-status", "ip", "--node", "5", "127.101.0.1=1"});
        qzrsrc({"noxel-status", "ip", "--node", "5", "127.101.0.1=0"});
        return watcher.wait(200ms).has_value();
      },
      20s);
  // Read before the assertion, whose failure message prints the end of it. The size is compared
  // first because the subtraction is unsigned: 5000 characters are printed from position 1000,
  // while 3000 are printed from 0 instead of wrapping around.
  const std::string rm_trace = root_.read(kRmTrace);
  ASSERT_TRUE(seen) << "watcher: " << watcher.standardError()
                    << "\nmanager: " << manager_->standardError() << "\nmanager trace (end):\n"
                    << rm_trace.substr(rm_trace.size() > 4000 ? rm_trace.size() - 4000 : 0);
  // The output is parsed as a single JSON value, which holds because the watcher stops after one
  // event.
  json event = json::parse(watcher.standardOutput());
  EXPECT_EQ(event["class"], "Vorda.MNNetworkInterface");
  EXPECT_EQ(event["attrs"]["IPAddress"], "127.101.0.1");
  EXPECT_EQ(event["attrs"]["Status"], 1) << event.dump();
}

// Covers two things on the same stored nodes: who gets pinged and what status comes out, and which
// interface rows are made from the stored addresses.
TEST_F(TeskClassesEndToEnd, PingStatusOfMinimallyManagedNodesAndStoredNodesAcrossARestart) {
  // SetUp has already started a manager. It is stopped so that the rows are in place before the
  // next start reads them.
  stopManager();
  // The three nodes carry one, no and two addresses, which gives the three interface rows expected
  // below. Two of them are MinManaged, and these are the two hosts the ping cycle reports.
  storeNodes({{"127.0.0.1", "MinManaged", {"127.0.0.1"}},
              {"127.255.255.255", "MinManaged", {}},
              {"127.0.0.3", "Managed", {"127.0.0.3", "127.101.0.3"}}},
             noxel_.config().node_id);
  // Without the ping program every host stays undetermined; once it is in
  // place the next cycles report who answers.
  startManager();
  // Two events are awaited, one for each MinManaged node.
  kelmo_test::ChildProcess watcher(QZRSRC_PATH,
                                   {"--json", "watch", "Vorda.ManagedNode", "Status!=127", "-a",
                                    "Hostname", "-a", "Status", "--count", "2"},
                                   {{"QUELT_ROOT", root_.path()}}, root_.path() + "/watch-ping");
  // A host's status changes once here, when ping appears, and is not resent as in the interface
  // test. The watcher must be registered before that, hence the pause ahead of the installation.
  std::this_thread::sleep_for(500ms);  // the watcher registers
  ASSERT_TRUE(kelmo_test::installSystemPing(root_));
  ASSERT_TRUE(watcher.wait(20s).has_value()) << watcher.standardError();
  // Keyed by host name, so the two events may arrive in either order.
  std::map<std::string, int> statuses;
  std::istringstream events(watcher.standardOutput());
  // The watcher prints one JSON object per line. Blank lines are skipped because json::parse
  // throws on empty text.
  for (std::string line; std::getline(events, line);) {
    if (line.empty()) continue;
    json event = json::parse(line);
    statuses[event["attrs"]["Hostname"].get<std::string>()] = event["attrs"]["Status"].get<int>();
  }
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"127.0.0.1", 1}, {"127.255.255.255", 0}}))
      << watcher.standardOutput();
  // Each ping cycle is traced with how many hosts it pinged and changed.
  EXPECT_NE(root_.read(kRmTrace).find("FpingClass::updateStatusAndRetChanges: pinged 2 hosts, 2 "
                                      "changed"),
            std::string::npos);

  // Gives one "name address" string per row, sorted so that the order of the listing does not
  // matter. Repeated rows stay in the vector, which lets the comparison after the restart catch
  // doubled ones.
  auto interfaces = [&] {
    std::vector<std::string> rows;
    for (const json& row : qzrsrcJson({"show", "Vorda.MNNetworkInterface", "Name", "IPAddress"}))
      rows.push_back(row["persistent"]["Name"].get<std::string>() + " " +
                     row["persistent"]["IPAddress"].get<std::string>());
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const std::vector<std::string> rows = {"127.0.0.1 127.0.0.1", "127.0.0.3 127.0.0.3",
                                         "127.0.0.3 127.101.0.3"};
  EXPECT_EQ(interfaces(), rows);
  // The count covers all three nodes, including the one that is not pinged.
  json count = qzrsrcJson({"action", "Vorda.ManagedNode", "getNumResources"});
  EXPECT_NE(count.dump().find("\"value\":3"), std::string::npos) << count.dump();

  // A restart brings the stored nodes back, with their interface rows once.
  stopManager();
  startManager();
  EXPECT_EQ(qzrsrcJson({"list", "Vorda.ManagedNode"}).size(), 3u);
  // Equal vectors mean that the restart neither lost an interface row nor added a second copy.
  EXPECT_EQ(interfaces(), rows);
}

// The node-group table of the Noxel daemon as qzrsrc shows it: group name
// to members.
std::map<std::string, std::vector<std::string>> noxelGroups(const json& tables) {
  // Members keep the order of the daemon's table, so a comparison with the registry's groups
  // checks order as well as content.
  std::map<std::string, std::vector<std::string>> groups;
  for (const json& entry : tables["node_groups"]["groups"])
    groups[entry["name"].get<std::string>()] = entry["members"].get<std::vector<std::string>>();
  return groups;
}

// After each round of changes the registry's groups are checked against expected lists, then
// compared with the daemon's table, so both sides have to follow.
TEST_F(TeskClassesEndToEnd, NodeGroupsFollowTheirMembersAndTheNoxelTableFollowsThem) {
  stopManager();
  // The nodes differ in mode and model so that a selection on both can be told from one on either:
  // n4 has model m1 but is MinManaged, and n2 is Managed but has model m2.
  storeNodes({{"n1", "Managed", {"127.102.0.1"}, "m1"},
              {"n2", "Managed", {"127.102.0.2"}, "m2"},
              {"n3", "Managed", {"127.102.0.3"}, "m1"},
              {"n4", "MinManaged", {}, "m1"}},
             noxel_.config().node_id);
  startManager();

  // The registry's groups, name to expanded members, read through qzrsrc.
  auto registryGroups = [&] {
    // Uses the expanded list rather than MemberList, so nested groups and selections appear as
    // plain node names.
    std::map<std::string, std::vector<std::string>> groups;
    for (const json& row : qzrsrcJson({"show", "Vorda.NodeGroup", "Name", "ExpMemberList"}))
      groups[row["persistent"]["Name"].get<std::string>()] =
          row["persistent"]["ExpMemberList"].get<std::vector<std::string>>();
    return groups;
  };
  // Compares complete maps: a group missing on either side fails just like a wrong member.
  auto tablesMatch = [&] { return noxelGroups(qzrsrcJson({"noxel-tables"})) == registryGroups(); };
  auto members = [&](const std::string& group) {
    // Returns the answer as raw JSON text, in which callers search for a node name.
    return qzrsrcJson({"action", "Vorda.NodeGroup", "GetMembers", "-s", "Name==\"" + group + "\""})
        .dump();
  };

  EXPECT_EQ(qzrsrc({"define", "Vorda.NodeGroup", "Name=static", "MemberList=n1,n2,n3"}).exit, 0);
  // Of the m1 nodes n1, n3 and n4, the mode condition drops n4, which leaves n1 and n3.
  EXPECT_EQ(qzrsrc({"define", "Vorda.NodeGroup", "Name=models",
                    "SelectStr=HWModel==\"m1\" && Mode==\"Managed\""})
                .exit,
            0);
  // A plus sign brings in a group and a minus sign takes a node out: n1, n2, n3 from static, less
  // n2, gives n1 and n3. The nested group must already exist, since an unknown one is refused
  // further down.
  EXPECT_EQ(qzrsrc({"define", "Vorda.NodeGroup", "Name=outer", "MemberList=+static,-n2"}).exit, 0);
  auto groups = registryGroups();
  EXPECT_EQ(groups["static"], (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(groups["models"], (std::vector<std::string>{"n1", "n3"}));
  EXPECT_EQ(groups["outer"], (std::vector<std::string>{"n1", "n3"}));
  EXPECT_TRUE(tablesMatch());
  EXPECT_NE(members("models").find("n3"), std::string::npos);

  // Nesting refusals answer their messages.
  Outcome cyclic =
      qzrsrc({"set", "Vorda.NodeGroup", "-s", "Name==\"static\"", "MemberList=+outer"});
  // The outer group already contains static, so adding it to static would close a loop.
  EXPECT_NE(cyclic.exit, 0);
  EXPECT_NE((cyclic.out + cyclic.err).find("2655-023"), std::string::npos) << cyclic.err;
  Outcome missing = qzrsrc({"define", "Vorda.NodeGroup", "Name=bad", "MemberList=+nosuch"});
  EXPECT_NE(missing.exit, 0);
  EXPECT_NE((missing.out + missing.err).find("2655-056"), std::string::npos) << missing.err;

  // Members added and removed through the actions reach the nesting group.
  EXPECT_EQ(
      qzrsrc({"action", "Vorda.NodeGroup", "AddMembers", "-s", "Name==\"static\"", "str[]:n4"})
          .exit,
      0);
  EXPECT_EQ(
      qzrsrc({"action", "Vorda.NodeGroup", "RemMembers", "-s", "Name==\"static\"", "str[]:n1"})
          .exit,
      0);
  // Static was n1, n2, n3; adding n4 and removing n1 leaves n2, n3, n4. The outer group was not
  // edited itself, yet becomes n3, n4 because its exclusion of n2 still applies.
  groups = registryGroups();
  EXPECT_EQ(groups["static"], (std::vector<std::string>{"n2", "n3", "n4"}));
  EXPECT_EQ(groups["outer"], (std::vector<std::string>{"n3", "n4"}));
  EXPECT_TRUE(tablesMatch());

  // Undefining the nested group answers its error; the other group goes.
  Outcome undefined =
      qzrsrc({"undefine", "Vorda.NodeGroup", "-s", "Name==\"static\" || Name==\"models\""});
  // One command selects two groups and succeeds in part: static is still nested in outer and
  // stays, while models is removed.
  EXPECT_NE((undefined.out + undefined.err).find("2655-019"), std::string::npos) << undefined.err;
  groups = registryGroups();
  EXPECT_EQ(groups.count("models"), 0u);
  EXPECT_EQ(groups.count("static"), 1u);
  EXPECT_TRUE(tablesMatch());

  // Nodes that changed while the daemon was down: the groups are recomputed
  // at the start and the table follows.
  EXPECT_EQ(qzrsrc({"define", "Vorda.NodeGroup", "Name=all", "SelectStr=*"}).exit, 0);
  stopManager();
  storeNodes({{"n5", "Managed", {"127.102.0.5"}, "m1"}}, noxel_.config().node_id);
  startManager();
  groups = registryGroups();
  EXPECT_EQ(groups["all"], (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  // Built from the explicit list of static, this group does not pick up n5.
  EXPECT_EQ(groups["outer"], (std::vector<std::string>{"n3", "n4"}));
  EXPECT_TRUE(tablesMatch());
}

}  // namespace

// ---- The node-authentication class ------------------------------------------------

constexpr const char* kCec = "9117-MMA*10ABCDE";
// Lies under the temporary root and differs from the path that SetUp writes its starting entries
// to.
constexpr const char* kAcl = "/var/qz/cfg/qznoxel.acls";

// The signature a node of the CEC makes over its request's strings and key.
std::string signFields(const std::vector<std::pair<qz_data_type_t, std::string>>& fields,
                       const std::string& key) {
  // The elements hold bare pointers into these binaries and into the caller's strings, so both
  // must stay alive until signSD has returned. The order of the fields is part of what is signed.
  std::vector<qz_binary_t*> binaries;
  std::vector<qz_sd_element_t> elements;
  for (const auto& [type, text] : fields) {
    // The type decides which member of the value is set: binaries carry their own length, while
    // strings are passed by pointer and end at the first zero byte.
    qz_sd_element_t element{type, {}};
    if (type == QZ_BINARY_PTR) {
      binaries.push_back(cu_new_binary(text.data(), static_cast<uint32_t>(text.size())));
      element.value.ptr_binary = binaries.back();
    } else {
      element.value.ptr_char = const_cast<char*>(text.c_str());
    }
    elements.push_back(element);
  }
  // Borrows the caller's key and is not released here, unlike the signature buffer, which signSD
  // fills.
  sec_buffer_s key_buffer{static_cast<uint32_t>(key.size()), const_cast<char*>(key.data())};
  sec_buffer_s signature{0, nullptr};
  EXPECT_EQ(KELMO_COMMON::signSD(elements.data(), static_cast<int32_t>(elements.size()),
                                 &key_buffer, &signature),
            0);
  // Copied out before the release below frees the buffer.
  std::string bytes(static_cast<const char*>(signature.value), signature.length);
  sec_release_buffer(&signature);
  for (qz_binary_t* binary : binaries) free(binary);
  return bytes;
}

class NodeAuthenticateEndToEnd : public TeskClassesEndToEnd {
 protected:
  void SetUp() override {
    root_.write("/usr/sbin/quelt/cfg/qznoxel.acls", "OTHER\n\troot@LOCALHOST\t* rw\n");
    kelmo_test::installConsoleStandIns(root_);
    TeskClassesEndToEnd::SetUp();
    cec_key_ = kelmo_test::pushedConsoleKey(root_);
    // A key of the wrong length ends the setup here, since the requests below are signed with it.
    ASSERT_EQ(cec_key_.size(), SEC_SECRET_KEY_LENGTH) << root_.read("/pushed.key");
  }

  // setACL of a node for the CEC, signed; extra typed elements follow.
  Outcome setACL(const std::string& host, const std::string& node_key,
                 const std::vector<std::string>& extra = {}) {
    // Signs the same values, in the same order, that follow the signature in the arguments. The
    // extra elements are not covered by it.
    std::string signature = signFields({{QZ_CHAR_PTR, "lpar7"},
                                        {QZ_CHAR_PTR, kCec},
                                        {QZ_BINARY_PTR, node_key},
                                        {QZ_CHAR_PTR, host}},
                                       cec_key_);
    std::vector<std::string> args = {"--json",
                                     "action",
                                     "Vorda.NodeAuthenticate",
                                     "setACL",
                                     "bin:0x" + hexText(signature),
                                     "str:lpar7",
                                     std::string("str:") + kCec,
                                     "bin:0x" + hexText(node_key),
                                     "str:" + host};
    args.insert(args.end(), extra.begin(), extra.end());
    return qzrsrc(args);
  }

  Outcome clearACL(const std::string& host) {
    // No node key is sent when clearing, so the signature covers three strings instead of four.
    std::string signature =
        signFields({{QZ_CHAR_PTR, "lpar7"}, {QZ_CHAR_PTR, kCec}, {QZ_CHAR_PTR, host}}, cec_key_);
    return qzrsrc({"--json", "action", "Vorda.NodeAuthenticate", "clearACL",
                   "bin:0x" + hexText(signature), "str:lpar7", std::string("str:") + kCec,
                   "str:" + host});
  }

  // Set in SetUp and used both to sign requests and to check the signature in the answer.
  std::string cec_key_;
};

TEST_F(NodeAuthenticateEndToEnd, SetACLAndClearACLEditTheFileTheTokenStoreAndRefreshQznoxeld) {
  Outcome set = setACL("node1.example", "NODE1-KEY");
  ASSERT_EQ(set.exit, 0) << set.err;
  // The answer holds two values: the server's public key and a signature over it.
  json answer = json::parse(set.out)["output"][0];
  ASSERT_EQ(answer.size(), 2u) << set.out;
  const std::string own_key = bytesOfHex(answer[0]["value"]);
  EXPECT_EQ(own_key.size(), SEC_HOST_PUBLIC_KEY_LENGTH);
  // Signing the returned key again with the shared CEC key must give the same bytes, which shows
  // that the server signed with that key.
  EXPECT_EQ(bytesOfHex(answer[1]["value"]), signFields({{QZ_BINARY_PTR, own_key}}, cec_key_));

  // Kept whole, because the refused request below must leave exactly this text.
  const std::string acl = root_.read(kAcl);
  EXPECT_NE(acl.find("root@node1.example\t* rw # grant root on node1.example r/w access"),
            std::string::npos)
      << acl;
  EXPECT_NE(acl.find("node1.example\t* r  # everyone else on node1.example has read-only access"),
            std::string::npos);
  // The store keeps the host name, a tab and the key in hexadecimal.
  EXPECT_NE(root_.read("/var/qz/sec/trusted_hosts").find("node1.example\t" + hexText("NODE1-KEY")),
            std::string::npos);
  // Each edit asked qznoxeld to read the file again.
  EXPECT_TRUE(kelmo_test::waitFor(
      [&] { return noxel_.traceText().find("acl file reread") != std::string::npos; }, 10s))
      << noxel_.traceText();

  // A name the node does not own (the server's own): refused, the file
  // unchanged byte for byte.
  Outcome stolen = setACL("node1.example", "NODE1-KEY", {"str[]:node1.example,node-under-test"});
  EXPECT_NE(stolen.exit, 0);
  EXPECT_NE(stolen.err.find("2655-201"), std::string::npos) << stolen.err;
  EXPECT_EQ(root_.read(kAcl), acl);

  Outcome cleared = clearACL("node1.example");
  ASSERT_EQ(cleared.exit, 0) << cleared.err;
  // Searching for the bare host name covers both entries, root's and the one for everyone else.
  EXPECT_EQ(root_.read(kAcl).find("node1.example"), std::string::npos) << root_.read(kAcl);
  EXPECT_EQ(root_.read("/var/qz/sec/trusted_hosts").find("node1.example"), std::string::npos);
}
