// Record files (trace and product log) and the file-name and temporary-file
// helpers beside them: modes whatever the umask, rotation at a size limit,
// records whole or not at all under a file-size limit.
#include "quelt/cu/record_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "quelt/cu/atomic_file.h"
#include "quelt/cu/root.h"
#include "support/temp_root.h"

namespace {

using kelmo_test::TempRoot;

// The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops
// the file type that st_mode also carries.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Creating a file with a mode is not enough, as the umask takes bits away: 0600 under 0277 would
// become 0400, and 0640 under 0077 would become 0600.
TEST(RecordFileTest, GetsTheModeAskedForWhateverTheUmask) {
  TempRoot root;
  struct Case {
    mode_t umask_value;
    mode_t mode;
  } cases[] = {{0, 0600}, {0277, 0600}, {0, 0640}, {0077, 0640}};
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case, since a file left by the case before would test opening and not
    // creation.
    std::string path = root.at("/log/f" + std::to_string(n++));
    mode_t previous = umask(c.umask_value);
    quelt_cu::RecordFile file;
    int rc = file.open(path, c.mode);
    // The umask belongs to the whole process, so it is restored before an ASSERT can leave the
    // test.
    umask(previous);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(modeOf(path), c.mode) << "umask " << std::oct << c.umask_value;
  }
  // A file an earlier version left world-readable is narrowed when opened.
  std::string old = root.at("/log/old");
  root.write("/log/old", "x\n");
  chmod(old.c_str(), 0644);
  quelt_cu::RecordFile file;
  ASSERT_EQ(file.open(old), 0);
  EXPECT_EQ(modeOf(old), 0600u);
}

TEST(RecordFileTest, RotatesAtItsSizeLimit) {
  TempRoot root;
  std::string path = root.at("/log/trace");
  quelt_cu::RecordFile file;
  ASSERT_EQ(file.open(path), 0);
  file.setSizeLimit(100);
  std::string record(30, 'a');
  record += "\n";  // 31 bytes: three fit in 100, the fourth rotates
  // Three records make 93 bytes and a fourth would make 124, so the file rotates before the 4th,
  // 7th and 10th. Each rotation replaces the previous ".1".
  for (int i = 0; i < 10; ++i) ASSERT_EQ(file.append(record), 0);
  EXPECT_LE(std::filesystem::file_size(path), 100u);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), 100u);
  // After ten records the current file holds 10 % 3 = 1 and ".1" holds the 7th to 9th, together 4
  // * 31 = 124 bytes. The first six are gone, as only one older file is kept.
  EXPECT_EQ(std::filesystem::file_size(path) + std::filesystem::file_size(path + ".1"),
            (10 % 3 + 3) * record.size());
  EXPECT_EQ(modeOf(path + ".1"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}

// Under a file-size limit (as on a full disk) a record that does not fit is
// refused whole, and the next record that fits starts on a line of its own.
TEST(RecordFileTest, RecordCutShortIsTakenBackWhole) {
  TempRoot root;
  std::string path = root.at("/log/product.log");
  // The limit is set in a child because it applies to a whole process, and an unprivileged one
  // cannot raise its hard limit again.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignored, so that writing past the limit fails with EFBIG and does not kill the child.
    signal(SIGXFSZ, SIG_IGN);
    quelt_cu::RecordFile file;
    if (file.open(path) != 0) _exit(10);
    // After the first 28 bytes 12 are left, so the 32-byte second record can only be written in
    // part. Once that part is taken back, "third" with its newline ends at 34 and fits.
    rlimit limit{40, 40};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(11);
    if (file.append("first record of twenty-five\n") != 0) _exit(12);  // 28 bytes
    if (file.append("second record that does not fit\n") != EFBIG) _exit(13);
    if (file.append("third\n") != 0) _exit(14);
    // _exit skips the exit handlers and buffered output inherited from the parent. The codes from
    // 10 up tell which step failed.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(root.read("/log/product.log"), "first record of twenty-five\nthird\n");
}

// The limit counts only the text that is kept, and the note about the rest comes on top: 20
// characters with a limit of 4 leave 16 out. Without a limit given, 256 are kept.
TEST(RecordFileTest, BoundedTextSaysWhatWasLeftOut) {
  EXPECT_EQ(quelt_cu::boundedText("short", 10), "short");
  EXPECT_EQ(quelt_cu::boundedText(std::string(20, 'x'), 4), "xxxx...(16 more bytes)");
  EXPECT_EQ(quelt_cu::boundedText(std::string(16 << 20, 'n')),
            std::string(256, 'n') + "...(" + std::to_string((16 << 20) - 256) + " more bytes)");
}

// A name must be usable as a single path component: not empty, no slash, no leading dot, at most
// kMostPlainNameLength characters. The row with a NUL gives its length of 5 explicitly, since a
// plain literal would end at "nul" and pass.
TEST(PlainNameTest, OnlyOneFileNameOfSafeCharacters) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"Vorda.TESKRM", true},
      {"qz_di", true},
      {"root@node-1", true},
      {std::string(quelt_cu::kMostPlainNameLength, 'a'), true},
      {std::string(quelt_cu::kMostPlainNameLength + 1, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../../etc/x", false},
      {"a/b", false},
      {".hidden", false},
      {"with space", false},
      {"tab\there", false},
      {"new\nline", false},
      {std::string("nul\0x", 5), false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(quelt_cu::isPlainName(c.name), c.plain) << c.name;
}

// Only the file's own name followed by a six-character suffix counts as a temporary. ".corrupt"
// has seven characters and "other.Ab3xYz" belongs to a different file, so both stay, as does the
// file itself.
TEST(AtomicFileTest, StaleTemporariesOfThatFileAreRemoved) {
  TempRoot root;
  std::string path = root.at("/var/qz/noxel/node_tables");
  ASSERT_EQ(quelt_cu::writeFileAtomically(path, "tables\n", 0600), "");
  root.write("/var/qz/noxel/node_tables.Ab3xYz", "left by a kill");
  root.write("/var/qz/noxel/node_tables.q1W2e3", "left by a kill");
  root.write("/var/qz/noxel/node_tables.corrupt", "kept for inspection");
  root.write("/var/qz/noxel/other.Ab3xYz", "another file's");
  EXPECT_EQ(quelt_cu::removeStaleTemporaries(path), 2u);
  EXPECT_FALSE(std::filesystem::exists(path + ".Ab3xYz"));
  EXPECT_FALSE(std::filesystem::exists(path + ".q1W2e3"));
  EXPECT_EQ(root.read("/var/qz/noxel/node_tables"), "tables\n");
  EXPECT_TRUE(std::filesystem::exists(path + ".corrupt"));
  EXPECT_TRUE(std::filesystem::exists(root.at("/var/qz/noxel/other.Ab3xYz")));
}

}  // namespace
