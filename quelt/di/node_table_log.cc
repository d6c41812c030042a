/*
 * Appends checksummed blocks of change lines to a log file and replays them into the node tables
 * at load. load() reads the whole text, applyNodeTableLog() applies it up to the first torn or
 * damaged block, and the remainder is cut off, which leaves size_ as the offset where append()
 * writes next. append() opens the file on demand, and clear() brings it back to length 0. Nothing
 * here takes a lock, so the caller has to serialise the calls that use size_ or replace the
 * descriptor.
 */
#include "node_table_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "node_table_file.h"
#include "quelt/cu/root.h"

namespace quelt_di {

namespace {

constexpr std::string_view kCommit = "commit ";

// Blocks already on disk carry this sum, so any change to it would make them read as damaged.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Zero-padded lower case, 0xab as "00000000000000ab": the checksum is compared as text, so this
// form has to stay. The 17th byte is the closing NUL.
std::string hex16(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

Result ioFailure(const std::string& what, const std::string& path, int error) {
  return Result::failure(DI_RC_STORE_FAILURE, what + " " + path + ": " + strerror(error));
}

}  // namespace

std::string sealedBlock(std::string lines) {
  // Taken before the commit line is added, since the reader sums only the lines above it.
  uint64_t sum = fnv1a(lines);
  lines += kCommit;
  lines += hex16(sum);
  lines += '\n';
  return lines;
}

Result applyNodeTableLog(std::string_view text, NodeTableState* state, size_t* complete) {
  *complete = 0;
  size_t block_start = 0, at = 0;
  while (at < text.size()) {
    size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) break;  // a torn last line
    std::string_view line = text.substr(at, newline - at);
    at = newline + 1;
    if (line.substr(0, kCommit.size()) != kCommit) continue;
    // The block without its commit line. For "delnode 7" and its commit line, at is 34 and line is
    // 23 long, so lines takes 34 - 0 - 23 - 1 = 10 bytes, the newline included.
    std::string_view lines = text.substr(block_start, at - block_start - line.size() - 1);
    if (line.substr(kCommit.size()) != hex16(fnv1a(lines))) break;  // damaged
    // A copy takes the block, so a bad line leaves *state as the last whole block made it.
    NodeTableState next = *state;
    size_t line_start = 0;
    while (line_start < lines.size()) {
      size_t end = lines.find('\n', line_start);
      std::string reason;
      if (!decodeNodeTableLine(lines.substr(line_start, end - line_start), &next, true, &reason))
        return Result::failure(
            DI_RC_STORE_FAILURE,
            "change log block at byte " + std::to_string(block_start) + ": " + reason);
      line_start = end + 1;
    }
    *state = std::move(next);
    block_start = at;
    *complete = at;
  }
  return Result::success();
}

Result NodeTableLog::open() {
  if (!quelt_cu::makeParentDirectories(path_))
    return ioFailure("cannot make the directory of", path_, errno);
  fd_ = quelt_cu::UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_.valid()) return ioFailure("cannot open", path_, errno);
  return Result::success();
}

Result NodeTableLog::load(NodeTableState* state) {
  fd_.reset();
  size_ = 0;
  fd_ = quelt_cu::UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd_.valid()) {
    // Never written: the log is made at the first change.
    if (errno == ENOENT || errno == ENOTDIR) return Result::success();
    return ioFailure("cannot open", path_, errno);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ioFailure("cannot read", path_, errno);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  size_t complete = 0;
  Result applied = applyNodeTableLog(text, state, &complete);
  if (!applied.ok()) return applied;
  // Left in place, a long tail could stick out behind a shorter new block and spoil what is
  // appended next.
  if (complete < text.size() &&
      (::ftruncate(fd_.get(), static_cast<off_t>(complete)) != 0 || ::fsync(fd_.get()) != 0))
    return ioFailure("cannot cut the torn end of", path_, errno);
  size_ = complete;
  return Result::success();
}

Result NodeTableLog::append(std::string_view block) {
  if (!fd_.valid()) {
    Result opened = open();
    if (!opened.ok()) return opened;
  }
  size_t written = 0;
  while (written < block.size()) {
    // One call may take only part of the block; size_ moves on only when all of it is in.
    ssize_t put = ::pwrite(fd_.get(), block.data() + written, block.size() - written,
                           static_cast<off_t>(size_ + written));
    if (put < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      // What a failed write left behind is cut off again, so the next block
      // follows the last complete one.
      if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
      }
      return ioFailure("cannot write", path_, error);
    }
    written += static_cast<size_t>(put);
  }
  size_ += block.size();
  return Result::success();
}

Result NodeTableLog::flush(int fd) const {
  // A negative fd means that no log file is open, so there is nothing to flush.
  if (fd >= 0 && ::fdatasync(fd) != 0) return ioFailure("cannot flush", path_, errno);
  return Result::success();
}

Result NodeTableLog::clear() {
  if (!fd_.valid()) return Result::success();
  // The file is emptied in place, not replaced, so a descriptor that a flush is using meanwhile
  // stays valid.
  if (::ftruncate(fd_.get(), 0) != 0 || ::fsync(fd_.get()) != 0)
    return ioFailure("cannot empty", path_, errno);
  size_ = 0;
  return Result::success();
}

}  // namespace quelt_di
