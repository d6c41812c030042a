// The management server's classes in-process on the fixture's root with a
// real qznoxeld of their own, and managed nodes A and B on loopback
// addresses, each with its root and its qznoxeld, serving the server's root
// as an administrator sets them up.
#ifndef KELMO_TESTS_TESK_TESKRM_SERVER_WITH_NODES_FIXTURE_H
#define KELMO_TESTS_TESK_TESKRM_SERVER_WITH_NODES_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "e2e/e2e_nodes.h"
#include "managed_node_fixture.h"

namespace kelmo_test {

constexpr uint64_t kNodeIdA = 0xA1A1;
constexpr uint64_t kNodeIdB = 0xB2B2;

class ServerWithNodesFixture : public ManagedNodeFixture {
 protected:
  void SetUp() override {
    ManagedNodeFixture::SetUp();
    root_.write("/etc/hosts",
                ms_address_ + " ms.example\n" + a_address_ + " nodeA\n" + b_address_ + " nodeB\n");
    quelt_cu::NodeConfig config;
    config.node_name = "ms.example";
    config.node_id = kTestNodeId;
    config.cluster_name = "IW";
    config.address = ms_address_;
    config.port = port_;
    ms_noxel_ = std::make_unique<NoxelProcess>(root_, config);
    node_a_ = std::make_unique<kelmo_e2e::Node>("nodeA", kNodeIdA, a_address_, port_);
    node_b_ = std::make_unique<kelmo_e2e::Node>("nodeB", kNodeIdB, b_address_, port_);
    // Its host key trusted under its name, root there granted.
    {
      kelmo_e2e::RootScope scope(root_);
      sec_buffer_desc token{0, nullptr};
      ASSERT_EQ(sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token), SEC_E_OK);
      for (kelmo_e2e::Node* node : {node_a_.get(), node_b_.get()})
        node->trustHost("ms.example", ms_address_, token);
      sec_release_buffer(&token);
    }
    // The server knows the nodes' daemons by their host keys, as admission
    // leaves them, so that its sessions to them can tell them from others.
    for (kelmo_e2e::Node* node : {node_a_.get(), node_b_.get()}) {
      std::string node_token = node->hostToken();
      kelmo_e2e::RootScope scope(root_);
      sec_buffer_desc view = kelmo_e2e::Node::viewOf(node_token);
      ASSERT_EQ(sec_store_host_token(node->config().node_name.c_str(), &view), SEC_E_OK);
    }
    // Each node's root set itself as the process's root; the classes here
    // are the server's and work under its root.
    setenv("QUELT_ROOT", root_.path().c_str(), 1);
  }

  std::string ms_address_ = uniqueLoopbackAddress();
  std::string a_address_ = uniqueLoopbackAddress();
  std::string b_address_ = uniqueLoopbackAddress();
  uint16_t port_ = kelmo_e2e::freePortOn({ms_address_, a_address_, b_address_});
  std::unique_ptr<NoxelProcess> ms_noxel_;
  std::unique_ptr<kelmo_e2e::Node> node_a_;
  std::unique_ptr<kelmo_e2e::Node> node_b_;
};

}  // namespace kelmo_test

#endif
