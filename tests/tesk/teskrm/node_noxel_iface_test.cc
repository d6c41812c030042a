// The Noxel client's host-name lists: every name of a host as a string
// array, for a given host and for this one.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "quelt/cu/hostname.h"
#include "support/temp_root.h"
#include "tesk/teskrm/NodeNoxelIface.h"

namespace {

using Names = std::vector<std::string>;

class NodeNoxelIfaceNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUELT_RESOLVER", "files", 1);
    char local[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(cu_gethostname_1(local, sizeof local), 0);
    local_ = local;
    root_.write("/etc/hosts", "127.0.0.5 node5.cluster.test node5 n5\n127.0.0.6 " + local_ +
                                  ".cluster.test " + local_ + "\n");
  }
  void TearDown() override { unsetenv("QUELT_RESOLVER"); }

  // The names the value holds; the value is freed.
  Names take(qz_value_t names) {
    Names out;
    if (const qz_array_t* array = names.ptr_array)
      for (uint32_t i = 0; i < array->element_count; ++i)
        out.push_back(array->elements[i].ptr_char ? array->elements[i].ptr_char : "(null)");
    client_.freeHostArrayContent(names);
    return out;
  }

  kelmo_test::TempRoot root_;
  NodeNoxelIface client_;
  std::string local_;
};

TEST_F(NodeNoxelIfaceNamesTest, AllHostnamesAreTheGivenNameTheOfficialNameAndTheAliases) {
  EXPECT_EQ(take(client_.getAllHostnames("n5")), (Names{"n5", "node5.cluster.test", "node5"}));
  EXPECT_EQ(take(client_.getAllHostnames("node5.cluster.test")),
            (Names{"node5.cluster.test", "node5", "n5"}));
  // This host by its own name.
  EXPECT_EQ(take(client_.getAllHostnames(nullptr)), (Names{local_, local_ + ".cluster.test"}));
  // A name the resolver does not know gives an empty array.
  qz_value_t unknown = client_.getAllHostnames("nowhere");
  ASSERT_NE(unknown.ptr_array, nullptr);
  EXPECT_EQ(unknown.ptr_array->element_count, 0u);
  client_.freeHostArrayContent(unknown);
}

}  // namespace
