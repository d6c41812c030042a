// The command runner: fork, switch user, execve, read both output streams
// with poll() until they close, reap the child.
//
// Program lookup:
//  - an absolute program path is opened under the state root, and only there:
//    when QUELT_ROOT is set and the file is missing under it, the command
//    fails instead of falling back to the machine's own program;
//  - a name with a slash that is not absolute is used as given;
//  - a bare name is searched in the directories of PATH.
// With an argument vector, the program is command_line when that is given and
// not empty, otherwise the vector's first word; the vector (first word
// included) is what the program receives.
//
// The named user: a process running as root switches the child to that user
// (supplementary groups, group, user) when it is another user. A process that
// is not root cannot switch, so the command then runs as the process's own
// user whatever user is named; the name must still exist.
//
// The child's stdin is /dev/null, or one end of a socket pair that the
// parent writes the runner's standard input to (a socket, so that a command
// that exits without reading cannot raise SIGPIPE in the caller). Its stdout and stderr go to two
// pipes when CCOMMAND_CAPTURE_OUTPUT is set, otherwise to /dev/null. Every other descriptor is
// close-on-exec. The child gets an empty signal mask, SIGPIPE at its default action and a process
// group of its own, so that an aborted run can end the command together with anything it started.
//
// Hooks: commandError() runs before a start failure is thrown, and
// commandComplete() after a command has been reaped normally.
#include "quelt/base/CCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/base/exceptions.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"

namespace quelt_base {

namespace {

std::string errnoText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

[[noreturn]] void throwErrno(const std::string& what, int error) {
  throw CException(what + ": " + errnoText(error), error);
}

using quelt_cu::UniqueFd;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("cannot create a pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd openDevNull(int mode) {
  int fd;
  do {
    fd = ::open("/dev/null", mode | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwErrno("cannot open /dev/null", errno);
  return UniqueFd(fd);
}

// A started child. Unless it has been reaped, destruction kills its process
// group and reaps it, so no path out of the runner leaves a zombie or a
// running command behind.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends the child and everything in its process group.
  void kill() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Waits for the child until the deadline; true with its wait status when
  // it ended in time.
  bool reapBefore(const std::chrono::steady_clock::time_point& deadline, int* status) {
    for (;;) {
      pid_t got = ::waitpid(pid_, status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return true;
      }
      if (got < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(5000);
    }
  }

  // Waits for the child and returns its wait status.
  int reap() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// What the child reports through the close-on-exec status pipe when it
// cannot reach exec. Nothing arrives (end of file) when exec succeeded.
enum class ChildStage : int { kRedirect = 1, kGroups, kSetGid, kSetUid, kExec };

struct ChildFailure {
  ChildStage stage;
  int error;
};

struct UserSwitch {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  const UserSwitch* user;  // nullptr: stay the current user
  int report_fd;
};

[[noreturn]] void reportAndExit(int report_fd, ChildStage stage, int error) {
  ChildFailure failure{stage, error};
  ssize_t written;
  do {
    written = ::write(report_fd, &failure, sizeof failure);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec.
void closeOnExecFrom3() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  struct rlimit limit;
  int highest = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  for (int fd = 3; fd < highest; ++fd) {
    int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags >= 0 && !(fd_flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
  }
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  ::setpgid(0, 0);

  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);

  // Lift the three sources above 2 first, so that placing one cannot
  // overwrite another that happens to sit on 0, 1 or 2.
  const int sources[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) reportAndExit(plan.report_fd, ChildStage::kRedirect, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(lifted[target], target) < 0)
      reportAndExit(plan.report_fd, ChildStage::kRedirect, errno);
  }
  closeOnExecFrom3();

  if (plan.user) {
    if (::setgroups(plan.user->groups.size(), plan.user->groups.data()) != 0)
      reportAndExit(plan.report_fd, ChildStage::kGroups, errno);
    if (::setgid(plan.user->gid) != 0) reportAndExit(plan.report_fd, ChildStage::kSetGid, errno);
    if (::setuid(plan.user->uid) != 0) reportAndExit(plan.report_fd, ChildStage::kSetUid, errno);
  }

  ::execve(plan.program, plan.argv, environ);
  reportAndExit(plan.report_fd, ChildStage::kExec, errno);
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string resolveProgram(const std::string& name) {
  if (name.empty()) throw CException("no program to run", EINVAL);
  if (name[0] == '/') return quelt_cu::rootPath(name);
  if (name.find('/') != std::string::npos) return name;

  const char* search = std::getenv("PATH");
  std::string directories = search && *search ? search : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string directory = directories.substr(start, end - start);
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  throw CException("command not found in PATH: " + name, ENOENT);
}

// Looks up the user; returns the switch to make, or nothing when the child
// keeps the process's own user.
std::optional<UserSwitch> planUserSwitch(const char* user) {
  if (!user || !*user) return std::nullopt;

  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0) throwErrno(std::string("cannot look up user ") + user, rc);
  if (!found) throw CException(std::string("unknown user ") + user, ENOENT);

  // Only root can switch; the stand-in runs other processes' commands as
  // their own user.
  uid_t self = ::geteuid();
  if (self != 0 || entry.pw_uid == self) return std::nullopt;

  UserSwitch plan{entry.pw_name, entry.pw_uid, entry.pw_gid, {}};
  int count = 32;
  for (;;) {
    plan.groups.resize(count);
    int wanted = count;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, plan.groups.data(), &wanted) >= 0) {
      plan.groups.resize(wanted);
      break;
    }
    count = wanted > count ? wanted : count * 2;
  }
  return plan;
}

std::string describeFailure(const ChildFailure& failure, const std::string& program,
                            const UserSwitch* user) {
  std::string who = user ? user->name : std::string();
  switch (failure.stage) {
    case ChildStage::kRedirect:
      return "cannot set up the standard streams of " + program;
    case ChildStage::kGroups:
      return "cannot set the groups of user " + who + " for " + program;
    case ChildStage::kSetGid:
      return "cannot switch to the group of user " + who + " for " + program;
    case ChildStage::kSetUid:
      return "cannot switch to user " + who + " for " + program;
    case ChildStage::kExec:
      break;
  }
  return "cannot run " + program;
}

// A run's deadline (none without a time limit).
struct Deadline {
  bool set = false;
  std::chrono::steady_clock::time_point at;
  // Milliseconds left for poll (-1: wait without limit; 0: passed).
  int pollTimeout() const {
    if (!set) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  }
  bool passed() const { return set && std::chrono::steady_clock::now() >= at; }
};

// Writes the standard input as the command takes it and reads both streams
// as data arrives, until the input is written and both streams are closed,
// handing each chunk to the command's outputCapture (stdout first when both
// are ready). Returns false when the deadline passed first.
bool pumpStreams(CCommand& command, UniqueFd& input, std::string_view pending, UniqueFd& out,
                 UniqueFd& err, size_t chunk, const std::string& program_name,
                 const Deadline& deadline) {
  std::vector<char> buffer(chunk);
  UniqueFd* streams[2] = {&out, &err};
  if (pending.empty()) input.reset();
  while (input.valid() || out.valid() || err.valid()) {
    struct pollfd polled[3];
    int which[3];
    nfds_t count = 0;
    if (input.valid()) {
      polled[count] = {input.get(), POLLOUT, 0};
      which[count++] = 2;
    }
    for (int stream = 0; stream < 2; ++stream) {
      if (!streams[stream]->valid()) continue;
      polled[count] = {streams[stream]->get(), POLLIN, 0};
      which[count++] = stream;
    }
    int ready = ::poll(polled, count, deadline.pollTimeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot wait for the output of " + program_name, errno);
    }
    if (ready == 0 && deadline.passed()) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (!(polled[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR | POLLNVAL))) continue;
      if (which[i] == 2) {
        ssize_t sent =
            ::send(input.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent > 0) pending.remove_prefix(static_cast<size_t>(sent));
        if (sent < 0 || pending.empty()) input.reset();  // done, or the command closed it
        continue;
      }
      UniqueFd& stream = *streams[which[i]];
      ssize_t read_count = ::read(stream.get(), buffer.data(), buffer.size());
      if (read_count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (read_count <= 0) {
        stream.reset();
        continue;
      }
      const int n = static_cast<int>(read_count);
      if (which[i] == 0)
        command.outputCapture(buffer.data(), n, nullptr, 0);
      else
        command.outputCapture(nullptr, 0, buffer.data(), n);
    }
  }
  return true;
}

int decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

CCommand::CCommand(int output_chunk) : output_chunk_(output_chunk > 0 ? output_chunk : 1) {}

CCommand::~CCommand() {
  setStandardInput({});
}

void CCommand::setStandardInput(std::string_view input) {
  // Overwrite the old text before it is released.
  volatile char* old = standard_input_.data();
  for (size_t i = 0; i < standard_input_.size(); ++i) old[i] = 0;
  standard_input_.assign(input.data(), input.size());
}

std::vector<std::string> CCommand::splitWords(const std::string& command_line) {
  std::vector<std::string> words;
  size_t position = 0;
  while (position < command_line.size()) {
    size_t start = command_line.find_first_not_of(" \t", position);
    if (start == std::string::npos) break;
    size_t end = command_line.find_first_of(" \t", start);
    if (end == std::string::npos) end = command_line.size();
    words.push_back(command_line.substr(start, end - start));
    position = end;
  }
  return words;
}

void CCommand::outputCapture(const char*, int, const char*, int) {}

void CCommand::runUserCommandWait(const char* command_line, char* const* argv, const char* user,
                                  int* exit_status, unsigned flags) {
  std::vector<std::string> words;
  std::string program_name;
  if (argv && argv[0]) {
    for (char* const* word = argv; *word; ++word) words.emplace_back(*word);
    program_name = command_line && *command_line ? command_line : words[0];
  } else {
    words = splitWords(command_line ? command_line : "");
    if (words.empty()) {
      commandError();
      throw CException("no command to run", EINVAL);
    }
    program_name = words[0];
  }

  std::string program;
  std::optional<UserSwitch> user_switch;
  try {
    program = resolveProgram(program_name);
    user_switch = planUserSwitch(user);
  } catch (const CException&) {
    commandError();
    throw;
  }

  std::vector<char*> arguments;
  arguments.reserve(words.size() + 1);
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);

  const bool capture = (flags & CCOMMAND_CAPTURE_OUTPUT) != 0;
  UniqueFd null_input;
  UniqueFd input_to_child;
  if (standard_input_.empty()) {
    null_input = openDevNull(O_RDONLY);
  } else {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throwErrno("cannot create the input of " + program_name, errno);
    null_input = UniqueFd(ends[0]);
    input_to_child = UniqueFd(ends[1]);
  }
  UniqueFd null_output;
  Pipe out_pipe;
  Pipe err_pipe;
  if (capture) {
    out_pipe = makePipe();
    err_pipe = makePipe();
  } else {
    null_output = openDevNull(O_WRONLY);
  }
  Pipe report_pipe = makePipe();

  ChildPlan plan{program.c_str(),
                 arguments.data(),
                 null_input.get(),
                 capture ? out_pipe.write_end.get() : null_output.get(),
                 capture ? err_pipe.write_end.get() : null_output.get(),
                 user_switch ? &*user_switch : nullptr,
                 report_pipe.write_end.get()};

  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    commandError();
    throwErrno("cannot start " + program_name, error);
  }
  if (pid == 0) runChild(plan);

  ChildProcess child(pid);
  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  null_input.reset();
  null_output.reset();
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  report_pipe.write_end.reset();

  ChildFailure failure;
  ssize_t got;
  do {
    got = ::read(report_pipe.read_end.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    child.reap();
    commandError();
    std::string text =
        describeFailure(failure, program_name, user_switch ? &*user_switch : nullptr);
    if (program != program_name) text += " (" + program + ")";
    throwErrno(text, failure.error);
  }

  timed_out_ = false;
  Deadline deadline;
  if (time_limit_.count() > 0) {
    deadline.set = true;
    deadline.at = std::chrono::steady_clock::now() + time_limit_;
  }
  bool in_time =
      pumpStreams(*this, input_to_child, standard_input_, out_pipe.read_end, err_pipe.read_end,
                  static_cast<size_t>(output_chunk_), program_name, deadline);
  int wait_status = 0;
  if (in_time && deadline.set) in_time = child.reapBefore(deadline.at, &wait_status);
  if (!in_time) {
    timed_out_ = true;
    child.kill();
    wait_status = child.reap();
  } else if (!deadline.set) {
    wait_status = child.reap();
  }
  int status = decodeWaitStatus(wait_status);
  if (exit_status) *exit_status = status;
  commandComplete();
}

}  // namespace quelt_base
