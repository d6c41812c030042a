#include "quelt/cu/record_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "quelt/cu/clock.h"
#include "quelt/cu/root.h"

namespace quelt_cu {

int RecordFile::open(const std::string& path) {
  close();
  if (!makeParentDirectories(path)) return errno;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  fd_ = fd;
  path_ = path;
  return 0;
}

void RecordFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

int RecordFile::append(std::string_view text) {
  return fd_ < 0 ? EBADF : writeAll(fd_, text);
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
