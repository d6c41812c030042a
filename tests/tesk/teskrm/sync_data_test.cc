// The management server and a managed node in step, end to end: the
// server's classes in-process on its own root with a real qznoxeld, and
// node A on its own loopback address with its root, its qznoxeld and a
// scripted Vorda.ManagementServer whose SyncData answers what a test gives
// it. The server reaches node A through its Noxel node table, which the
// managed-node class fills.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/e2e_nodes.h"
#include "quelt/di/node_table_backend.h"
#include "server_with_nodes_fixture.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/NodeNoxelIface.h"

namespace {

using kelmo_e2e::json;
using kelmo_e2e::Node;
using kelmo_e2e::ScriptedManager;
using kelmo_test::RecordingActionResponse;
using quelt_cu::OwnedValue;

constexpr uint64_t kIdA = kelmo_test::kNodeIdA;
constexpr int32_t kSyncData = 0;
constexpr int32_t kUserComment = 36;

// Node A's management-server resource naming this server, with SyncData
// answering the given elements (none: an answer without output).
json managementServer(const json& answer, const std::string& server = "ms.example",
                      const std::string& manager_type = "Kelmo") {
  json fixture = json::parse(R"({"rm_name": "Test.MgmtServerA", "classes": [
      {"name": "Vorda.ManagementServer",
       "persistent": [["Hostname", "string"], ["ManagerType", "string"],
                      ["NodeNameList", "string_array"]]}]})");
  json action = {{"name", "SyncData"}};
  if (!answer.is_null()) action["answer"] = answer;
  fixture["classes"][0]["actions"] = json::array({action});
  fixture["classes"][0]["resources"] = json::array(
      {{{"Hostname", server}, {"ManagerType", manager_type}, {"NodeNameList", {"nodeA"}}}});
  return fixture;
}

// The same with a second resource that matches as well.
json twoManagementServers(const json& answer) {
  json fixture = managementServer(answer);
  fixture["classes"][0]["resources"].push_back(
      {{"Hostname", "ms.example"}, {"ManagerType", "Kelmo"}, {"NodeNameList", {"nodeA", "x"}}});
  return fixture;
}

class SyncDataTest : public kelmo_test::ServerWithNodesFixture {
 protected:
  void SetUp() override {
    ServerWithNodesFixture::SetUp();
    // A second name of node A's address, for the selections by name.
    root_.write("/etc/hosts", root_.read("/etc/hosts") + a_address_ + " nodeA2\n");
    // The node table is the server's qznoxeld's, where sessions find node A.
    quelt_di::installBackend(&quelt_di::linkBackend());
  }
  void TearDown() override {
    manager_a_.reset();
    ServerWithNodesFixture::TearDown();
  }

  // The server's classes, on an Orlet console or not, with node A managed
  // at its address (which its Noxel entry then carries).
  void begin(bool on_console = false) {
    if (on_console) root_.write("/opt/wendra/bin/lswendra", "");
    start();
    addNode({"nodeA", kIdA, "Managed", {a_address_}});
  }

  void serve(const json& fixture) {
    manager_a_.reset();
    manager_a_ = std::make_unique<ScriptedManager>(*node_a_, fixture);
  }

  RecordingActionResponse syncData(const char* host, std::vector<OwnedValue> input,
                                   bool with_input = true, int32_t action = kSyncData) {
    qz_structured_data_t* sd = nullptr;
    if (with_input) {
      sd = cu_new_sd(static_cast<uint32_t>(input.size()));
      for (size_t i = 0; i < input.size(); ++i)
        sd->elements[i] = {input[i].type(), input[i].value()};
    }
    RecordingActionResponse response;
    node(host)->invokeAction(&response, action, sd);
    std::free(sd);
    EXPECT_EQ(response.completions, 1);
    return response;
  }
  RecordingActionResponse syncData(const char* host = "nodeA") {
    std::vector<OwnedValue> input;
    input.push_back(OwnedValue::ofUint32(0));
    return syncData(host, std::move(input));
  }

  // The input of the last SyncData the node's manager was given.
  json lastSyncInput() {
    json input;
    for (const json& entry : manager_a_->requests())
      if (entry.value("name", "") == "SyncData") input = entry["input"];
    return input;
  }
  std::string column(const char* host, int32_t id) {
    OwnedValue value = node(host)->getAttrValue(id);
    return value.type() == QZ_CHAR_PTR && value.value().ptr_char ? value.value().ptr_char : "";
  }

  std::unique_ptr<ScriptedManager> manager_a_;
};

TEST_F(SyncDataTest, TheNodesNewHostnameIsTakenAndAnswered) {
  begin();
  serve(
      twoManagementServers(json::parse(R"([["uint32", 0], ["int32", 2], ["string", "nodeA2"]])")));
  RecordingActionResponse response = syncData();
  ASSERT_TRUE(response.errors_.empty()) << response.errors_[0].text;
  ASSERT_EQ(response.outputs_.size(), 1u);
  const qz_structured_data_t* output = response.outputs_[0].value().ptr_sd;
  ASSERT_EQ(output->element_count, 2u);
  EXPECT_EQ(output->elements[0].value.val_uint32, 0u);
  EXPECT_STREQ(output->elements[1].value.ptr_char, "nodeA2");
  ASSERT_NE(node("nodeA2"), nullptr);
  EXPECT_EQ(node("nodeA"), nullptr);
  // Of two matching resources, the first alone was asked.
  std::vector<std::string> asked;
  for (const json& entry : manager_a_->requests())
    if (entry.at("op") == "action") asked.push_back(entry.at("handle"));
  EXPECT_EQ(asked.size(), 1u);

  // Off a console: the cluster's type-model and serial number, this
  // server's primary host names and its names and address towards the node.
  const json input = lastSyncInput();
  ASSERT_EQ(input.size(), 9u) << input.dump();
  char* model = settings_->getClusterTM();
  char* serial = settings_->getClusterSNum();
  EXPECT_EQ(input[0], json::parse(R"(["uint32", 1])"));
  EXPECT_EQ(input[1], json::parse(R"(["int32", 10])"));
  EXPECT_EQ(input[2], json({"string", model}));
  EXPECT_EQ(input[3], json::parse(R"(["int32", 11])"));
  EXPECT_EQ(input[4], json({"string", serial}));
  std::free(model);
  std::free(serial);
  EXPECT_EQ(input[5], json::parse(R"(["int32", 8])"));
  EXPECT_EQ(input[6][0], "string_array");
  EXPECT_EQ(input[7], json::parse(R"(["int32", 1000])"));
  EXPECT_EQ(input[8][0], "string_array");
}

TEST_F(SyncDataTest, OnAConsoleTheRequestHasFiveElements) {
  begin(true);
  serve(managementServer(json::parse(R"([["uint32", 0]])")));
  RecordingActionResponse response = syncData();
  EXPECT_TRUE(response.errors_.empty());
  const json input = lastSyncInput();
  ASSERT_EQ(input.size(), 5u) << input.dump();
  EXPECT_EQ(input[0], json::parse(R"(["uint32", 1])"));
  EXPECT_EQ(input[1], json::parse(R"(["int32", 8])"));
  EXPECT_EQ(input[3], json::parse(R"(["int32", 1000])"));
  EXPECT_EQ(input[4][0], "string_array");
}

TEST_F(SyncDataTest, AnswersThatChangeNothingOrAreRefused) {
  begin();
  struct Case {
    const char* what;
    json answer;
    int32_t error_id;  // 0: no error
    size_t outputs;
    std::string comment_after;
  };
  const std::vector<Case> cases = {
      {"no values: the completion only", json::parse(R"([["uint32", 0]])"), 0, 0, ""},
      {"no output at all", json(), 0, 0, ""},
      {"a read-only attribute refuses the whole update",
       json::parse(R"([["uint32", 0], ["int32", 36], ["string", "renamed"],
                       ["int32", 24], ["uint64_array", [5]]])"),
       0x10005, 0, ""},
      // Ids beyond the class and values of another type than the
      // attribute's are not taken; the rest is.
      {"foreign ids and types are left out",
       json::parse(R"([["uint32", 0], ["int32", 99], ["string", "x"], ["int32", -1],
                       ["string", "y"], ["int32", 2], ["int32", 7], ["int32", 36],
                       ["string", "renamed"], ["int32", 20]])"),
       0, 1, "renamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(managementServer(c.answer));
    RecordingActionResponse response = syncData();
    if (c.error_id) {
      ASSERT_EQ(response.errors_.size(), 1u);
      EXPECT_EQ(response.errors_[0].error_id, c.error_id);
    } else {
      EXPECT_TRUE(response.errors_.empty()) << response.errors_[0].text;
    }
    EXPECT_EQ(response.outputs_.size(), c.outputs);
    EXPECT_EQ(column("nodeA", kUserComment), c.comment_after);
    EXPECT_EQ(column("nodeA", kMNHostname), "nodeA");
  }
}

TEST_F(SyncDataTest, BadRequestsAndAMissingResourceAreAnsweredWithTheirErrors) {
  begin();
  serve(managementServer(json::parse(R"([["uint32", 0]])")));
  auto input = [](std::vector<uint32_t> values) {
    std::vector<OwnedValue> out;
    for (uint32_t v : values) out.push_back(OwnedValue::ofUint32(v));
    return out;
  };
  for (auto [what, response] : std::vector<std::pair<const char*, RecordingActionResponse>>{
           {"flag 1", syncData("nodeA", input({1}))},
           {"two elements", syncData("nodeA", input({0, 0}))},
           {"no input", syncData("nodeA", {}, false)}}) {
    SCOPED_TRACE(what);
    ASSERT_EQ(response.errors_.size(), 1u);
    EXPECT_EQ(response.errors_[0].error_id, 0x10a);
    EXPECT_EQ(response.errors_[0].text, "2655-050 Invalid input to action.\n");
  }
  RecordingActionResponse other = syncData("nodeA", input({0}), true, 1);
  ASSERT_EQ(other.errors_.size(), 1u);
  EXPECT_EQ(other.errors_[0].error_id, 0x1000e);
  EXPECT_EQ(lastSyncInput(), json());  // none of these reached the node

  // A resource of another server, or of another manager type, is none of
  // this server's.
  for (const json& fixture : {managementServer(json(), "other.example"),
                              managementServer(json(), "ms.example", "Other")}) {
    serve(fixture);
    RecordingActionResponse response = syncData();
    ASSERT_EQ(response.errors_.size(), 1u);
    EXPECT_EQ(response.errors_[0].error_id, 0x10b);
    EXPECT_EQ(response.errors_[0].text,
              "2655-057 Could not find a resource corresponding to this management server on "
              "the node.\n");
  }
}

TEST_F(SyncDataTest, UndefiningANodeThatIsUpUndefinesItsManagementServerEntry) {
  begin();
  serve(managementServer(json()));
  auto undefined = [&] {
    int count = 0;
    for (const json& entry : manager_a_->requests()) count += entry.at("op") == "undefine";
    return count;
  };
  auto undefine = [&](const char* host) {
    kelmo_test::RecordingUndefineResponse response;
    const qz_resource_handle_t handle = *node(host)->getResourceHandle();
    nodes_->undefineResources(&response, nullptr, &handle, 1);
    ASSERT_EQ(response.answers_.size(), 1u);
    EXPECT_EQ(response.answers_[0].error.error_id, 0);
  };
  // Down: the entry stays.
  nodes_->setHeartbeat("nodeA", kNodeStatusDown);
  undefine("nodeA");
  EXPECT_EQ(undefined(), 0);
  // Up with a node id: the entry goes.
  addNode({"nodeA", kIdA, "Managed", {a_address_}});
  nodes_->setHeartbeat("nodeA", kNodeStatusUp);
  undefine("nodeA");
  EXPECT_EQ(undefined(), 1);
  EXPECT_EQ(node("nodeA"), nullptr);
}

TEST_F(SyncDataTest, RemovingAManagementServerEntryThatIsNotThereIsNoFailure) {
  begin();
  serve(managementServer(json(), "other.example"));
  NodeNoxelIface client;
  EXPECT_EQ(client.removeMgmtSvrInfo("nodeA", "ms.example"), 0);
  EXPECT_EQ(client.removeMgmtSvrInfo("", "ms.example"), -1);
  EXPECT_EQ(client.removeMgmtSvrInfo("nodeA", std::string(300, 'm').c_str()), -1);
  EXPECT_EQ(client.removeMgmtSvrInfo("nodeA", "other.example"), 0);
  int undefined = 0;
  for (const json& entry : manager_a_->requests()) undefined += entry.at("op") == "undefine";
  EXPECT_EQ(undefined, 1);
}

TEST_F(SyncDataTest, TheClientReadsThePairsOfTheAnswerAndBuildsItsSelectionFromBothHosts) {
  begin();
  json answer = json::parse(R"([["uint32", 0], ["int32", 5], ["string", "x"], ["int32", 99],
      ["string", "y"], ["int32", 20], ["uint64", 77], ["int32", 44],
      ["string_array", ["10.0.0.1"]]])");
  for (int i = 0; i < 32; ++i) {  // more pairs than the 30 records of room
    answer.push_back({"int32", 36});
    answer.push_back({"string", "c" + std::to_string(i)});
  }
  answer.push_back({"int32", 24});  // without a partner: not read
  serve(managementServer(answer));
  NodeNoxelIface client;
  std::vector<OwnedValue> values;
  values.push_back(OwnedValue::ofUint32(1));
  qz_structured_data_t* input = cu_new_sd(1);
  input->elements[0] = {values[0].type(), values[0].value()};
  uint32_t count = 99;
  cu_error_t* err = nullptr;
  rm_attribute_value_t* records = client.syncNodeData("nodeA", "ms.example", input, &count, &err);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(err, nullptr);
  ASSERT_EQ(count, 35u);
  EXPECT_EQ(records[0].rm_attribute_id, 5);
  EXPECT_STREQ(records[0].rm_value.ptr_char, "x");
  EXPECT_EQ(records[1].rm_attribute_id, 20);
  EXPECT_EQ(records[1].rm_value.val_uint64, 77u);
  EXPECT_EQ(records[2].rm_attribute_id, 44);
  EXPECT_EQ(records[2].rm_data_type, QZ_CHAR_PTR_ARRAY);
  EXPECT_EQ(records[2].rm_value.ptr, nullptr);
  EXPECT_STREQ(records[34].rm_value.ptr_char, "c31");
  for (uint32_t i = 0; i < count; ++i)
    if (records[i].rm_data_type == QZ_CHAR_PTR) std::free(records[i].rm_value.ptr_char);
  std::free(records);
  EXPECT_NE(trace().find("syncNodeData: Select Str [Hostname IN {\"ms.example\",\"" + ms_address_ +
                         "\"} && ManagerType == \"Kelmo\" && NodeNameList IN {\"nodeA\",\"" +
                         a_address_ + "\"}]"),
            std::string::npos);

  // A server name the resolver does not know stands alone; equal names
  // give one list for both.
  for (const char* server : {"unknown.example", "nodeA"}) {
    err = nullptr;
    EXPECT_EQ(client.syncNodeData("nodeA", server, input, &count, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(cu_error_msg_num(err), 57);
    cu_rel_error_1(err);
  }
  EXPECT_NE(trace().find("Hostname IN {\"unknown.example\"} &&"), std::string::npos);
  const std::string node_list = "{\"nodeA\",\"" + a_address_ + "\"}";
  EXPECT_NE(trace().find("Hostname IN " + node_list +
                         " && ManagerType == \"Kelmo\" && "
                         "NodeNameList IN " +
                         node_list),
            std::string::npos);

  // Names too long for the selection are refused before any node is asked.
  const size_t asked = manager_a_->requests().size();
  err = nullptr;
  EXPECT_EQ(client.syncNodeData("nodeA", std::string(2000, 'm').c_str(), input, &count, &err),
            nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cu_error_msg_num(err), 49);
  cu_rel_error_1(err);
  EXPECT_EQ(manager_a_->requests().size(), asked);
  std::free(input);
}

}  // namespace
