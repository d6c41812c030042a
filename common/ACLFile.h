// Editor of the Noxel access-control file "/var/qz/cfg/qznoxel.acls" (under
// the state root), and the request that makes the Noxel daemon reread it.
//
// One edit: take the process-wide mutex, then a write lock on the lock file
// "/var/qz/lck/qznoxel.acls.lock" (3 attempts, 1 s apart); make the file
// from the default "/usr/sbin/quelt/cfg/qznoxel.acls" when it is missing or
// empty (copied in-process to a temporary file and renamed into place);
// apply the edit to the file's text (ACLEdit.h) and write the result to
// "<file>.new_file" (created afresh at 0600, then given the old file's
// permission bits); the first time for this object, make "<file>.orig" a
// hard link to the old content; flush the new file, rename it over the file
// and flush the directory. A failure never leaves the file half-written.
//
// No link is ever followed: the file, its lock file and the new file are
// opened with O_NOFOLLOW (the new file with O_CREAT|O_EXCL), and a file that
// is not a regular file of the daemon's own user is refused as one that
// cannot be opened (result 1), so a link or a foreign file put at one of the
// names is neither read, written nor replaced through.
#ifndef KELMO_COMMON_ACLFILE_H
#define KELMO_COMMON_ACLFILE_H

#include <mutex>
#include <string>
#include <vector>

#include "common/ACLEdit.h"

class ACLFile {
 public:
  enum PermissionType { kClass = 0, kResource = 1, kAll = 2 };
  enum PermissionLevel { kNone = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };

  static constexpr const char* kDefaultPath = "/var/qz/cfg/qznoxel.acls";
  static constexpr const char* kDefaultContentPath = "/usr/sbin/quelt/cfg/qznoxel.acls";
  static constexpr const char* kLockPath = "/var/qz/lck/qznoxel.acls.lock";
  static constexpr size_t kMaxPathLength = 512;
  static constexpr int kLockAttempts = 3;

  // Edit results.
  static constexpr int kDone = 0;
  static constexpr int kOpenFailed = 1;
  static constexpr int kLockFailed = 2;
  static constexpr int kCopyFailed = 3;
  static constexpr int kSwapFailed = 4;
  static constexpr int kNoMemory = -1;

  // The file's system path (nullptr: the default path); nothing is touched.
  explicit ACLFile(const char* path = nullptr);
  ~ACLFile();
  ACLFile(const ACLFile&) = delete;
  ACLFile& operator=(const ACLFile&) = delete;

  struct StanzaEntry;
  // Adds the entries right after the stanza's header, dropping every old
  // entry with one of their identities; a missing stanza is appended with
  // the entries and the two local-host defaults.
  int AddOrUpdateEntries(const char* stanza, const StanzaEntry* entries, int count);
  // Drops every entry of the stanza whose identity is one of these.
  int DeleteEntries(const char* stanza, const char* const* identities, int count);
  // Drops the stanza's header and entries; its comment lines stay.
  int DeleteStanza(const char* stanza);
  // The identities of the stanza's entry lines, in file order, read under
  // both locks (a missing file has none). Result 0, 1 or 2 as for an edit.
  int StanzaIdentities(const char* stanza, std::vector<std::string>* identities);

  // The process-wide mutex of every editor object.
  static std::mutex _file_mutex;

 private:
  int edit(const ACLEditRequest& request);

  std::string path_;      // under the state root
  std::string new_path_;  // path_ + ".new_file"
  bool path_too_long_ = false;
  bool backup_made_ = false;
};

struct ACLFile::StanzaEntry {
  static constexpr size_t kMaxIdentityLength = 131;
  static constexpr size_t kMaxCommentLength = 511;

  std::string identity;
  ACLFile::PermissionType type = ACLFile::kAll;
  ACLFile::PermissionLevel level = ACLFile::kRead;
  std::string comment;

  // Fills the entry; a null identity or comment is empty, longer texts are
  // cut to their limits.
  void init(const char* identity, ACLFile::PermissionType type, ACLFile::PermissionLevel level,
            const char* comment);
  // Writes "[%s][%d][%d][%s]\n" to standard output.
  void dump() const;
};

using StanzaEntry = ACLFile::StanzaEntry;

// "C", "R", "*" (else ""), and "", "r", "w", "rw" (else "").
const char* get_permission_type(ACLFile::PermissionType type);
const char* get_permission_level(ACLFile::PermissionLevel level);

// Asks the subsystem controller to make the Noxel daemon ("qznoxel") reread
// its configuration: 0 when the request was accepted, -1 otherwise.
int refreshnoxel();

#endif
