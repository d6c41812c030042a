// Fixture for the node-group class in-process: the managed-node fixture with
// Vorda.NodeGroup made after the managed-node class, a real node-table store
// under the root whose node-group answers a test can make fail, and helpers
// that define groups and run their actions as a client would.
#ifndef KELMO_TESTS_TESK_TESKRM_NODE_GROUP_FIXTURE_H
#define KELMO_TESTS_TESK_TESKRM_NODE_GROUP_FIXTURE_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "managed_node_fixture.h"
#include "quelt/di/node_table_store.h"
#include "tesk/teskrm/NodeGroup.h"

namespace kelmo_test {

// The node tables in a file under the root. Managed-node entries are taken
// without being kept (these tests look at groups only); a node-group offer
// or commit answers refuse_groups when it is set, and an offer of a group
// named by refuseGroupNamed is refused with its code.
class GroupTableStore : public quelt_di::NodeTableStore {
 public:
  using NodeTableStore::NodeTableStore;
  using Result = quelt_di::Result;
  Result offerManagedNode(quelt_di::TransactionId, const quelt_di::ManagedNodeEntry&) override {
    return {};
  }
  Result offerNodeGroup(quelt_di::TransactionId id,
                        const quelt_di::NodeGroupEntry& entry) override {
    if (refuse_groups != 0) return Result::failure(refuse_groups, "refused by the test");
    if (const int code = refusal(entry.name)) {
      ++refused_offers;
      return Result::failure(code, "refused by the test");
    }
    ++group_offers;
    return NodeTableStore::offerNodeGroup(id, entry);
  }
  // Refuses the offers of one group name from now on with the code ("":
  // refuses none any more).
  void refuseGroupNamed(const std::string& name, int code = DI_RC_LOCKED) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (name.empty())
      refused_.clear();
    else
      refused_[name] = code;
  }
  void allowGroupNamed(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    refused_.erase(name);
  }
  // How often a group of that name was offered, refused or not.
  int offersOf(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    return offers_[name];
  }
  // Group name to members.
  std::map<std::string, std::vector<std::string>> groups() {
    std::vector<quelt_di::NodeGroupEntry> entries;
    nodeGroups(&entries);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& entry : entries) out[entry.name] = entry.members;
    return out;
  }
  std::atomic<int> refuse_groups{0};
  std::atomic<int> group_offers{0};
  std::atomic<int> refused_offers{0};

 private:
  int refusal(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++offers_[name];
    auto it = refused_.find(name);
    return it == refused_.end() ? 0 : it->second;
  }
  std::mutex mutex_;
  std::map<std::string, int> refused_;
  std::map<std::string, int> offers_;
};

using Strings = std::vector<std::string>;

class NodeGroupFixture : public ManagedNodeFixture {
 protected:
  void SetUp() override {
    ManagedNodeFixture::SetUp();
    store_ = std::make_unique<GroupTableStore>(root_.at("/var/qz/noxel/tables"));
    quelt_di::installBackend(store_.get());
  }
  void TearDown() override {
    ManagedNodeFixture::TearDown();
    store_.reset();
  }

  void startGroups() {
    start();
    groups_ = createClass<NodeGroupRccp>("Vorda.NodeGroup");
    ASSERT_NE(groups_, nullptr);
  }

  struct Defined {
    qz_resource_handle_t handle{};
    AnsweredError error;
  };

  // Defines a group; a value list of attributes as a client gives them.
  Defined define(const std::string& name, const Strings* members = nullptr,
                 const char* selection = nullptr, int validate = -1) {
    std::vector<rm_attribute_value_t> values;
    values.push_back(stringAttr(kNGName, name.c_str()));
    quelt_cu::OwnedValue list = quelt_cu::OwnedValue::ofStringArray(members ? *members : Strings{});
    if (members) {
      rm_attribute_value_t value{kNGMemberList, QZ_CHAR_PTR_ARRAY, list.value()};
      values.push_back(value);
    }
    if (selection) values.push_back(stringAttr(kNGSelectStr, selection));
    if (validate >= 0)
      values.push_back(uint32Attr(kNGValidateNodes, static_cast<uint32_t>(validate)));
    return defineWith(values);
  }
  Defined defineWith(const std::vector<rm_attribute_value_t>& values) {
    RecordingDefineResponse response;
    groups_->defineResource(&response, nullptr, values.data(),
                            static_cast<uint32_t>(values.size()));
    EXPECT_EQ(response.answers, 1);
    Defined defined;
    if (!response.handles_.empty()) defined.handle = response.handles_[0];
    defined.error = response.error;
    return defined;
  }

  NodeGroupRcp* group(const std::string& name) {
    ScopedRows rows(groups_->resourceTable(), NodeGroupRccp::nameSelection(name.c_str()).c_str());
    if (rows.count() != 1) return nullptr;
    ColumnValues handle({"ResourceHandle"});
    handle.readResultRow(groups_->resourceTable(), rows, 0);
    return groups_->rcpOf(*handle.value(0).ptr_rsrc_handle);
  }

  Strings stored(const std::string& name, const char* column) {
    NodeGroupRcp* rcp = group(name);
    if (!rcp) return {"<no group>"};
    ColumnValues value({column});
    value.readByHandle(groups_->resourceTable(), *rcp->getResourceHandle());
    Strings out;
    if (const qz_array_t* array = value.value(0).ptr_array)
      for (uint32_t i = 0; i < array->element_count; ++i)
        out.emplace_back(array->elements[i].ptr_char);
    return out;
  }
  Strings expanded(const std::string& name) { return stored(name, "ExpMemberList"); }

  // Runs an action with one string-array element; the answered error's
  // message number (0 for none).
  int action(const std::string& name, int32_t id, const Strings& members) {
    quelt_cu::OwnedValue input(QZ_SD_PTR, {});
    input.value().ptr_sd = cu_new_sd(1);
    input.value().ptr_sd->elements[0].data_type = QZ_CHAR_PTR_ARRAY;
    input.value().ptr_sd->elements[0].value =
        quelt_cu::OwnedValue::ofStringArray(members).release();
    RecordingActionResponse response;
    group(name)->invokeAction(&response, id, input.value().ptr_sd);
    EXPECT_EQ(response.completions, 1);
    return response.errors_.empty() ? 0 : response.errors_[0].msg_num;
  }

  // Sets attributes; the answered ids with their message numbers.
  std::vector<std::pair<int32_t, int32_t>> set(const std::string& name,
                                               const std::vector<rm_attribute_value_t>& values) {
    RecordingIdResponse response;
    group(name)->setAttributeValues(&response, values.data(), static_cast<uint32_t>(values.size()));
    EXPECT_EQ(response.completions, 1);
    std::vector<std::pair<int32_t, int32_t>> answers;
    for (const AnsweredId& id : response.ids_) answers.emplace_back(id.id, id.error.msg_num);
    return answers;
  }

  void addModelNode(const std::string& host, uint64_t id, const std::string& model) {
    addNode({host, id});
    auto lock = nodes_->lockRccp();
    ManagedNodeRcp* rcp = node(host);
    ASSERT_NE(rcp, nullptr);
    quelt_cu::OwnedValue value = quelt_cu::OwnedValue::ofString(model);
    ColumnWrite write;
    write.add("HWModel", QZ_CHAR_PTR, value.value());
    nodes_->resourceTable()->writeRowByHandle(*rcp->getResourceHandle(), write.names.data(),
                                              write.values.data(), write.types.data(),
                                              write.count());
  }

  std::unique_ptr<GroupTableStore> store_;
  NodeGroupRccp* groups_ = nullptr;
};

}  // namespace kelmo_test

#endif
