/*
 * Checks how paths are placed under the root named by QUELT_ROOT, how missing parent directories
 * are made, and how record files append and escape lines. The root is read from the environment at
 * each call, so tests change the variable and see the effect at once. Tests of the path rules set
 * it through a guard object, while those that touch the disk use a temporary root.
 */
#include "quelt/cu/root.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "quelt/cu/record_file.h"
#include "support/temp_root.h"

namespace {

// Sets or unsets QUELT_ROOT for one test and puts back what was there.
class RootVariable {
 public:
  explicit RootVariable(const char* value) {
    // The old value is copied before setenv can invalidate the pointer. had_old_ is kept beside it
    // because an unset variable and one set to an empty string both leave old_ empty but must be
    // restored differently.
    if (const char* old = getenv("QUELT_ROOT")) old_ = old;
    had_old_ = getenv("QUELT_ROOT") != nullptr;
    if (value)
      setenv("QUELT_ROOT", value, 1);
    else
      unsetenv("QUELT_ROOT");
  }
  ~RootVariable() {
    if (had_old_)
      setenv("QUELT_ROOT", old_.c_str(), 1);
    else
      unsetenv("QUELT_ROOT");
  }

 private:
  std::string old_;
  bool had_old_ = false;
};

// Slashes at the end of the root are dropped so that the joined path has just one. Relative and
// empty paths are returned unchanged.
TEST(RootPath, PrefixesAbsolutePathsWithTheRootOfTheMoment) {
  struct Case {
    const char* root;  // nullptr: unset
    const char* path;
    const char* want;
  } cases[] = {
      {nullptr, "/var/qz/x", "/var/qz/x"},          {"", "/var/qz/x", "/var/qz/x"},
      {"/tmp/r", "/var/qz/x", "/tmp/r/var/qz/x"},   {"/tmp/r//", "/etc/hosts", "/tmp/r/etc/hosts"},
      {"/tmp/r", "relative/file", "relative/file"}, {"/tmp/r", "", ""},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the variable is restored before the next case sets it.
    RootVariable root(c.root);
    EXPECT_EQ(quelt_cu::rootPath(c.path), c.want) << (c.root ? c.root : "(unset)") << c.path;
  }
  RootVariable root("/srv/root/");
  EXPECT_EQ(quelt_cu::rootPrefix(), "/srv/root");
}

// Works like snprintf: "/r/var/qz" has 9 characters, and 8 bytes hold the first 7 and a
// terminator. The return value is 9 each time, so a null buffer of size 0 can be used to ask for
// the length.
TEST(RootPath, CFormTruncatesAndTellsTheFullLength) {
  RootVariable root("/r");
  char buffer[8];
  EXPECT_EQ(cu_root_path_1("/var/qz", buffer, sizeof buffer), 9);
  EXPECT_STREQ(buffer, "/r/var/");
  char roomy[32];
  EXPECT_EQ(cu_root_path_1("/var/qz", roomy, sizeof roomy), 9);
  EXPECT_STREQ(roomy, "/r/var/qz");
  EXPECT_EQ(cu_root_path_1("/var/qz", nullptr, 0), 9);
}

TEST(RootPath, MakesParentDirectoriesUnlessAFileIsInTheWay) {
  kelmo_test::TempRoot root;
  std::string file = quelt_cu::rootPath("/var/qz/log/trace/x.trace");
  ASSERT_TRUE(quelt_cu::makeParentDirectories(file));
  struct stat info;
  ASSERT_EQ(stat(root.at("/var/qz/log/trace").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The umask can only be read by setting it, so it is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // Directories do follow the umask, unlike record files, whose mode is exact.
  EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask);
  EXPECT_TRUE(quelt_cu::makeParentDirectories(file));  // already there

  root.write("/var/blocked", "a file");
  EXPECT_FALSE(quelt_cu::makeParentDirectories(root.at("/var/blocked/sub/file")));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(RecordFile, AppendsWholeLinesAcrossReopens) {
  kelmo_test::TempRoot root;
  std::string path = root.at("/var/log/deep/dir/records.log");
  {
    quelt_cu::RecordFile file;
    // Before open there is no descriptor, and the record is refused, not held back for later.
    EXPECT_EQ(file.append("lost\n"), EBADF);
    ASSERT_EQ(file.open(path), 0);
    EXPECT_EQ(file.path(), path);
    ASSERT_EQ(file.append("one\n"), 0);
  }
  quelt_cu::RecordFile file;
  ASSERT_EQ(file.open(path), 0);
  ASSERT_EQ(file.append("two\n"), 0);
  EXPECT_EQ(root.read("/var/log/deep/dir/records.log"), "one\ntwo\n");

  root.write("/var/log/plain", "x");
  // The parent is a plain file, so open must fail. The object was open on another path until now
  // and has to end up closed, not still writing to the old file.
  EXPECT_NE(file.open(root.at("/var/log/plain/inside.log")), 0);
  EXPECT_FALSE(file.isOpen());
}

// One newline at the very end is dropped as the line's own, and any other is escaped: "a\r\n\n"
// loses its last newline and keeps the rest as visible escapes. A tab stays as it is, while other
// control bytes become \x and two uppercase digits.
TEST(RecordFile, OneLineEscapesLineBreaksAndControls) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"text\n", "text"},
      {"a\nb\n", "a\\nb"},
      {"a\r\n\n", "a\\r\\n"},
      {std::string("t\tx\x01\x7f", 5), "t\tx\\x01\\x7F"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(quelt_cu::oneLine(c.in), c.want) << c.in;
}

}  // namespace
