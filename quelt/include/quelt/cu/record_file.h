// Files of one-line records (the trace file, the product log). A file is
// opened for append with its directories created, and every record goes out
// whole in one write, so nothing waits in a buffer when the process is killed
// and records of several processes do not interleave within a line.
#ifndef QUELT_CU_RECORD_FILE_H
#define QUELT_CU_RECORD_FILE_H

#include <string>
#include <string_view>

namespace quelt_cu {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile() { close(); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens path (as given; the caller applies the root) for append, creating
  // the file (mode 0644) and its missing directories; closes any file open
  // before. Returns 0, or the errno value of the step that failed.
  int open(const std::string& path);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Appends text whole. Returns 0, or an errno value (EBADF when not open).
  int append(std::string_view text);
  // Asks the kernel to put what was appended on the disk.
  void sync();

 private:
  int fd_ = -1;
  std::string path_;
};

// Writes all of data to fd, again after partial writes and interruptions.
// Returns 0, or the errno value of the write that failed.
int writeAll(int fd, std::string_view data);

// A record text made into one line: one final newline dropped, other
// newlines, carriage returns and control characters written as "\n", "\r"
// and "\xHH".
std::string oneLine(std::string_view text);

// The process clock's time of day for a record: "YYYY-MM-DD HH:MM:SS.uuuuuu",
// local time.
std::string recordTimestamp();

}  // namespace quelt_cu

#endif
