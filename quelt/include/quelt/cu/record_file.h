// Files of one-line records (the trace file, the product log). A file is
// opened for append with its directories created, and every record goes out
// whole in one write, so nothing waits in a buffer when the process is killed
// and records of several processes do not interleave within a line. A record
// that cannot be written whole (a full disk, a file-size limit) is taken back,
// so the file never keeps a partial record that the next one would be glued
// to, and a record a killed process left without its newline is ended before
// the next record is written. A file given a size limit is rotated: when a record would take it
// past the limit, the file becomes "<path>.1" (replacing an older one) and a new file is started,
// so the two together stay within twice the limit.
#ifndef QUELT_CU_RECORD_FILE_H
#define QUELT_CU_RECORD_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt_cu {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile() { close(); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens path (as given; the caller applies the root) for append (and for
  // reading its last byte), creating the file and its missing directories;
  // closes any file open before. The file gets exactly that mode, whatever
  // the umask. Returns 0, or the errno value of the step that failed.
  int open(const std::string& path, mode_t mode = 0600);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Appends text whole, or not at all. Returns 0, or an errno value (EBADF
  // when not open; EFBIG past a file-size limit of the process).
  int append(std::string_view text);
  // Rotates the file at this many bytes; 0 (the default) for no limit.
  void setSizeLimit(size_t bytes) { size_limit_ = bytes; }
  size_t sizeLimit() const { return size_limit_; }
  // Asks the kernel to put what was appended on the disk.
  void sync();

 private:
  // Moves the full file aside and opens a new one; errno value or 0.
  int rotate();

  int fd_ = -1;
  mode_t mode_ = 0600;
  size_t size_limit_ = 0;
  std::string path_;
  // True until the first append after open has looked for a torn record.
  bool check_tail_ = false;
};

// Writes all of data to fd, again after partial writes and interruptions.
// Returns 0, or the errno value of the write that failed.
int writeAll(int fd, std::string_view data);

// A record text made into one line: one final newline dropped, other
// newlines, carriage returns and control characters written as "\n", "\r"
// and "\xHH".
std::string oneLine(std::string_view text);

// Text from outside (a peer's name, a request's field) cut to at most most
// bytes for a record, with the number of bytes left out said at the end.
std::string boundedText(std::string_view text, size_t most = 256);

// The process clock's time of day for a record: "YYYY-MM-DD HH:MM:SS.uuuuuu",
// local time.
std::string recordTimestamp();

}  // namespace quelt_cu

#endif
