/*
 * Tests the host name utilities against a temporary root that plays one node of a cluster, then
 * the comparison and address checks that need no root. The fixture puts a hosts file under the
 * root and switches the resolver to files, and a test that needs a node identity writes node.conf
 * before the call, since the answer depends on both. Out-pointers start at a marker where a failed
 * call has to leave them alone, and returned arrays are freed with ArrayFree once their texts are
 * copied.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/HostNameUtils.h"
#include "common/node_identity.h"
#include "support/temp_root.h"

namespace {

using namespace KELMO_COMMON;

constexpr uint64_t kNoFlags = 0;

struct ArrayFree {
  void operator()(qz_array_t* array) const { std::free(array); }
};

// Copies the strings, so the result outlives the array; a null array gives an empty vector, the
// same as an array with no elements.
std::vector<std::string> texts(const qz_array_t* array) {
  std::vector<std::string> out;
  for (uint32_t i = 0; array && i < array->element_count; ++i)
    out.emplace_back(array->elements[i].ptr_char);
  return out;
}

// Runs fetchConnectivityNames and hands back its code and texts; checks that
// the out-parameter is set exactly when the call succeeds.
int connectivity(const std::vector<const char*>& targets, uint64_t flags,
                 std::vector<std::string>* result) {
  std::vector<const char*> list = targets;
  list.push_back(nullptr);
  // Address 1 is a marker that no allocation returns, so a failed call that stores even a null
  // pointer is noticed.
  qz_array_t* untouched = reinterpret_cast<qz_array_t*>(0x1);
  qz_array_t* out = untouched;
  // One target goes through the overload for a single name; none or several go through the
  // overload that reads a list up to its null end. The two can answer the same situation
  // differently, see AnUnreadableNodeConfigurationFailsTheProbe.
  int code = targets.size() == 1 ? fetchConnectivityNames(targets[0], &out, flags)
                                 : fetchConnectivityNames(list.data(), &out, flags);
  if (code != 0) {
    EXPECT_EQ(out, untouched) << "out set on failure";
    return code;
  }
  std::unique_ptr<qz_array_t, ArrayFree> owned(out);
  *result = texts(out);
  return code;
}

class HostNameUtilsTest : public ::testing::Test {
 protected:
  // Names and addresses come from the root's hosts file only: a name or
  // address it lacks is unknown, never asked of the system resolver.
  void SetUp() override {
    root_.write("/etc/hosts", kelmo_test::clusterHostsFile());
    setenv("QUELT_RESOLVER", "files", 1);
  }
  // The environment belongs to the whole process, so a value left behind would also steer the
  // resolver for tests run later.
  void TearDown() override { unsetenv("QUELT_RESOLVER"); }
  kelmo_test::TempRoot root_;
};

TEST_F(HostNameUtilsTest, ConnectivityNamesAnswerPerNodeWithItsOwnAddressAndNames) {
  // 250 + 5 characters make 255, over the 253 limit for a host name, and the first label alone is
  // already over 63.
  const std::string too_long_name = std::string(250, 'a') + ".test";
  struct Case {
    const char* node;     // this node's name; nullptr: no node configuration
    const char* address;  // this node's own address
    std::vector<const char*> targets;
    uint64_t flags;
    int code;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"node2", "127.0.0.2", {"node3"}, kNoFlags, 0, {"127.0.0.2"}},
      {"node3", "127.0.0.3", {"node2"}, kNoFlags, 0, {"127.0.0.3"}},
      {"node4", "127.0.0.4", {"127.0.0.2"}, kNoFlags, 0, {"127.0.0.4"}},
      {"node2", "127.0.0.2", {"127.0.0.3"}, RESOLVE_NAMES, 0, {"node2.cluster.test"}},
      {"node3",
       "127.0.0.3",
       {"node2.cluster.test"},
       BOTH_NAMES_AND_IP,
       0,
       {"node3.cluster.test", "127.0.0.3"}},
      {"node2",
       "127.0.0.2",
       {"node3"},
       RESOLVE_NAMES | BOTH_NAMES_AND_IP,
       0,
       {"node2.cluster.test"}},
      // 0x2 and 0x4 are accepted and change nothing.
      {"node2", "127.0.0.2", {"node3"}, 0x2, 0, {"127.0.0.2"}},
      {"node2", "127.0.0.2", {"node3"}, 0x4 | 0x2, 0, {"127.0.0.2"}},
      // A local address without a reverse entry has no name to give.
      {"node5", "127.0.0.5", {"node3"}, RESOLVE_NAMES, 0, {}},
      {"node5", "127.0.0.5", {"node3"}, BOTH_NAMES_AND_IP, 0, {"127.0.0.5"}},
      // A name longer than 100 characters is left out, not cut.
      {"node6", "127.0.0.6", {"node3"}, BOTH_NAMES_AND_IP, 0, {"127.0.0.6"}},
      // Two targets reached from the same address give it once.
      {"node2",
       "127.0.0.2",
       {"node3", "node4"},
       BOTH_NAMES_AND_IP,
       0,
       {"node2.cluster.test", "127.0.0.2"}},
      {"node2", "127.0.0.2", {}, BOTH_NAMES_AND_IP, 0, {}},
      // Without a configuration of its own the system picks the address.
      {nullptr, nullptr, {"127.0.0.3"}, kNoFlags, 0, {"127.0.0.1"}},
      // Unreachable targets: a broadcast address, and an outside address
      // that a node living on a loopback address has no route to. Nothing
      // is sent either way.
      {"node2", "127.0.0.2", {"255.255.255.255"}, kNoFlags, 5, {}},
      {"node2", "127.0.0.2", {"198.51.100.7"}, BOTH_NAMES_AND_IP, 5, {}},
      {"node2",
       "127.0.0.2",
       {"198.51.100.7", "node3"},
       BOTH_NAMES_AND_IP,
       0,
       {"node2.cluster.test", "127.0.0.2"}},
      // A node whose own address is not on this machine cannot probe.
      {"node9", "192.0.2.222", {"node3"}, kNoFlags, 4, {}},
      // Names that do not resolve fail the whole call, wherever they stand;
      // names that are no RFC 1123 host name never reach the resolver.
      {"node2", "127.0.0.2", {"node3", "no-such-host"}, kNoFlags, 2, {}},
      {"node2", "127.0.0.2", {"bad_name"}, kNoFlags, 2, {}},
      {"node2", "127.0.0.2", {"-node3"}, kNoFlags, 2, {}},
      {"node2", "127.0.0.2", {"node3", too_long_name.c_str()}, kNoFlags, 2, {}},
      // Flags above 0xF are refused before anything else.
      {"node2", "127.0.0.2", {"node3"}, 0x10, 1, {}},
      {"node2", "127.0.0.2", {"node3"}, uint64_t{1} << 32, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node ? c.node : "(no node)") + " flags " + std::to_string(c.flags) +
                 " first target " + (c.targets.empty() ? "(none)" : c.targets[0]));
    // All cases share one root, so the file of the case before has to go; otherwise the case with
    // no node would still run under the previous identity.
    std::remove(root_.at("/var/qz/cfg/node.conf").c_str());
    if (c.node) kelmo_test::writeNodeConfig(root_, c.node, c.address);
    std::vector<std::string> names;
    // connectivity fills names on success alone, so the failing cases expect an empty list.
    EXPECT_EQ(connectivity(c.targets, c.flags, &names), c.code);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(HostNameUtilsTest, AnUnreadableNodeConfigurationFailsTheProbe) {
  root_.write("/var/qz/cfg/node.conf", "address 127.0.0.2\n");
  std::vector<std::string> names;
  EXPECT_EQ(connectivity({"node3"}, kNoFlags, &names), 4);
  // Two targets select the list overload: it returns 0 with no names where the single-target
  // overload returned 4 for the same configuration.
  EXPECT_EQ(connectivity({"node3", "node4"}, kNoFlags, &names), 0);
  EXPECT_TRUE(names.empty());
}

TEST_F(HostNameUtilsTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  kelmo_test::writeNodeConfig(root_, "node3", "127.0.0.3");
  const uint64_t flags[] = {kNoFlags, RESOLVE_NAMES, BOTH_NAMES_AND_IP, RESOLVE_NAMES};
  const std::vector<std::string> expected[] = {
      {"127.0.0.3"}, {"node3.cluster.test"}, {"node3.cluster.test", "127.0.0.3"}};
  // One counter per thread, sized before the threads start, so each thread writes its own element
  // without a lock and the vector does not move under them.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads already run; the
    // other captures are references that stay alive until the joins.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::vector<std::string> names;
        if (connectivity({"node2", "node4"}, flags[t], &names) != 0 ||
            names != expected[flags[t] == RESOLVE_NAMES ? 1
                              : flags[t]                ? 2
                                                        : 0])
          ++failures[t];
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST_F(HostNameUtilsTest, PrimaryHostnameIsTheOfficialNameOfThisNodesOwnName) {
  struct Case {
    std::string node;
    uint64_t flags;
    int code;
    std::vector<std::string> names;
  };
  // Bit 0x2 decides the refusal with 666: the value with that bit clear and the other 63 set is
  // accepted like 0.
  const Case cases[] = {
      {"node2", kNoFlags, 0, {"node2.cluster.test"}},
      {"node3", 0x1, 0, {"node3.cluster.test"}},
      {"node4", ~uint64_t{0x2}, 0, {"node4.cluster.test"}},
      {"node2", 0x2, 666, {}},
      {"ghost", kNoFlags, 2, {}},
      // The official name is longer than 100 characters: not cut, not given.
      {"node6", kNoFlags, 2, {}},
      // An own name that does not fit the 100-character buffer whole.
      {std::string(101, 'h'), kNoFlags, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + " flags " + std::to_string(c.flags));
    kelmo_test::writeNodeConfig(root_, c.node, "127.0.0.2");
    qz_array_t* untouched = reinterpret_cast<qz_array_t*>(0x1);
    qz_array_t* out = untouched;
    EXPECT_EQ(fetchLocalHostPrimaryHostnames(&out, c.flags), c.code);
    if (c.code != 0) {
      EXPECT_EQ(out, untouched);
      continue;
    }
    std::unique_ptr<qz_array_t, ArrayFree> owned(out);
    EXPECT_EQ(texts(out), c.names);
  }
}

TEST_F(HostNameUtilsTest, Ip2hostnameCopiesWholeNamesOnly) {
  const std::string name = "node2.cluster.test";
  struct Case {
    const char* address;
    unsigned size;
    int code;
    std::string buffer;  // the 32-byte buffer afterwards, up to its first 'X'
  };
  // The name has 18 characters. Size 100 copies them and a terminator, 19 bytes; size 18 copies 18
  // and no terminator; size 17 fails and writes nothing.
  const Case cases[] = {
      {"127.0.0.2", 100, 0, name + '\0'},
      // Exactly size characters: copied whole, the terminator left to the
      // caller's extra byte.
      {"127.0.0.2", static_cast<unsigned>(name.size()), 0, name},
      {"127.0.0.2", static_cast<unsigned>(name.size() - 1), 1, ""},
      {"127.0.0.99", 100, 1, ""},
      {"node2", 100, 1, ""},
      {"127.1", 100, 1, ""},
      {"", 100, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " size " + std::to_string(c.size));
    // One byte more than the largest size passed, so a call that keeps to its size leaves an X for
    // memchr to find; the expected name contains none.
    char buffer[101];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(ip2hostname(c.address, buffer, c.size), c.code);
    const char* first_untouched = static_cast<const char*>(std::memchr(buffer, 'X', sizeof buffer));
    EXPECT_EQ(std::string(buffer, first_untouched - buffer), c.buffer);

    char* copy = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(ip2hostname(c.address, &copy), c.size >= 100 ? c.code : 0);
    if (copy != reinterpret_cast<char*>(0x1)) {
      EXPECT_EQ(std::string(copy), name);
      std::free(copy);
    }
  }
}

TEST_F(HostNameUtilsTest, Hostname2ipGivesTheFirstAddressOrLeavesTheOutAlone) {
  struct Case {
    const char* name;
    const char* address;  // nullptr: untouched
  };
  const Case cases[] = {
      {"node3", "127.0.0.3"},   {"NODE4.cluster.test", "127.0.0.4"},
      {"10.1.2.3", "10.1.2.3"}, {"no-such-host", nullptr},
      {"bad_name", nullptr},    {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The return code is 0 for unknown names too, so a null start is what tells a missing answer
    // from a found one.
    char* address = nullptr;
    EXPECT_EQ(hostname2ip(c.name, &address), 0);
    if (c.address) {
      ASSERT_NE(address, nullptr);
      EXPECT_STREQ(address, c.address);
    } else {
      EXPECT_EQ(address, nullptr);
    }
    std::free(address);
  }
  // The overload with a buffer returns 0 but writes nothing, even for node3, whose address would
  // fit in 16 bytes.
  char buffer[16] = "unchanged";
  EXPECT_EQ(hostname2ip("node3", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "unchanged");
}

TEST_F(HostNameUtilsTest, HostIdListOfAValidNameOnly) {
  std::string aliases;
  // With the official name big this makes 41 names on one address, more than the 32 that the list
  // is expected to keep.
  for (int i = 0; i < 40; ++i) aliases += " big-alias" + std::to_string(i);
  root_.write("/etc/hosts", kelmo_test::clusterHostsFile() + "127.0.0.7 big" + aliases + "\n");
  struct Case {
    const char* name;
    int code;
    int names;
    const char* address;  // the only one
  };
  const Case cases[] = {
      {"node2.cluster.test", 0, 2, "127.0.0.2"},  // official name equal to the text: kept once
      {"node2", 0, 2, "127.0.0.2"},
      {"big", 0, 32, "127.0.0.7"},
      {"no-such-host", -1, 0, nullptr},
      {"bad_name", -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostIdList ids;
    EXPECT_EQ(getNameAndIpAddrList(c.name, &ids), c.code);
    EXPECT_EQ(ids.nameCount, c.names);
    EXPECT_EQ(ids.addressCount, c.address ? 1 : 0);
    if (c.code == 0) {
      // The queried text comes first: node2 stands at index 0 although the official name is
      // node2.cluster.test.
      EXPECT_STREQ(ids.names[0], c.name);
      EXPECT_STREQ(ids.addresses[0], c.address);
    }
    freeHostIdsContent(ids);
  }
}

qz_array_t* newArray(std::vector<qz_value_t> values) {
  qz_array_t* array = cu_new_array(values.size());
  for (size_t i = 0; i < values.size(); ++i) array->elements[i] = values[i];
  return array;
}

// Stores the pointer, not a copy, so freeing the array leaves the text alone; the cast is there
// because ptr_char is not const.
qz_value_t text(const char* value) {
  qz_value_t v{};
  v.ptr_char = const_cast<char*>(value);
  return v;
}

qz_value_t u64(uint64_t value) {
  qz_value_t v{};
  v.val_uint64 = value;
  return v;
}

qz_value_t f64(double value) {
  qz_value_t v{};
  v.val_float64 = value;
  return v;
}

TEST(HostNameCompareTest, ArraysCompareByDataTypeWithoutCountingDuplicates) {
  struct Case {
    std::vector<qz_value_t> first;
    std::vector<qz_value_t> second;
    int data_type;
    uint64_t flags;
    bool equal;
  };
  // {x, x} equals {x, y} because the lengths match and x occurs in the second list; that y is
  // missing from the first goes unnoticed. Flag 0x4 ignores case, NaN does not equal even itself,
  // and binary pointers are unequal even with the same value.
  const Case cases[] = {
      {{}, {}, QZ_CHAR_PTR, 0, true},
      {{text("x"), text("x")}, {text("x"), text("y")}, QZ_CHAR_PTR, 0, true},
      {{text("x")}, {text("x"), text("y")}, QZ_CHAR_PTR, 0, false},
      {{text("Node")}, {text("node")}, QZ_CHAR_PTR, 0, false},
      {{text("Node")}, {text("node")}, QZ_CHAR_PTR, 0x4, true},
      // 32-bit types compare the low 32 bits only.
      {{u64(0x100000005)}, {u64(5)}, QZ_INT32, 0, true},
      {{u64(0x100000005)}, {u64(5)}, QZ_UINT64, 0, false},
      {{f64(1.5)}, {f64(1.5)}, QZ_FLOAT64, 0, true},
      {{f64(NAN)}, {f64(NAN)}, QZ_FLOAT64, 0, false},
      {{u64(5)}, {u64(5)}, QZ_BINARY_PTR, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    std::unique_ptr<qz_array_t, ArrayFree> first(newArray(c.first)), second(newArray(c.second));
    EXPECT_EQ(areEqual(first.get(), second.get(), c.data_type, c.flags), c.equal);
  }
  std::unique_ptr<qz_array_t, ArrayFree> empty(newArray({}));
  EXPECT_FALSE(isElementOf(u64(0), empty.get(), QZ_UINT64, 0));
}

TEST(HostNameCompareTest, NameAndAddressTests) {
  for (const char* name : {"LocalHost", "loopback", "LOCALHOST.localdomain", ""})
    EXPECT_FALSE(isValidNonLocalMachineName(name)) << name;
  EXPECT_FALSE(isValidNonLocalMachineName(nullptr));
  EXPECT_TRUE(isValidNonLocalMachineName("node2.cluster.test"));

  struct Case {
    const char* address;
    bool valid;
  };
  const Case cases[] = {
      {"10.1.2.3", true},        {"192.0.2.1", true}, {"127.0.0.2", false},
      {"0.0.0.0", false},        {"10.1", true},      {"167772161", false},
      {"not.an.address", false}, {"", false},         {"1.2.3.4.5", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isValidNonLoopbackIPAddress(c.address), c.valid) << c.address;
  EXPECT_FALSE(isValidNonLoopbackIPAddress(nullptr));

  // A writable array because the change happens in place. The last byte lies outside ASCII and
  // must come out unchanged.
  char mixed[] = "Node2.CLUSTER.test\xC4";
  strtolower(mixed);
  EXPECT_STREQ(mixed, "node2.cluster.test\xC4");
  strtolower(nullptr);
}

}  // namespace
