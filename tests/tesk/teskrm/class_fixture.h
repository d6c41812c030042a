// Fixture for the daemon's classes driven in-process: a fresh state root
// with a real registry tree, the daemon's connection object on a link that
// keeps every status message and change report, and a node-table backend
// that keeps every heartbeat tuning. The classes are made through the
// connection object's class table, as start-up makes them, and belong to it.
#ifndef KELMO_TESTS_TESK_TESKRM_CLASS_FIXTURE_H
#define KELMO_TESTS_TESK_TESKRM_CLASS_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quelt/cu/cluster.h"
#include "quelt/cu/owned_value.h"
#include "quelt/di/node_table_backend.h"
#include "quelt/rmf/RMNoxelLink.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/tr/trace.h"
#include "support/recording_responses.h"
#include "support/temp_root.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace kelmo_test {

using Kind = quelt_rmf2v::RMChangeReport::Kind;

struct CapturedReport {
  Kind kind;
  std::vector<qz_resource_handle_t> handles;
  std::vector<std::pair<int32_t, quelt_cu::OwnedValue>> attributes;
};

// What the link saw; outlives the link, which the connection object owns.
struct LinkLog {
  std::mutex mutex;
  std::vector<int> sent_types;
  std::vector<CapturedReport> reports;
  // When set, a report of this kind throws (a link that fails mid-request).
  std::optional<Kind> fail_on;

  int sentOfType(int type) {
    std::lock_guard<std::mutex> guard(mutex);
    int n = 0;
    for (int sent : sent_types) n += sent == type;
    return n;
  }
  std::vector<CapturedReport> take() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(reports, {});
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    sent_types.clear();
    reports.clear();
  }
};

class CapturingLink : public quelt_rmf2v::RMNoxelLink {
 public:
  explicit CapturingLink(LinkLog& log) : log_(log) {}
  void attach(quelt_rmf2v::RMRmcp*) override {}
  void detach() override {}
  int sendStatusMessage(int type, int, const void*, uint32_t) override {
    std::lock_guard<std::mutex> guard(log_.mutex);
    log_.sent_types.push_back(type);
    return 0;
  }
  void reportChange(const quelt_rmf2v::RMChangeReport& report) override {
    std::lock_guard<std::mutex> guard(log_.mutex);
    if (log_.fail_on && *log_.fail_on == report.kind)
      throw std::runtime_error("the link dropped the report");
    CapturedReport captured{report.kind, report.handles, {}};
    for (const auto& attribute : report.attributes)
      captured.attributes.emplace_back(attribute.id, attribute.value);
    log_.reports.push_back(std::move(captured));
  }

 private:
  LinkLog& log_;
};

// Keeps every heartbeat tuning; the table calls succeed and hold nothing.
class HeartbeatRecorder : public quelt_di::NodeTableBackend {
 public:
  using Result = quelt_di::Result;
  Result openTransaction(di_table_op_t, quelt_di::TransactionId* id) override {
    *id = 1;
    return {};
  }
  Result emptyTable(quelt_di::TransactionId, quelt_di::TableKind) override { return {}; }
  Result offerManagedNode(quelt_di::TransactionId, const quelt_di::ManagedNodeEntry&) override {
    return {};
  }
  Result offerNodeGroup(quelt_di::TransactionId, const quelt_di::NodeGroupEntry&) override {
    return {};
  }
  Result commit(quelt_di::TransactionId) override { return {}; }
  Result release(quelt_di::TransactionId) override { return {}; }
  Result setDistinguished() override {
    ++distinguished_claims;
    return {};
  }
  std::atomic<int> distinguished_claims{0};
  Result tuneHeartbeat(uint32_t frequency, uint32_t sensitivity) override {
    std::lock_guard<std::mutex> guard(mutex_);
    tunings_.emplace_back(frequency, sensitivity);
    return {};
  }
  Result managedNodes(std::vector<quelt_di::ManagedNodeEntry>* out) override {
    out->clear();
    return {};
  }
  Result nodeGroups(std::vector<quelt_di::NodeGroupEntry>* out) override {
    out->clear();
    return {};
  }
  Result distinguished(bool* out) override {
    *out = false;
    return {};
  }
  Result heartbeat(quelt_di::HeartbeatTuning* out) override {
    *out = {};
    return {};
  }
  std::vector<std::pair<uint32_t, uint32_t>> tunings() {
    std::lock_guard<std::mutex> guard(mutex_);
    return tunings_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> tunings_;
};

constexpr uint64_t kTestNodeId = 0x0102030405060708ull;
constexpr const char* kTraceFile = "/var/qz/log/trace/teskrm_classes.trace";

class ClassFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static const tr_category_t categories[] = {{TESKRM_TRACE_ERRORS, "Errors"},
                                               {TESKRM_TRACE_INFO, "Info"}};
    pTrace = quelt_base::CTraceManager::newComponent(TESKRM_TRACE_COMPONENT, categories, 2);
    quelt_base::CTraceManager::setTraceSpec("*:*=255");
    quelt_base::CTraceManager::setTraceFile(root_.at(kTraceFile));
    quelt_di::installBackend(&heartbeat_);
    writeNodeConfig("IW");
  }
  void TearDown() override {
    rmcp_.reset();
    quelt_di::installBackend(nullptr);
    if (clogHandle) {
      clog_fini(clogHandle);
      clogHandle = nullptr;
    }
  }

  // This node's configuration: its id and the cluster it is in.
  void writeNodeConfig(const std::string& cluster, uint64_t node_id = kTestNodeId) {
    quelt_cu::NodeConfig config;
    config.node_name = "ms.example";
    config.node_id = node_id;
    config.cluster_name = cluster;
    quelt_cu::writeNodeConfig(config);
  }

  // A connection object with the daemon's class table (a fresh start of the
  // daemon when one ran before).
  void startDaemon() {
    rmcp_.reset();
    rmcp_ = std::make_unique<TESKRMRmcp>("Vorda.TESKRM", 1);
    rmcp_->setNoxelLink(std::make_unique<CapturingLink>(link_));
  }

  template <typename ClassType>
  ClassType* createClass(const char* name) {
    cu_error_t* err = nullptr;
    quelt_rmf2v::RMRccp* rccp = rmcp_->createRCCP(name, &err);
    quelt_cu::ErrorPtr owned(err);
    EXPECT_EQ(owned, nullptr) << describe(err).text;
    return dynamic_cast<ClassType*>(rccp);
  }

  std::string trace() {
    quelt_base::CTraceManager::flush();
    return root_.read(kTraceFile);
  }

  TempRoot root_;
  LinkLog link_;
  HeartbeatRecorder heartbeat_;
  std::unique_ptr<TESKRMRmcp> rmcp_;
};

// ---- Request helpers ----------------------------------------------------------

inline rm_attribute_value_t uint32Attr(int32_t id, uint32_t v) {
  rm_attribute_value_t value{id, QZ_UINT32, {}};
  value.rm_value.val_uint32 = v;
  return value;
}

inline rm_attribute_value_t uint64Attr(int32_t id, uint64_t v) {
  rm_attribute_value_t value{id, QZ_UINT64, {}};
  value.rm_value.val_uint64 = v;
  return value;
}

// The text must outlive the request.
inline rm_attribute_value_t stringAttr(int32_t id, const char* text) {
  rm_attribute_value_t value{id, QZ_CHAR_PTR, {}};
  value.rm_value.ptr_char = const_cast<char*>(text);
  return value;
}

inline std::vector<rm_monitoring_data_t> monitoring(std::vector<int32_t> ids) {
  std::vector<rm_monitoring_data_t> entries;
  for (int32_t id : ids) entries.push_back({id, 0});
  return entries;
}

inline std::string text(const quelt_cu::OwnedValue& value) {
  return value.value().ptr_char ? value.value().ptr_char : "<unset>";
}

// The ids of the answered errors, with their error ids.
inline std::vector<std::pair<int32_t, int32_t>> errorIds(const std::vector<AnsweredId>& answers) {
  std::vector<std::pair<int32_t, int32_t>> ids;
  for (const AnsweredId& answer : answers)
    if (answer.failed) ids.emplace_back(answer.id, answer.error.error_id);
  return ids;
}

}  // namespace kelmo_test

#endif
