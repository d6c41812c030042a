#include "common/ACLFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/ACLEdit.h"
#include "quelt/cu/clock.h"
#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"
#include "quelt/src/src.h"

std::mutex ACLFile::_file_mutex;

namespace {

using quelt_cu::UniqueFd;

constexpr auto kLockPause = std::chrono::seconds(1);

// The two entries of a stanza that the editor creates.
const ACLFile::StanzaEntry& localRootDefault() {
  static const ACLFile::StanzaEntry entry{"root@LOCALHOST", ACLFile::kAll, ACLFile::kReadWrite,
                                          "root on this node always has access"};
  return entry;
}
const ACLFile::StanzaEntry& localEveryoneDefault() {
  static const ACLFile::StanzaEntry entry{"LOCALHOST", ACLFile::kAll, ACLFile::kRead,
                                          "every one else on this node can read only"};
  return entry;
}

std::string formatEntry(const ACLFile::StanzaEntry& entry) {
  return acl_format_entry(entry.identity, get_permission_type(entry.type),
                          get_permission_level(entry.level), entry.comment);
}

// A name the file can hold as one token: stanza names start with a letter;
// no blanks, control characters or "#" in either.
bool isToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  return true;
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectoryOf(const std::string& path) {
  UniqueFd directory(::open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
}

// Reads a whole file; false on any failure.
bool readAll(int fd, std::string* content) {
  content->clear();
  char chunk[8192];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    content->append(chunk, static_cast<size_t>(got));
  }
}

// Holds the process mutex and then the lock file's write lock.
class EditLocks {
 public:
  EditLocks() : guard_(ACLFile::_file_mutex) {
    const std::string path = quelt_cu::rootPath(ACLFile::kLockPath);
    if (!quelt_cu::makeParentDirectories(path)) return;
    // A new lock file gets mode 0660 whatever the umask; it is never removed.
    fd_ =
        UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (fd_.valid())
      ::fchmod(fd_.get(), 0660);
    else
      fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (!fd_.valid()) return;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (int attempt = 0; attempt < ACLFile::kLockAttempts; ++attempt) {
      if (::fcntl(fd_.get(), F_SETLK, &whole) == 0) {
        held_ = true;
        return;
      }
      if (errno != EACCES && errno != EAGAIN && errno != EINTR) break;
      quelt_cu::sleepFor(kLockPause);
    }
    fd_.reset();
  }
  ~EditLocks() {
    if (held_) {
      struct flock whole {};
      whole.l_type = F_UNLCK;
      whole.l_whence = SEEK_SET;
      ::fcntl(fd_.get(), F_SETLK, &whole);
    }
  }
  EditLocks(const EditLocks&) = delete;
  EditLocks& operator=(const EditLocks&) = delete;
  bool held() const { return held_; }

 private:
  std::lock_guard<std::mutex> guard_;
  UniqueFd fd_;
  bool held_ = false;
};

// Puts a copy of the default file in place of a missing or empty file,
// through a temporary file renamed into place, so that a failed copy leaves
// nothing half-made.
bool copyDefaultInPlace(const std::string& path) {
  UniqueFd source(
      ::open(quelt_cu::rootPath(ACLFile::kDefaultContentPath).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  std::string content;
  if (!source.valid() || ::fstat(source.get(), &info) != 0 || !readAll(source.get(), &content))
    return false;
  if (!quelt_cu::makeParentDirectories(path)) return false;
  std::string temporary = path + ".XXXXXX";
  UniqueFd target(::mkstemp(temporary.data()));
  if (!target.valid()) return false;
  bool copied = ::fchmod(target.get(), info.st_mode & 07777) == 0 &&
                quelt_cu::writeAll(target.get(), content) == 0 && ::fsync(target.get()) == 0 &&
                target.close() && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!copied) {
    ::unlink(temporary.c_str());
    return false;
  }
  syncDirectoryOf(path);
  return true;
}

// Opens a file for reading without following a link at its name, and only
// when it is a regular file of this process's own user: a link, a device or
// a file of another user put in its place is never read or replaced. No fd
// (errno ENOENT when nothing is there) otherwise.
UniqueFd openOwnRegularFile(const std::string& path, struct stat* info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), info) != 0 || !S_ISREG(info->st_mode) || info->st_uid != ::geteuid()) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

// The access-control file opened for reading, first made from the default
// file when it is missing or empty.
UniqueFd openAccessFile(const std::string& path, struct stat* info) {
  UniqueFd fd = openOwnRegularFile(path, info);
  if (!fd.valid() && errno != ENOENT) return fd;
  if (fd.valid() && info->st_size != 0) return fd;
  fd.reset();
  if (!copyDefaultInPlace(path)) return fd;
  return openOwnRegularFile(path, info);
}

// Creates the new file next to the access-control file, readable and
// writable by this user only; a new file left by an earlier failed edit is
// removed first (never followed: O_EXCL refuses whatever is at the name).
UniqueFd createNewFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return UniqueFd();
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Makes the backup a hard link to the file that was read; false when the
// name then holds anything else.
bool linkBackup(const std::string& path, const std::string& backup, const struct stat& read) {
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return false;
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), 0) != 0) return false;
  struct stat linked;
  return ::lstat(backup.c_str(), &linked) == 0 && linked.st_dev == read.st_dev &&
         linked.st_ino == read.st_ino;
}

}  // namespace

ACLFile::ACLFile(const char* path) {
  const std::string given = path ? path : kDefaultPath;
  path_too_long_ = given.size() > kMaxPathLength;
  path_ = quelt_cu::rootPath(given);
  new_path_ = path_ + ".new_file";
}

ACLFile::~ACLFile() = default;

int ACLFile::edit(const ACLEditRequest& request) {
  EditLocks locks;
  if (!locks.held()) return kLockFailed;
  if (path_too_long_) return kOpenFailed;

  struct stat info;
  UniqueFd input = openAccessFile(path_, &info);
  if (!input.valid()) return kOpenFailed;
  const mode_t mode = info.st_mode & 0777;
  UniqueFd output = createNewFile(new_path_);
  if (!output.valid()) return kOpenFailed;

  std::string old_text, new_text;
  if (!readAll(input.get(), &old_text)) return kCopyFailed;
  if (!isToken(request.stanza) || acl_line_kind(request.stanza) != ACLLineKind::kHeader)
    return kCopyFailed;
  for (const std::string& identity : request.identities)
    if (!isToken(identity)) return kCopyFailed;
  if (!acl_edit_text(old_text, request, &new_text)) return kCopyFailed;
  if (::fchmod(output.get(), mode) != 0 || quelt_cu::writeAll(output.get(), new_text) != 0)
    return kCopyFailed;

  // The swap.
  if (!backup_made_ && !old_text.empty()) {
    if (!linkBackup(path_, path_ + ".orig", info)) return kSwapFailed;
    backup_made_ = true;
  }
  if (::fdatasync(output.get()) != 0) return kSwapFailed;
  if (new_text.empty()) return kSwapFailed;
  if (!output.close()) return kSwapFailed;
  if (::rename(new_path_.c_str(), path_.c_str()) != 0) return kSwapFailed;
  syncDirectoryOf(path_);
  return kDone;
}

int ACLFile::AddOrUpdateEntries(const char* stanza, const StanzaEntry* entries, int count) {
  ACLEditRequest request{ACLEditMode::kAdd, stanza ? stanza : "", {}, {}, {}};
  for (int i = 0; entries && i < count; ++i) {
    request.identities.push_back(entries[i].identity);
    request.lines.push_back(formatEntry(entries[i]));
  }
  request.new_stanza_defaults = {formatEntry(localRootDefault()),
                                 formatEntry(localEveryoneDefault())};
  return edit(request);
}

int ACLFile::DeleteEntries(const char* stanza, const char* const* identities, int count) {
  ACLEditRequest request{ACLEditMode::kDeleteEntries, stanza ? stanza : "", {}, {}, {}};
  try {
    for (int i = 0; identities && i < count; ++i) {
      StanzaEntry entry;
      entry.init(identities[i], kAll, kRead, nullptr);
      request.identities.push_back(entry.identity);
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return edit(request);
}

int ACLFile::DeleteStanza(const char* stanza) {
  return edit(ACLEditRequest{ACLEditMode::kDeleteStanza, stanza ? stanza : "", {}, {}, {}});
}

int ACLFile::StanzaIdentities(const char* stanza, std::vector<std::string>* identities) {
  identities->clear();
  EditLocks locks;
  if (!locks.held()) return kLockFailed;
  if (path_too_long_) return kOpenFailed;
  struct stat info;
  UniqueFd input = openOwnRegularFile(path_, &info);
  if (!input.valid()) return errno == ENOENT ? kDone : kOpenFailed;
  std::string text;
  if (!readAll(input.get(), &text)) return kOpenFailed;
  *identities = acl_stanza_identities(text, stanza ? stanza : "");
  return kDone;
}

void ACLFile::StanzaEntry::init(const char* new_identity, ACLFile::PermissionType new_type,
                                ACLFile::PermissionLevel new_level, const char* new_comment) {
  identity = std::string(new_identity ? new_identity : "").substr(0, kMaxIdentityLength);
  type = new_type;
  level = new_level;
  comment = std::string(new_comment ? new_comment : "").substr(0, kMaxCommentLength);
}

void ACLFile::StanzaEntry::dump() const {
  std::printf("[%s][%d][%d][%s]\n", identity.c_str(), static_cast<int>(type),
              static_cast<int>(level), comment.c_str());
}

const char* get_permission_type(ACLFile::PermissionType type) {
  switch (type) {
    case ACLFile::kClass:
      return "C";
    case ACLFile::kResource:
      return "R";
    case ACLFile::kAll:
      return "*";
  }
  return "";
}

const char* get_permission_level(ACLFile::PermissionLevel level) {
  switch (level) {
    case ACLFile::kRead:
      return "r";
    case ACLFile::kWrite:
      return "w";
    case ACLFile::kReadWrite:
      return "rw";
    case ACLFile::kNone:
      break;
  }
  return "";
}

int refreshnoxel() {
  unsigned char record[TROSK_REQUEST_SIZE] = {};
  const uint16_t numbers[4] = {TROSK_REQUEST_CLASS, TROSK_REFRESH, 0, 0};
  static_assert(sizeof numbers == 8);
  std::memcpy(record, numbers, sizeof numbers);
  char host[TROSK_HOST_SIZE] = {};
  char subsystem[TROSK_SUBSYSTEM_SIZE] = "qznoxel";
  uint16_t reply_length = 474;
  char reply[474];
  int continuation = 3;
  return trosksrqt(host, subsystem, 0, TROSK_REQUEST_SIZE, record, &reply_length, reply, nullptr,
                   &continuation) == 0
             ? 0
             : -1;
}
