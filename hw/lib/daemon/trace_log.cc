/*
 * Appends timestamped lines to one log file per power method and day of the year. The public
 * writers end in vwrite_trace, which formats the text first and then, holding trace_mutex, works
 * out the day, prunes old files when the day has changed, and opens, appends to and closes the
 * file. Failures to open or write are dropped silently, so callers get no sign of a lost line.
 */
#include "trace_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "fork_handlers.h"
#include "library_state.h"
#include "method.h"
#include "quelt/cu/clock.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"

namespace {

std::mutex trace_mutex;
// Starting at -1 makes the first line of each process count as a new day, so a restart also prunes
// and writes a header.
int julian_day = -1;  // under trace_mutex
// Holding the mutex across a fork keeps the child from inheriting it locked by a thread that does
// not exist there.
const ForkHandlers trace_fork_handlers([] { trace_mutex.lock(); }, [] { trace_mutex.unlock(); },
                                       [] { trace_mutex.unlock(); });

std::string logfile_prefix() {
  return std::string(power_method) + "_logfile.";
}

// Opens the day's file for appending: never through a link, only a regular
// file, created 0600.
quelt_cu::UniqueFd open_trace_file(const std::string& path) {
  quelt_cu::makeParentDirectories(path);
  quelt_cu::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // An invalid descriptor tells the caller to drop the line.
  if (!fd.valid()) return fd;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) fd.reset();
  return fd;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string trace_directory() {
  return quelt_cu::rootPath("/var/log/kelmo");
}

bool tracing_on() {
  return dtrace.load() != 0;
}

void vwrite_trace(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // This pass only measures; it uses up the copy, leaving args intact for the real formatting
  // below.
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0) return;
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));

  std::lock_guard<std::mutex> guard(trace_mutex);
  time_t now = std::chrono::system_clock::to_time_t(quelt_cu::processClock().now());
  struct tm local;
  int today = localtime_r(&now, &local) ? local.tm_yday + 1 : 0;
  bool header_due = false;
  if (today != julian_day) {
    julian_day = today;
    header_due = true;
    // Runs with trace_mutex held, so remove_old_logs must not call trace: the mutex is not
    // recursive.
    remove_old_logs(today);
  }
  char name[32];
  // Day 7 gives "orlet_logfile.007" for the Orlet method.
  snprintf(name, sizeof name, "%03d", today);
  quelt_cu::UniqueFd fd = open_trace_file(trace_directory() + "/" + logfile_prefix() + name);
  if (!fd.valid()) return;
  std::string line;
  if (header_due) {
    char date[64] = "";
    // asctime_r ends its text with a newline, which puts the column titles on their own line.
    asctime_r(&local, date);
    line += "\n--------  ";
    line += date;
    line += "  Time    PID\n";
  }
  char prefix[64];
  snprintf(prefix, sizeof prefix, "%02d:%02d:%02d %5lu  ", local.tm_hour, local.tm_min,
           local.tm_sec, static_cast<unsigned long>(syscall(SYS_gettid)));
  line += prefix;
  line += text;
  line += '\n';
  write_all(fd.get(), line);
}

void write_trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite_trace(format, args);
  va_end(args);
}

void trace(const char* format, ...) {
  if (!tracing_on()) return;
  va_list args;
  va_start(args, format);
  vwrite_trace(format, args);
  va_end(args);
}

void remove_old_logs(int today) {
  std::string directory = trace_directory();
  DIR* listing = opendir(directory.c_str());
  if (!listing) return;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  std::sort(names.begin(), names.end());
  const std::string prefix = logfile_prefix();
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    // Six digits at most keeps std::stoi within int range.
    if (rest.empty() || rest.size() > 6 ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    int day = std::stoi(rest);
    if (day == 0) continue;
    // A day number above today's belongs to last year. With today 3 and day 362, the reference is
    // 367, which reaches 362 + 5, so the file goes; day 363 stays.
    int reference = today < day ? today + 364 : today;
    if (reference >= day + 5) ::unlink((directory + "/" + name).c_str());
  }
}
