// The access-control file editor on real files under a temporary root: the
// lines each edit writes, the default copy, the backup and swap, the file's
// mode, and the lock against another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/ACLFile.h"
#include "quelt/cu/clock.h"
#include "support/temp_root.h"

namespace {

// Runs the access-control file editor on real files and compares the whole text after each edit.
// The file consists of stanzas: a name at the start of a line, then tab-indented lines with an
// identity, a type and level and perhaps a comment. A test writes a starting text, calls an edit
// on an ACLFile and compares the result with expected lines, often built by line. Edits return 0
// on success; the failures tested give 1 when the file cannot be opened, 2 when another process
// holds the lock and 4 when nothing would be left.
constexpr const char* kAcl = "/var/qz/cfg/qznoxel.acls";

class ACLFileTest : public ::testing::Test {
 protected:
  // kAcl is a path inside the temporary root; direct system calls must go through root_.at to
  // reach the same file.
  std::string read() const { return root_.read(kAcl); }
  void write(const std::string& text) const { root_.write(kAcl, text); }
  static StanzaEntry entry(const char* identity, ACLFile::PermissionType type,
                           ACLFile::PermissionLevel level, const char* comment) {
    StanzaEntry e;
    e.init(identity, type, level, comment);
    return e;
  }
  kelmo_test::TempRoot root_;
};

// Must match the editor's output byte for byte: the identity is right-aligned in 30 columns, so
// "n1" gets 28 spaces before it. type_level holds both letters' columns, and a read level is
// written with a trailing space, as in "* r ".
std::string line(const char* identity, const char* type_level, const char* comment = nullptr) {
  // Longer lines would be cut at 511 characters, so the 3000-character comment below is spelled
  // out without this helper.
  char buffer[512];
  if (comment)
    std::snprintf(buffer, sizeof buffer, "\t%30s\t%s # %s\n", identity, type_level, comment);
  else
    std::snprintf(buffer, sizeof buffer, "\t%30s\t%s\n", identity, type_level);
  return buffer;
}

TEST_F(ACLFileTest, AddReplacesEveryOldLineOfAnIdentityWhateverItsCase) {
  // The cut that StanzaEntry makes in long comments applies to new entries; a line already in the
  // file must pass through whole.
  const std::string long_comment_line = "\tkeep-me\t* r # " + std::string(3000, 'x') + "\n";
  write("# head\nOTHER\n\troot@n1\t* rw\nVorda.ManagedNode\n\tROOT@node1\t* r\n" +
        long_comment_line + "\troot@node1\t* rw\n# inner\n\nVorda.Next\n\troot@node1\t* r\n");
  StanzaEntry entries[] = {entry("root@node1", ACLFile::kAll, ACLFile::kReadWrite, "grant root"),
                           entry("node1", ACLFile::kAll, ACLFile::kRead, "")};
  ACLFile file;
  ASSERT_EQ(file.AddOrUpdateEntries("Vorda.ManagedNode", entries, 2), 0);
  // Both old lines of the identity are gone, and the new ones stand directly below the stanza's
  // name in the order given. The same identity under Vorda.Next stays, since an edit touches one
  // stanza.
  EXPECT_EQ(read(), "# head\nOTHER\n\troot@n1\t* rw\nVorda.ManagedNode\n" +
                        line("root@node1", "* rw", "grant root") + line("node1", "* r ") +
                        long_comment_line + "# inner\n\nVorda.Next\n\troot@node1\t* r\n");
}

TEST_F(ACLFileTest, AddToAMissingStanzaAppendsItWithTheLocalHostDefaults) {
  write("OTHER\n\troot@n1\t* rw");  // no final newline
  StanzaEntry entries[] = {entry("*", ACLFile::kClass, ACLFile::kReadWrite, "Everyone"),
                           entry("UNAUTHENT", ACLFile::kClass, ACLFile::kReadWrite, nullptr)};
  ACLFile file;
  ASSERT_EQ(file.AddOrUpdateEntries("Vorda.NodeAuthenticate", entries, 2), 0);
  // The missing newline is supplied first, or the new stanza's name would run on from "* rw". The
  // two LOCALHOST lines come after the caller's entries, and only a newly made stanza gets them.
  EXPECT_EQ(read(), "OTHER\n\troot@n1\t* rw\nVorda.NodeAuthenticate\n" +
                        line("*", "C rw", "Everyone") + line("UNAUTHENT", "C rw") +
                        line("root@LOCALHOST", "* rw", "root on this node always has access") +
                        line("LOCALHOST", "* r ", "every one else on this node can read only"));
}

TEST_F(ACLFileTest, DeletesEntriesAndStanzasKeepingCommentsAndOtherStanzas) {
  const std::string before = "A\n\tx\t* r\n\tX\t* rw\n\ty\t* r\n# note\nB\n\tx\t* r\n";
  write(before);
  const char* ids[] = {"x"};
  {
    ACLFile file;
    ASSERT_EQ(file.DeleteEntries("A", ids, 1), 0);
    // x and X both go, but the x under B stays.
    EXPECT_EQ(read(), "A\n\ty\t* r\n# note\nB\n\tx\t* r\n");
    ASSERT_EQ(file.DeleteStanza("A"), 0);
    EXPECT_EQ(read(), "# note\nB\n\tx\t* r\n");
    // Only the first edit of an object makes the backup.
    EXPECT_EQ(root_.read(std::string(kAcl) + ".orig"), before);
  }
  ACLFile file;
  const std::string now = read();
  // Deleting from a stanza that does not exist counts as success and changes nothing.
  ASSERT_EQ(file.DeleteEntries("Missing", ids, 1), 0);
  EXPECT_EQ(read(), now);
}

TEST_F(ACLFileTest, MakesAMissingFileFromTheDefaultAndKeepsTheFileMode) {
  root_.write(ACLFile::kDefaultContentPath, "DEFAULT\n\troot@LOCALHOST\t* rw\n");
  StanzaEntry e = entry("n1", ACLFile::kAll, ACLFile::kRead, nullptr);
  ACLFile file;
  ASSERT_EQ(file.AddOrUpdateEntries("DEFAULT", &e, 1), 0);
  EXPECT_EQ(read(), "DEFAULT\n" + line("n1", "* r ") + "\troot@LOCALHOST\t* rw\n");

  // The edit swaps a new file into place, so the mode survives only if the editor carries it over.
  ASSERT_EQ(::chmod(root_.at(kAcl).c_str(), 0640), 0);
  ACLFile again;
  ASSERT_EQ(again.AddOrUpdateEntries("DEFAULT", &e, 1), 0);
  struct stat info;
  ASSERT_EQ(::stat(root_.at(kAcl).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(root_.at(ACLFile::kLockPath).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(ACLFileTest, WithoutADefaultAMissingFileFailsToOpen) {
  StanzaEntry e = entry("n1", ACLFile::kAll, ACLFile::kRead, nullptr);
  ACLFile file;
  EXPECT_EQ(file.AddOrUpdateEntries("S", &e, 1), 1);
}

TEST_F(ACLFileTest, AnEditThatWouldEmptyTheFileFailsAndKeepsIt) {
  write("ONLY\n\tx\t* r\n");
  ACLFile file;
  EXPECT_EQ(file.DeleteStanza("ONLY"), 4);
  EXPECT_EQ(read(), "ONLY\n\tx\t* r\n");
  // The backup is made before the edit is found to fail, so it exists even though nothing was
  // swapped.
  EXPECT_EQ(root_.read(std::string(kAcl) + ".orig"), "ONLY\n\tx\t* r\n");
}

TEST_F(ACLFileTest, ALockHeldByAnotherProcessGivesTwoAndLeavesTheFile) {
  write("S\n\tx\t* r\n");
  quelt_cu::ScaledClock fast(0.01);
  quelt_cu::installClock(&fast);
  const std::string lock_path = root_.at(ACLFile::kLockPath);
  // The lock file must exist before the fork, because the child opens it without O_CREAT.
  root_.write(ACLFile::kLockPath, "");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // fcntl locks belong to a process and never conflict within it, so the holder has to be a real
  // second process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lock_path.c_str(), O_WRONLY);
    struct flock whole {};
    // l_start and l_len stay 0, which from SEEK_SET covers the entire file whatever its length.
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // The child reports only after trying the lock, then blocks on the second pipe so that it
    // keeps holding it until the parent has seen its edit refused.
    char byte = ::fcntl(fd, F_SETLK, &whole) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const char* ids[] = {"x"};
  ACLFile file;
  EXPECT_EQ(file.DeleteEntries("S", ids, 1), 2);
  EXPECT_EQ(read(), "S\n\tx\t* r\n");
  (void)!::write(release[1], "x", 1);
  // The child's lock goes with its exit, so waiting for that exit keeps the next edit from racing
  // it.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(file.DeleteEntries("S", ids, 1), 0);  // the lock is free again
  // The stanza's name remains after its last entry goes, so the file is not empty and the edit
  // succeeds.
  EXPECT_EQ(read(), "S\n");
  // fast is a local, so the installed pointer must be cleared before the test returns.
  quelt_cu::installClock(nullptr);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// A link at any of the editor's names is never followed, and a file that is
// not a regular file of this user is refused as one that cannot be opened.
TEST_F(ACLFileTest, NeverFollowsALinkNorEditsAFileThatIsNotItsOwnRegularFile) {
  const std::string acl = root_.at(kAcl);
  const std::string victim = root_.at("/victim");
  const std::string victim_text = "VICTIM\n\tkeep\t* r\n";
  // Checks the mode as well as the text, since following a link could change either; lstat also
  // shows whether the victim itself was swapped for something else.
  auto victimIntact = [&] {
    struct stat info;
    EXPECT_EQ(::lstat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(root_.read("/victim"), victim_text);
  };
  auto resetVictim = [&] {
    root_.write("/victim", victim_text);
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  };
  StanzaEntry e = entry("n1", ACLFile::kAll, ACLFile::kRead, nullptr);
  const char* ids[] = {"keep"};

  {
    SCOPED_TRACE("a link at the new file's name: the link goes, its target stays");
    resetVictim();
    write("S\n\tx\t* r\n");
    // 0640 differs from the victim's 0644, so the mode checked below can only be the old file's.
    ASSERT_EQ(::chmod(acl.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (acl + ".new_file").c_str()), 0);
    ACLFile file;
    EXPECT_EQ(file.AddOrUpdateEntries("S", &e, 1), 0);
    EXPECT_EQ(read(), "S\n" + line("n1", "* r ") + "\tx\t* r\n");
    struct stat info;
    ASSERT_EQ(::lstat(acl.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    victimIntact();
  }
  {
    SCOPED_TRACE("a link at the backup's name: replaced by the backup, its target stays");
    resetVictim();
    write("S\n\tx\t* r\n");
    ::unlink((acl + ".orig").c_str());
    // symlink fails on an existing name, so the backup left by the case above is unlinked first.
    ASSERT_EQ(::symlink(victim.c_str(), (acl + ".orig").c_str()), 0);
    ACLFile file;
    // S has no entry "keep", yet the edit succeeds and still makes its backup.
    EXPECT_EQ(file.DeleteEntries("S", ids, 1), 0);
    struct stat info;
    ASSERT_EQ(::lstat((acl + ".orig").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(root_.read(std::string(kAcl) + ".orig"), "S\n\tx\t* r\n");
    victimIntact();
  }
  {
    SCOPED_TRACE("a link in place of the file: refused, link and target as they were");
    resetVictim();
    ASSERT_EQ(::unlink(acl.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), acl.c_str()), 0);
    ACLFile file;
    // The victim does hold a stanza VICTIM with an entry "keep", so an editor that followed the
    // link would succeed and visibly change it.
    EXPECT_EQ(file.AddOrUpdateEntries("VICTIM", &e, 1), 1);
    EXPECT_EQ(file.DeleteEntries("VICTIM", ids, 1), 1);
    std::vector<std::string> identities;
    EXPECT_EQ(file.StanzaIdentities("VICTIM", &identities), 1);
    EXPECT_TRUE(identities.empty());
    struct stat info;
    ASSERT_EQ(::lstat(acl.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    victimIntact();
    ASSERT_EQ(::unlink(acl.c_str()), 0);
  }
  {
    SCOPED_TRACE("a directory in place of the file");
    ASSERT_EQ(::mkdir(acl.c_str(), 0700), 0);
    ACLFile file;
    EXPECT_EQ(file.AddOrUpdateEntries("S", &e, 1), 1);
    ASSERT_EQ(::rmdir(acl.c_str()), 0);
  }
  {
    SCOPED_TRACE("a file of another user");
    write("S\n\tx\t* r\n");
    // Giving a file away normally takes root, so other users skip this case. Root can open the
    // file whatever its mode, so the refusal must come from the owner check.
    if (::geteuid() == 0 && ::chown(acl.c_str(), 4242, 4242) == 0) {
      ACLFile file;
      EXPECT_EQ(file.AddOrUpdateEntries("S", &e, 1), 1);
      EXPECT_EQ(read(), "S\n\tx\t* r\n");
      struct stat info;
      ASSERT_EQ(::lstat(acl.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, 4242u);
    }
  }
}

TEST(StanzaEntry, CutsLongTextsAndNamesItsLetters) {
  StanzaEntry e;
  e.init(std::string(200, 'i').c_str(), ACLFile::kClass, ACLFile::kWrite,
         std::string(600, 'c').c_str());
  EXPECT_EQ(e.identity.size(), 131u);
  EXPECT_EQ(e.comment.size(), 511u);
  EXPECT_STREQ(get_permission_type(ACLFile::kResource), "R");
  // A value outside the enumeration gives an empty string, not a null pointer.
  EXPECT_STREQ(get_permission_type(static_cast<ACLFile::PermissionType>(7)), "");
  EXPECT_STREQ(get_permission_level(ACLFile::kNone), "");
  EXPECT_STREQ(get_permission_level(ACLFile::kWrite), "w");
}

}  // namespace
