/*
 * Looks up host names and addresses against a hosts file kept under a temporary root, through both
 * the C calls and the C++ lookupHost. The fixture limits the resolver to that file, and tests that
 * want the machine's own resolver remove QUELT_RESOLVER themselves. Entries from the C calls are
 * owned by the caller and freed after their lists have been copied into vectors. The root and the
 * resolver choice are environment variables, shared by the whole process, so a test that changes
 * one has to put it back or leave it to TearDown.
 */
#include "quelt/cu/hostname.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "support/temp_root.h"

namespace {

// The list ends at a null pointer; a null list counts as empty.
std::vector<std::string> texts(char** list) {
  std::vector<std::string> out;
  for (; list && *list; ++list) out.push_back(*list);
  return out;
}

// Each list entry points at four raw bytes in network order, the form inet_ntop reads, and not at
// text.
std::vector<std::string> dottedAddresses(const cu_hostent_t& entry) {
  std::vector<std::string> out;
  for (char** a = entry.h_addr_list; a && *a; ++a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, *a, text, sizeof text);
    out.push_back(text);
  }
  return out;
}

class HostnameTest : public ::testing::Test {
 protected:
  // Names the file lacks are not handed to the system resolver, unless a
  // test asks for it on purpose.
  void TearDown() override { unsetenv("QUELT_RESOLVER"); }
  void SetUp() override {
    setenv("QUELT_RESOLVER", "files", 1);
    // Beside plain entries the lines hold a trailing comment, a tab as separator, an IPv6 address,
    // a host named on two lines, and an address that does not parse, whose name must stay unknown.
    root_.write("/etc/hosts",
                "# nodes of the test cluster\n"
                "127.0.0.2   node2.cluster.test  node2 n2   # second node\n"
                "::1         node2.cluster.test\n"
                "127.0.1.2   node2 node2-admin\n"
                "127.0.0.3\tnode3.cluster.test\n"
                "not-an-address  broken\n");
  }
  // Each test runs on a fixture object of its own, so changes to the hosts file do not reach the
  // next test.
  kelmo_test::TempRoot root_;
};

struct Case {
  const char* name;
  const char* official;
  std::vector<std::string> aliases;
  std::vector<std::string> addresses;
};

TEST_F(HostnameTest, HostsFileUnderTheRootGivesNameAliasesAndAddresses) {
  const Case cases[] = {
      // Later lines naming the host add their addresses and new names; the
      // IPv6 line is skipped.
      {"node2", "node2.cluster.test", {"node2", "n2", "node2-admin"}, {"127.0.0.2", "127.0.1.2"}},
      {"NODE2.cluster.TEST", "node2.cluster.test", {"node2", "n2"}, {"127.0.0.2"}},
      {"node3.cluster.test", "node3.cluster.test", {}, {"127.0.0.3"}},
      {"10.1.2.3", "10.1.2.3", {}, {"10.1.2.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cu_hostent_t* entry = nullptr;
    ASSERT_EQ(cu_gethostbyname_1(c.name, &entry), CU_HOST_OK);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, c.official);
    EXPECT_EQ(texts(entry->h_aliases), c.aliases);
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(dottedAddresses(*entry), c.addresses);
    cu_free_hostent_1(entry);
  }
}

// With QUELT_RESOLVER=files a name or address the root's hosts file lacks is
// not known, even one that the machine itself knows ("localhost").
TEST_F(HostnameTest, FilesOnlyResolverAsksNothingBeyondTheRootsHostsFile) {
  cu_hostent_t* entry = nullptr;
  EXPECT_EQ(cu_gethostbyname_1("localhost", &entry), CU_HOST_NOT_FOUND);
  EXPECT_EQ(entry, nullptr);
  in_addr unlisted{};
  inet_pton(AF_INET, "127.0.0.99", &unlisted);
  EXPECT_EQ(cu_gethostbyaddr_1(&unlisted, sizeof unlisted, AF_INET, &entry), CU_HOST_NOT_FOUND);
  // A name the file does hold still resolves, so the failures above are not from an unreadable
  // file.
  ASSERT_EQ(cu_gethostbyname_1("node3.cluster.test", &entry), CU_HOST_OK);
  EXPECT_EQ(dottedAddresses(*entry), std::vector<std::string>{"127.0.0.3"});
  cu_free_hostent_1(entry);
  unsetenv("QUELT_RESOLVER");
  // Without it the machine's own resolver answers for what the file lacks.
  ASSERT_EQ(cu_gethostbyname_1("localhost", &entry), CU_HOST_OK);
  cu_free_hostent_1(entry);
}

// The first address the lookup of a name gives, "" when it fails.
std::string firstAddressOf(const char* name) {
  // The addresses are copied before the entry is freed, since its lists go with it.
  cu_hostent_t* entry = nullptr;
  if (cu_gethostbyname_1(name, &entry) != CU_HOST_OK) return "";
  std::vector<std::string> addresses = dottedAddresses(*entry);
  cu_free_hostent_1(entry);
  return addresses.empty() ? "" : addresses.front();
}

// Dates a file an hour back, as one that has long been still.
void makeOld(const std::string& path) {
  // Whole seconds with zero nanoseconds, so two files dated within the same second get equal
  // times.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 3600;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(HostnameTest, AChangedOrReplacedHostsFileIsSeenAtTheNextLookup) {
  const std::string hosts = root_.at("/etc/hosts");
  makeOld(hosts);
  EXPECT_EQ(firstAddressOf("node3.cluster.test"), "127.0.0.3");
  // Written again in place: same size, a new time.
  root_.write("/etc/hosts", "127.0.0.9\tnode3.cluster.test\n");
  EXPECT_EQ(firstAddressOf("node3.cluster.test"), "127.0.0.9");
  // Dated back again so that the file in place and its replacement can agree in time as well as in
  // size.
  makeOld(hosts);
  EXPECT_EQ(firstAddressOf("node3.cluster.test"), "127.0.0.9");
  // Replaced by another file of the same size and time.
  const std::string other = root_.at("/etc/hosts.new");
  root_.write("/etc/hosts.new", "127.0.0.7\tnode3.cluster.test\n");
  makeOld(other);
  // The two texts differ only in one digit, so the size is the same. A cache that compared size
  // and modification time alone would go on answering 127.0.0.9.
  ASSERT_EQ(::rename(other.c_str(), hosts.c_str()), 0);
  EXPECT_EQ(firstAddressOf("node3.cluster.test"), "127.0.0.7");
}

TEST_F(HostnameTest, UnknownNamesAndBadArgumentsFailWithTheLastErrorSet) {
  // A non-null value that must not survive: a failed lookup has to reset the pointer so that
  // callers never free garbage.
  cu_hostent_t* entry = reinterpret_cast<cu_hostent_t*>(0x1);
  cu_clear_error_1();
  EXPECT_EQ(cu_gethostbyname_1("broken", &entry), CU_HOST_NOT_FOUND);
  EXPECT_EQ(entry, nullptr);
  EXPECT_NE(cu_gethostbyname_1("no-such-host", &entry), CU_HOST_OK);
  cu_error_t* raw = nullptr;
  cu_get_error_1(&raw);
  quelt_cu::ErrorPtr err(raw);
  ASSERT_NE(err, nullptr);
  // The message names the host of the latest failure and not "broken", which failed before it.
  EXPECT_NE(quelt_cu::errorMessage(err.get()).find("no-such-host"), std::string::npos);
  EXPECT_EQ(cu_gethostbyname_1(nullptr, &entry), CU_HOST_INVALID);
  EXPECT_EQ(cu_gethostbyname_1("", &entry), CU_HOST_INVALID);
  // The missing output pointer is refused even for a name the file holds.
  EXPECT_EQ(cu_gethostbyname_1("node2", nullptr), CU_HOST_INVALID);
}

TEST_F(HostnameTest, TheFileIsOnlyConsultedUnderARoot) {
  quelt_cu::HostEntry entry;
  ASSERT_EQ(quelt_cu::lookupHost("n2", &entry), CU_HOST_OK);
  // Copied into a string, because the pointer from getenv need not stay valid once the variable is
  // removed.
  std::string root = getenv("QUELT_ROOT");
  unsetenv("QUELT_ROOT");
  // The result is kept and checked only after the root is back, so nothing else runs without it.
  // With the resolver still limited to files, there is then no source left that knows "n2".
  int without_root = quelt_cu::lookupHost("n2", &entry);
  setenv("QUELT_ROOT", root.c_str(), 1);
  EXPECT_NE(without_root, CU_HOST_OK);
  // Names the file does not hold go to the system resolver (the machine's
  // own hosts file knows this one).
  unsetenv("QUELT_RESOLVER");
  ASSERT_EQ(quelt_cu::lookupHost("localhost", &entry), CU_HOST_OK);
  EXPECT_FALSE(entry.addresses.empty());
}

TEST_F(HostnameTest, ReverseLookupTakesTheFirstHostsLineOfTheAddress) {
  struct Case {
    const char* address;
    int code;
    const char* official;
    std::vector<std::string> aliases;
  };
  const Case cases[] = {
      {"127.0.0.2", CU_HOST_OK, "node2.cluster.test", {"node2", "n2"}},
      {"127.0.1.2", CU_HOST_OK, "node2", {"node2-admin"}},
      {"127.0.0.3", CU_HOST_OK, "node3.cluster.test", {}},
      {"127.0.0.77", CU_HOST_NOT_FOUND, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, c.address, &address), 1);
    cu_hostent_t* entry = nullptr;
    ASSERT_EQ(cu_gethostbyaddr_1(&address, sizeof address, AF_INET, &entry), c.code);
    if (c.code != CU_HOST_OK) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    EXPECT_STREQ(entry->h_name, c.official);
    EXPECT_EQ(texts(entry->h_aliases), c.aliases);
    EXPECT_EQ(dottedAddresses(*entry), std::vector<std::string>{c.address});
    cu_free_hostent_1(entry);
  }
  in_addr address{};
  cu_hostent_t* entry = nullptr;
  // The variable holds only 4 bytes, so the family must be refused before 16 bytes are read from
  // it.
  EXPECT_EQ(cu_gethostbyaddr_1(&address, 16, AF_INET6, &entry), CU_HOST_INVALID);
  EXPECT_EQ(cu_gethostbyaddr_1(nullptr, 4, AF_INET, &entry), CU_HOST_INVALID);
}

// The two sources treat a short buffer differently. The system's name is cut to fit, here to 15
// characters and the terminator, while a configured name that does not fit is an error.
TEST_F(HostnameTest, OwnHostNameComesFromTheNodeConfigurationWhenThereIsOne) {
  char system_name[256] = {};
  ASSERT_EQ(gethostname(system_name, sizeof system_name), 0);
  char name[16] = {};
  ASSERT_EQ(cu_gethostname_1(name, sizeof name), 0) << "no configuration: the system's name";
  EXPECT_EQ(std::string(name), std::string(system_name).substr(0, sizeof name - 1));
  EXPECT_FALSE(std::filesystem::exists(root_.at("/var/qz/cfg/node.conf"))) << "nothing created";

  root_.write("/var/qz/cfg/node.conf", "node_name = node2\naddress = 127.0.0.2\n");
  // Filled with a visible character so that a missing terminator would show in the comparison.
  std::memset(name, 'X', sizeof name);
  // "node2" needs exactly 6 bytes with its terminator, so 6 is the smallest size that works and 5
  // the largest that fails.
  ASSERT_EQ(cu_gethostname_1(name, 6), 0);
  EXPECT_STREQ(name, "node2");
  errno = 0;
  EXPECT_EQ(cu_gethostname_1(name, 5), -1) << "no room for the terminator";
  EXPECT_EQ(errno, ENAMETOOLONG);

  // A line without "=" makes the configuration unreadable. That is reported as EIO and does not
  // fall back to the system's name.
  root_.write("/var/qz/cfg/node.conf", "node_name node2\n");
  errno = 0;
  EXPECT_EQ(cu_gethostname_1(name, sizeof name), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
