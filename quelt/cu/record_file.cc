#include "quelt/cu/record_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "quelt/cu/clock.h"
#include "quelt/cu/root.h"

namespace quelt_cu {

int RecordFile::open(const std::string& path, mode_t mode) {
  close();
  if (!makeParentDirectories(path)) return errno;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The umask narrowed the mode of a new file, and a file left by an
  // earlier version may be wider: both get the mode asked for.
  if (::fchmod(fd, mode) != 0) {
    int error = errno;
    ::close(fd);
    return error;
  }
  fd_ = fd;
  mode_ = mode;
  path_ = path;
  check_tail_ = true;
  return 0;
}

int RecordFile::rotate() {
  std::string path = path_;
  std::string older = path + ".1";
  if (::rename(path.c_str(), older.c_str()) != 0) return errno;
  return open(path, mode_);
}

void RecordFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

int RecordFile::append(std::string_view text) {
  if (fd_ < 0) return EBADF;
  off_t start = ::lseek(fd_, 0, SEEK_END);
  if (size_limit_ > 0 && start > 0 && static_cast<size_t>(start) + text.size() > size_limit_) {
    if (int error = rotate()) return error;
    start = 0;
  }
  // A process killed in the middle of its write left a record without its
  // newline: the first record after opening ends it first, in the same
  // write, so the torn one is not glued to it.
  std::string ended;
  if (check_tail_) {
    check_tail_ = false;
    char last = '\n';
    if (start > 0 && ::pread(fd_, &last, 1, start - 1) == 1 && last != '\n') {
      ended.reserve(text.size() + 1);
      ended.append("\n").append(text);
      text = ended;
    }
  }
  int error = writeAll(fd_, text);
  // A record cut short by a full disk or a size limit is taken back whole.
  if (error != 0 && start >= 0) {
    int ignored = ::ftruncate(fd_, start);
    (void)ignored;
  }
  return error;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

void RecordFile::sync() {
  if (fd_ >= 0) fdatasync(fd_);
}

std::string oneLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      char escape[5];
      snprintf(escape, sizeof escape, "\\x%02X", byte);
      line += escape;
    } else {
      line += c;
    }
  }
  return line;
}

std::string boundedText(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  return std::string(text.substr(0, most)) + "...(" + std::to_string(text.size() - most) +
         " more bytes)";
}

std::string recordTimestamp() {
  auto since_epoch = processClock().now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  // Records come many to a second: the date and time part is formatted
  // once per second and thread.
  thread_local time_t formatted_second = -1;
  thread_local char date_time[32];
  thread_local size_t date_time_length = 0;
  if (seconds != formatted_second) {
    struct tm local;
    localtime_r(&seconds, &local);
    date_time_length = strftime(date_time, sizeof date_time, "%Y-%m-%d %H:%M:%S", &local);
    formatted_second = seconds;
  }
  char text[40];
  std::memcpy(text, date_time, date_time_length);
  snprintf(text + date_time_length, sizeof text - date_time_length, ".%06lld",
           static_cast<long long>(micros % 1000000));
  return text;
}

}  // namespace quelt_cu
