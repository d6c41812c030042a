// Reading the list files that the console status command leaves for the
// daemon (and the set-key result file): text files that the daemon, running
// as root, reads from a shared directory, so a file is read only when it is a
// regular file reached without a link and, when the daemon runs as root,
// owned by root.
#ifndef KELMO_TESK_TESKRM_PARTITIONLISTFILE_H
#define KELMO_TESK_TESKRM_PARTITIONLISTFILE_H

#include <stdio.h>

#include <string>

#include "common/strutil.h"

enum class ListFileOpen {
  kOpened,   // the file is open
  kMissing,  // it cannot be opened (absent, unreadable)
  kRefused,  // a link, not a regular file, or not owned by root
};

// An open list file, closed with its owner.
class ListFile {
 public:
  // Opens path as given (the caller applies the state root).
  explicit ListFile(const std::string& path);
  ~ListFile();
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  ListFileOpen state() const { return state_; }
  FILE* stream() { return stream_; }

  // Reads the rest of the file into a list of lines: each line of at most
  // 127 characters, its trailing newline removed, nothing else trimmed; a
  // longer line is read as several lines. *lines is nullptr for a file
  // without lines. Returns false when memory runs out (the lines read so far
  // are freed).
  bool readLines(strent** lines);

 private:
  FILE* stream_ = nullptr;
  ListFileOpen state_ = ListFileOpen::kMissing;
};

#endif
