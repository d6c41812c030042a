// Fixture for the managed-node class in-process: the daemon's classes on a
// real registry under a temporary root, a hosts file naming the test's
// nodes, and a helper that adds a node's row and resource the way a define
// does.
#ifndef KELMO_TESTS_TESK_TESKRM_MANAGED_NODE_FIXTURE_H
#define KELMO_TESTS_TESK_TESKRM_MANAGED_NODE_FIXTURE_H

#include <string>
#include <vector>

#include "class_fixture.h"
#include "quelt/cu/clock.h"
#include "tesk/teskrm/MNNetworkInterface.h"
#include "tesk/teskrm/ManagedNode.h"
#include "tesk/teskrm/TeskCtrl.h"

namespace kelmo_test {

struct TestNode {
  TestNode(std::string host_name, uint64_t node_id, std::string node_mode = "Managed",
           std::vector<std::string> node_addresses = {}, uint32_t allow = 0, std::string image = "")
      : host(std::move(host_name)),
        id(node_id),
        mode(std::move(node_mode)),
        addresses(std::move(node_addresses)),
        allow_manage_request(allow),
        storage_image(std::move(image)) {}
  std::string host;
  uint64_t id;
  std::string mode;
  std::vector<std::string> addresses;
  uint32_t allow_manage_request;
  std::string storage_image;
};

class ManagedNodeFixture : public ClassFixture {
 protected:
  void SetUp() override {
    ClassFixture::SetUp();
    quelt_cu::installClock(&fast_clock_);
    root_.write("/etc/hosts",
                "127.0.10.1 alpha alpha.example\n"
                "127.0.10.2 beta\n"
                "127.0.10.3 gamma\n"
                "127.0.10.4 delta\n"
                "127.0.10.5 Mixed\n");
  }
  void TearDown() override {
    ClassFixture::TearDown();
    quelt_cu::installClock(nullptr);
  }

  // A fresh start of the daemon with the classes the managed-node class
  // builds on.
  void start() {
    startDaemon();
    settings_ = createClass<TeskCtrlRccp>("Vorda.TeskCtrl");
    interfaces_ = createClass<MNNetworkInterfaceRccp>("Vorda.MNNetworkInterface");
    nodes_ = createClass<ManagedNodeRccp>("Vorda.ManagedNode");
    ASSERT_NE(nodes_, nullptr);
  }

  // Adds the node's resource and its row through addResourceData, as a
  // define does; the node's handle.
  qz_resource_handle_t addNode(const TestNode& wanted) {
    auto lock = nodes_->lockRccp();
    qz_resource_handle_t handle;
    nodes_->makeResourceHandles(0, 1, 1, &handle);
    quelt_cu::OwnedValue handle_value = quelt_cu::OwnedValue::ofHandle(handle);
    quelt_cu::OwnedValue host = quelt_cu::OwnedValue::ofString(wanted.host);
    quelt_cu::OwnedValue mode = quelt_cu::OwnedValue::ofString(wanted.mode);
    quelt_cu::OwnedValue image = quelt_cu::OwnedValue::ofString(wanted.storage_image);
    quelt_cu::OwnedValue addresses = quelt_cu::OwnedValue::ofStringArray(wanted.addresses);
    quelt_cu::OwnedValue node_ids = quelt_cu::OwnedValue::ofUint64Array({kTestNodeId});
    ColumnWrite row;
    row.add("ResourceHandle", QZ_RSRC_HANDLE_PTR, handle_value.value());
    row.add("Variety", QZ_UINT32, quelt_cu::OwnedValue::ofUint32(1).value());
    row.add("Hostname", QZ_CHAR_PTR, host.value());
    row.add("Name", QZ_CHAR_PTR, host.value());
    row.add("UniversalId", QZ_UINT64, quelt_cu::OwnedValue::ofUint64(wanted.id).value());
    if (!wanted.mode.empty()) row.add("Mode", QZ_CHAR_PTR, mode.value());
    if (!wanted.addresses.empty())
      row.add("ConnectivityIPAddrs", QZ_CHAR_PTR_ARRAY, addresses.value());
    row.add("AllowManageRequest", QZ_UINT32,
            quelt_cu::OwnedValue::ofUint32(wanted.allow_manage_request).value());
    row.add("StorageFacilityImageID", QZ_CHAR_PTR, image.value());
    row.add("NodeIDs", QZ_UINT64_ARRAY, node_ids.value());
    // A define makes the control point first and deletes it when the row
    // cannot be added.
    auto* rcp = new ManagedNodeRcp(&handle, nodes_, 1);
    cu_error_t* raw = nullptr;
    const int rc = nodes_->addResourceData(wanted.host.c_str(), row.names.data(), row.values.data(),
                                           row.types.data(), row.count(), &raw);
    quelt_cu::ErrorPtr err(raw);
    last_add_result_ = rc;
    last_add_message_ = err ? cu_error_msg_num(err.get()) : 0;
    if (rc == 0)
      ++ManagedNodeRccp::numNodesInDomain;
    else
      rcp->deleteRcp();
    return handle;
  }

  ManagedNodeRcp* node(const std::string& host) {
    ManagedNodeRcp* rcp = nodes_->getRcpByHostname(host.c_str());
    if (rcp) rcp->unreserve();
    return rcp;
  }

  // The interface rows as "name id address", in table order.
  std::vector<std::string> interfaceRows() {
    std::vector<std::string> rows;
    ScopedRows all(interfaces_->resourceTable());
    for (uint32_t i = 0; i < all.count(); ++i) {
      ColumnValues row({"Name", "UniversalId", "IPAddress"});
      row.readResultRow(interfaces_->resourceTable(), all, i);
      rows.push_back(std::string(row.value(0).ptr_char) + " " +
                     std::to_string(row.value(1).val_uint64) + " " + row.value(2).ptr_char);
    }
    return rows;
  }

  quelt_cu::ScaledClock fast_clock_{0.01};
  TeskCtrlRccp* settings_ = nullptr;
  MNNetworkInterfaceRccp* interfaces_ = nullptr;
  ManagedNodeRccp* nodes_ = nullptr;
  int last_add_result_ = 0;
  int last_add_message_ = 0;
};

}  // namespace kelmo_test

#endif
