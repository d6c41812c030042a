/*
 * Replaces a file's content as a whole: the new text goes to a temporary file beside the target
 * and is then renamed over it, so a reader finds either the old content or the new. Errors come
 * back as text, and an empty string means success. A process that dies midway leaves its temporary
 * behind, which removeStaleTemporaries recognises by the naming pattern both functions share.
 */
#include "quelt/cu/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "quelt/cu/record_file.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"

namespace quelt_cu {

namespace {

std::string failure(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

std::string parentDirectory(const std::string& path) {
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the temporary file unless it was put in place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

std::string writeFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  if (!makeParentDirectories(path)) return failure("cannot create the directory of", path, errno);
  // The temporary sits in the target's own directory because rename cannot cross file systems.
  // mkstemp replaces the six X in place, so pattern holds the real name afterwards.
  std::string pattern = path + ".XXXXXX";
  UniqueFd fd(::mkstemp(pattern.data()));
  if (!fd.valid()) return failure("cannot create a temporary file for", path, errno);
  TemporaryFile temporary(pattern);
  // mkstemp creates the file for its owner only. fchmod sets exactly the requested mode, since the
  // umask does not apply to it.
  if (::fchmod(fd.get(), mode) != 0) return failure("cannot set the mode of", pattern, errno);
  if (int error = writeAll(fd.get(), content)) return failure("cannot write", pattern, error);
  // Flushed before the rename; otherwise a crash could leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) return failure("cannot flush", pattern, errno);
  if (!fd.close()) return failure("cannot close", pattern, errno);
  if (::rename(pattern.c_str(), path.c_str()) != 0)
    return failure("cannot rename into place", path, errno);
  // Must follow the successful rename: every earlier return relies on the destructor to unlink the
  // temporary.
  temporary.keep();
  UniqueFd directory(::open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. A failure here is ignored because the new content is already
  // in place.
  if (directory.valid()) ::fsync(directory.get());
  return "";
}

// A temporary still being written matches too, so no other writer may be busy with the same path.
size_t removeStaleTemporaries(const std::string& path) {
  std::string directory = parentDirectory(path);
  // Without a slash, npos + 1 wraps to 0 and the whole path is taken as the name.
  std::string prefix = path.substr(path.find_last_of('/') + 1) + ".";
  struct CloseDirectory {
    void operator()(DIR* directory) const { closedir(directory); }
  };
  std::unique_ptr<DIR, CloseDirectory> listing(opendir(directory.c_str()));
  if (!listing) return 0;
  size_t removed = 0;
  while (dirent* entry = readdir(listing.get())) {
    // For node.conf the prefix "node.conf." has 10 characters, so only names of 16 can match, such
    // as node.conf.aB3xY9.
    std::string_view name(entry->d_name);
    // mkstemp's six characters after the name and its dot.
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    if (name.substr(prefix.size())
            .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") !=
        std::string_view::npos)
      continue;
    if (::unlink((directory + "/" + std::string(name)).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quelt_cu
