// A hardware-server connection object with its four classes on a real
// registry under a temporary root, in this process and without a link: a
// test calls the class and resource control points as the framework does
// and reads what they stored. The replication view is a test double whose
// leader and readiness the test sets.
#ifndef KELMO_TESTS_HW_SVR_RM_HW_CLASS_FIXTURE_H
#define KELMO_TESTS_HW_SVR_RM_HW_CLASS_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw/svr/rm/BRAVIKRMRmcp.h"
#include "hw/svr/rm/HWClassModel.h"
#include "hw/svr/rm/HWReplication.h"
#include "quelt/cu/cluster.h"
#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMRcp.h"
#include "support/recording_responses.h"
#include "support/temp_root.h"

namespace hw_test {

constexpr uint64_t kThisNode = 0x1111;
constexpr uint64_t kOtherNode = 0x2222;

class TestReplication : public HWReplication {
 public:
  int isReady(int) override { return ready ? 1 : 0; }
  uint64_t getGroupLeaderNodeId() override { return leader; }
  bool ready = true;
  uint64_t leader = kThisNode;
};

// Attribute values of one request, owning their storage.
class Attrs {
 public:
  Attrs& str(int32_t id, const std::string& text) {
    return add(id, quelt_cu::OwnedValue::ofString(text));
  }
  Attrs& u32(int32_t id, uint32_t value) { return add(id, quelt_cu::OwnedValue::ofUint32(value)); }
  Attrs& handle(int32_t id, const qz_resource_handle_t& h) {
    return add(id, quelt_cu::OwnedValue::ofHandle(h));
  }
  Attrs& bin(int32_t id, const std::string& bytes) {
    return add(id,
               quelt_cu::OwnedValue::ofBinary(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  std::vector<rm_attribute_value_t> values() const {
    std::vector<rm_attribute_value_t> out;
    for (const auto& [id, value] : owned_) out.push_back({id, value->type(), value->value()});
    return out;
  }

 private:
  Attrs& add(int32_t id, quelt_cu::OwnedValue value) {
    owned_.emplace_back(id, std::make_shared<quelt_cu::OwnedValue>(std::move(value)));
    return *this;
  }
  std::vector<std::pair<int32_t, std::shared_ptr<quelt_cu::OwnedValue>>> owned_;
};

struct Defined {
  bool ok = false;
  qz_resource_handle_t handle{};
  bool has_handle = false;
  kelmo_test::AnsweredError error;
};

class HWClassesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    quelt_cu::NodeConfig config;
    config.node_name = "n1";
    config.node_id = kThisNode;
    config.cluster_name = "IWX";
    quelt_cu::writeNodeConfig(config);
    connect();
  }
  // The connection object and its classes under the current root, whose
  // node configuration names a peer domain.
  void connect() {
    rmcp_ = std::make_unique<BRAVIKRMRmcp>("Vorda.BRAVIKRM", 1, nullptr, 0, 2);
    pRmcp = rmcp_.get();
    pReplication = &replication_;
    for (const HWResourceClass& row : resourceClasses) {
      cu_error_t* err = nullptr;
      ASSERT_NE(rmcp_->createRCCP(row.name, &err), nullptr) << row.name;
      cu_rel_error_1(err);
    }
  }
  void TearDown() override {
    rmcp_.reset();
    pRmcp = nullptr;
    pReplication = nullptr;
  }

  HWClassRccp* rccp(const char* class_name) {
    return static_cast<HWClassRccp*>(rmcp_->findRccpByName(class_name));
  }
  Defined define(const char* class_name, const Attrs& attrs) {
    std::vector<rm_attribute_value_t> values = attrs.values();
    kelmo_test::RecordingDefineResponse response;
    rccp(class_name)
        ->defineResource(&response, nullptr, values.data(), static_cast<uint32_t>(values.size()));
    EXPECT_EQ(response.answers, 1);
    Defined result;
    result.error = response.error;
    result.has_handle = !response.handles_.empty();
    if (result.has_handle) result.handle = response.handles_.front();
    result.ok = result.has_handle && response.error.error_id == 0;
    return result;
  }
  // The answers of a set on one resource.
  kelmo_test::RecordingIdResponse modify(const char* class_name, const qz_resource_handle_t& handle,
                                         const Attrs& attrs) {
    std::vector<rm_attribute_value_t> values = attrs.values();
    kelmo_test::RecordingIdResponse response;
    quelt_rmf2v::RMRcp* rcp = rccp(class_name)->findAndReserveRcp(handle);
    EXPECT_NE(rcp, nullptr);
    if (!rcp) return response;
    rcp->setAttributeValues(&response, values.data(), static_cast<uint32_t>(values.size()));
    rcp->unreserve();
    EXPECT_EQ(response.completions, 1);
    return response;
  }
  // The stored value of one attribute of a resource (type QZ_NONE when the
  // resource or value is missing).
  quelt_cu::OwnedValue stored(const char* class_name, const qz_resource_handle_t& handle,
                              int32_t id) {
    kelmo_test::RecordingValueResponse response;
    quelt_rmf2v::RMRcp* rcp = rccp(class_name)->findAndReserveRcp(handle);
    if (!rcp) return quelt_cu::OwnedValue();
    rcp->getAttributeValues(&response, &id, 1);
    rcp->unreserve();
    for (kelmo_test::AnsweredValue& value : response.values_)
      if (value.id == id) return std::move(value.value);
    return quelt_cu::OwnedValue();
  }
  std::string storedString(const char* class_name, const qz_resource_handle_t& handle, int32_t id) {
    quelt_cu::OwnedValue value = stored(class_name, handle, id);
    return value.type() == QZ_CHAR_PTR && value.value().ptr_char ? value.value().ptr_char : "";
  }
  uint32_t storedUint32(const char* class_name, const qz_resource_handle_t& handle, int32_t id) {
    return stored(class_name, handle, id).value().val_uint32;
  }
  // The handles of every resource of a class, in table order.
  std::vector<qz_resource_handle_t> resources(const char* class_name) {
    kelmo_test::RecordingEnumResponse response;
    rccp(class_name)->enumerateSelectResources(&response, nullptr);
    return response.handles_;
  }

  kelmo_test::TempRoot root_;
  TestReplication replication_;
  std::unique_ptr<BRAVIKRMRmcp> rmcp_;
};

inline bool sameHandle(const qz_resource_handle_t& a, const qz_resource_handle_t& b) {
  return a.header == b.header && a.class_id == b.class_id && a.node_id == b.node_id &&
         a.serial == b.serial && a.stamp == b.stamp;
}

}  // namespace hw_test

#endif
