// The state root. Every fixed absolute path of the system is opened through
// cu_root_path, which prefixes the environment variable QUELT_ROOT when it is
// set, so tests and demos run under a temporary directory.
#ifndef QUELT_CU_ROOT_H
#define QUELT_CU_ROOT_H

#ifdef __cplusplus
#include <string>

namespace quelt_cu {
// The root prefix ("" when QUELT_ROOT is unset or empty), without a trailing '/'.
std::string rootPrefix();
// While one lives, rootPrefix on its thread gives the prefix it was made
// with instead of QUELT_ROOT: the threads a client session starts for itself
// keep the root the session was opened under.
class ThreadRoot {
 public:
  explicit ThreadRoot(std::string prefix);
  ~ThreadRoot();
  ThreadRoot(const ThreadRoot&) = delete;
  ThreadRoot& operator=(const ThreadRoot&) = delete;

 private:
  const std::string* outer_;
  std::string prefix_;
};
// The path under the root: "/var/qz/x" becomes "$QUELT_ROOT/var/qz/x".
// A relative path is returned unchanged.
std::string rootPath(const std::string& absolute_path);
// Creates every missing directory of the path's parent (mode 0755).
// Returns true when the parent exists afterwards; false with errno set
// (ENOTDIR when a file stands where a directory should) otherwise.
bool makeParentDirectories(const std::string& path);

// Longest name a process may give itself (a resource manager's name, a
// client's name in its hello), since such names become file names.
constexpr size_t kMostPlainNameLength = 128;
// A name that is safe as one file name: 1 to kMostPlainNameLength letters,
// digits, '.', '_', '-' and '@', not starting with '.' (so never "." or
// ".."), never holding '/'.
bool isPlainName(const std::string& name);
}  // namespace quelt_cu

extern "C" {
#endif

/* C form of rootPath: writes into buffer (size bytes, always terminated).
 * Returns the length the full path needs, without the terminator. */
int cu_root_path_1(const char* absolute_path, char* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
