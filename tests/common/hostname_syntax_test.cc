/*
 * Checks is_valid_host_name_syntax against a table of accepted and refused names built around the
 * 63-character label and 253-character name limits, then against a null pointer.
 */
#include "common/hostname_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostNameSyntaxTest, Rfc1123Names) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 characters make 253; one more character is refused,
  // while a final dot is not counted against the limit.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"node2", true},
      {"node2.cluster.test", true},
      {"2node.example", true},
      {"node-2.example.", true},
      {"10.1.2.3", true},
      {label63, true},
      {label63 + "a", false},
      {name253, true},
      {name253 + ".", true},
      {name253 + "b", false},
      {"-node", false},
      {"node-", false},
      {"node.-x", false},
      {"bad_name", false},
      {"node..test", false},
      {".node", false},
      {"", false},
      {".", false},
      {"node 2", false},
      {"node/../x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_host_name_syntax(c.name.c_str()), c.valid) << c.name;
  EXPECT_FALSE(is_valid_host_name_syntax(nullptr));
}

}  // namespace
