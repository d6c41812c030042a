#include "tesk/teskrm/PartitionListFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tesk/teskrm/LinkedEntries.h"

namespace {

// Longest item of a list file; a longer line continues as the next item.
constexpr size_t kMaxItemLength = 127;

}  // namespace

ListFile::ListFile(const std::string& path) {
  // O_NOFOLLOW refuses a link in the last place; O_NONBLOCK keeps a FIFO
  // planted there from stalling the open (it is refused below).
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    state_ = errno == ELOOP ? ListFileOpen::kRefused : ListFileOpen::kMissing;
    return;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (::geteuid() == 0 && status.st_uid != 0)) {
    ::close(fd);
    state_ = ListFileOpen::kRefused;
    return;
  }
  stream_ = ::fdopen(fd, "r");
  if (!stream_) {
    ::close(fd);
    state_ = ListFileOpen::kMissing;
    return;
  }
  state_ = ListFileOpen::kOpened;
}

ListFile::~ListFile() {
  if (stream_) ::fclose(stream_);
}

bool ListFile::readLines(strent** lines) {
  *lines = nullptr;
  if (!stream_) return true;
  strent* tail = nullptr;
  std::string item;
  bool pending = false;  // characters read since the last item ended
  auto finish = [&]() -> bool {
    if (!appendCopy(*lines, tail, item.c_str())) {
      freestrlst(*lines);
      *lines = nullptr;
      return false;
    }
    item.clear();
    pending = false;
    return true;
  };
  int c;
  while ((c = ::fgetc(stream_)) != EOF) {
    if (c == '\n') {
      if (!finish()) return false;
      continue;
    }
    if (item.size() == kMaxItemLength) {
      // A full item ends here; the newline right after it belongs to it.
      if (!finish()) return false;
    }
    item += static_cast<char>(c);
    pending = true;
  }
  if (pending && !finish()) return false;
  return true;
}
