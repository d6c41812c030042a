#include "quelt/cu/root.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace quelt_cu {

namespace {

bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

thread_local const std::string* thread_root = nullptr;

}  // namespace

ThreadRoot::ThreadRoot(std::string prefix) : outer_(thread_root), prefix_(std::move(prefix)) {
  thread_root = &prefix_;
}

ThreadRoot::~ThreadRoot() {
  thread_root = outer_;
}

std::string rootPrefix() {
  if (thread_root) return *thread_root;
  // Read at every call: tests point QUELT_ROOT at a new directory each time.
  const char* root = getenv("QUELT_ROOT");
  std::string prefix = root ? root : "";
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

std::string rootPath(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path[0] != '/') return absolute_path;
  return rootPrefix() + absolute_path;
}

bool makeParentDirectories(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;  // the current directory
  std::string parent = path.substr(0, slash);
  if (parent.empty()) return true;  // the file system root
  // Each level in turn from the top. A level that is a directory already is
  // fine whatever mkdir says of it (EEXIST, or EROFS on a read-only mount);
  // EEXIST for anything else means a file stands in the way.
  for (size_t end = parent.find('/', 1);; end = parent.find('/', end + 1)) {
    std::string level = parent.substr(0, end);
    if (mkdir(level.c_str(), 0755) != 0) {
      int error = errno == EEXIST ? ENOTDIR : errno;
      if (!isDirectory(level)) {
        errno = error;
        return false;
      }
    }
    if (end == std::string::npos) break;
  }
  return true;
}

bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > kMostPlainNameLength || name[0] == '.') return false;
  for (char c : name) {
    bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '.' && c != '_' && c != '-' && c != '@') return false;
  }
  return true;
}

}  // namespace quelt_cu

extern "C" int cu_root_path_1(const char* absolute_path, char* buffer, int size) {
  std::string path = quelt_cu::rootPath(absolute_path ? absolute_path : "");
  if (buffer && size > 0) {
    size_t copied = path.size() < static_cast<size_t>(size) ? path.size() : size - 1;
    memcpy(buffer, path.data(), copied);
    buffer[copied] = '\0';
  }
  return static_cast<int>(path.size());
}
