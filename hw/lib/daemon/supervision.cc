/*
 * Starts the daemon, a Java program, and watches over it from one monitor thread.
 * create_monitor_thread() starts that thread and waits until fork_daemon(), reached through
 * fork_hardware_daemon(), has launched the process and try_daemon_connection() has seen it answer.
 * The monitor then polls the process once a second, restarts it a limited number of times, and at
 * shutdown gives it time to end before killing it. daemon_pid is the shared link between these
 * steps. A pid file records pid and start time, so that a later run can recognise and end a daemon
 * left behind.
 */
#include "supervision.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include "command_lines.h"
#include "commands.h"
#include "control_points.h"
#include "fork_handlers.h"
#include "library_state.h"
#include "messages.h"
#include "method.h"
#include "proc_stat.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"
#include "sockets.h"
#include "timing.h"
#include "trace_log.h"

extern char** environ;

namespace {

constexpr int kMaxRestarts = 3;
constexpr size_t kJavaPathLimit = 242;
constexpr double kShutdownGrace = 30.0;
constexpr const char* kPidFile = "/var/run/kelmo/hcdaemon.pid";

std::mutex signal_mutex;
std::condition_variable cv;
// -1 means that the monitor has not answered yet. The value returned by fork_hardware_daemon()
// must therefore differ from -1, or create_monitor_thread() would go on waiting.
int fork_rc = -1;  // under signal_mutex
std::atomic<int> child_errno{0};

std::mutex monitor_mutex;  // the monitor thread's handle
// Never destroyed, so that a host that exits without hc_cleanup does not
// destroy the handle of a running thread.
std::thread& monitor = *new std::thread;
// In a forked child: the daemon its parent's library runs, which no
// start-up of the child ends as a leftover.
pid_t parents_daemon_pid = -1;

// A forked child has no monitor thread and no daemon of its own: the
// handles and locks of the parent's are replaced, never joined or waited
// for (their threads do not exist in the child).
const ForkHandlers supervision_fork_handlers(nullptr, nullptr, [] {
  // A child that forks again without a daemon of its own passes on the pid it inherited, so the
  // grandchild spares that daemon too.
  if (daemon_pid.load() != -1) parents_daemon_pid = daemon_pid.load();
  daemon_pid.store(-1);
  // Placement new skips the old handle's destructor, which would call std::terminate for a handle
  // that still names a thread.
  new (&monitor) std::thread;
  new (&monitor_mutex) std::mutex;
  new (&signal_mutex) std::mutex;
  new (&cv) std::condition_variable;
  fork_rc = -1;
  child_errno.store(0);
});

// True while this thread is the monitor the library knows: a cleanup
// (from a connection-lost callback, say) forgets it.
bool is_current_monitor() {
  std::lock_guard<std::mutex> guard(monitor_mutex);
  return monitor.get_id() == std::this_thread::get_id();
}

bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string pid_file_path() {
  return quelt_cu::rootPath(std::string(kPidFile));
}

// Writes one line such as "4711 123456": the pid and its start time in clock ticks. Failures are
// silent; without the record a later run leaves this daemon running.
void write_pid_file(pid_t pid) {
  std::string path = pid_file_path();
  // The old file is removed and a new one created with O_EXCL and O_NOFOLLOW, so an existing file
  // or link at that path is never written through, and mode 0600 applies from the start.
  quelt_cu::makeParentDirectories(path);
  ::unlink(path.c_str());
  quelt_cu::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  std::string line = std::to_string(pid) + " " + std::to_string(process_start_time(pid)) + "\n";
  if (::write(fd.get(), line.data(), line.size()) < 0) return;
}

void remove_pid_file() {
  ::unlink(pid_file_path().c_str());
}

// The outputs are set only when both numbers were read. Pids up to 1 are refused because kill()
// gives 0 and negative numbers a wider meaning and 1 is the init process.
bool read_pid_file(pid_t* pid, unsigned long long* start) {
  std::ifstream in(pid_file_path());
  long long read_pid = 0;
  unsigned long long read_start = 0;
  if (!(in >> read_pid >> read_start) || read_pid <= 1) return false;
  *pid = static_cast<pid_t>(read_pid);
  *start = read_start;
  return true;
}

// The NUL bytes between the words are kept for is_daemon_command(); a process that cannot be read
// gives an empty string.
std::string process_command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command line of a process, its NUL-separated words, holds the
// daemon's two marks.
bool is_daemon_command(const std::string& command_line, const char* method) {
  // Whole words are compared: for method "orlet" the word "-Dorlet" counts and "-Dorlet2" does
  // not. Both marks are put on the command line by daemon_arguments().
  std::string method_mark = std::string("-D") + method;
  bool has_daemon = false, has_method = false;
  size_t at = 0;
  while (at < command_line.size()) {
    size_t end = command_line.find('\0', at);
    if (end == std::string::npos) end = command_line.size();
    std::string word = command_line.substr(at, end - at);
    if (word == "-Dhcdaemon") has_daemon = true;
    if (word == method_mark) has_method = true;
    at = end + 1;
  }
  return has_daemon && has_method;
}

// True when the daemon has ended (or the question cannot be asked); reaps it.
enum class ProcessState { kRunning, kEnded, kUnknown };
ProcessState ask_process(pid_t pid) {
  int status = 0;
  // Asking also reaps: once this has returned the pid, the number may be given to another process.
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid) return ProcessState::kEnded;
  if (done == 0) return ProcessState::kRunning;
  if (errno == ECHILD) {
    // Not our child to reap (the host reaps children itself): ask the
    // process directly.
    return ::kill(pid, 0) == 0 || errno == EPERM ? ProcessState::kRunning : ProcessState::kEnded;
  }
  return ProcessState::kUnknown;
}

// Waits for the killed child so that no zombie stays behind. daemon_pid is left alone;
// fork_daemon() resets it when the connection attempt reports failure.
void kill_daemon(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  remove_pid_file();
}

// The child after fork: only async-signal-safe calls. Notes go to the
// parent through the close-on-exec pipe: {stage, errno}; stage 0 is the
// failed exec.
[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp,
                            long file_limit, int report) {
  // The note is far smaller than PIPE_BUF, so it arrives in one piece.
  auto note = [report](int stage, int error) {
    int words[2] = {stage, error};
    ssize_t ignored = ::write(report, words, sizeof words);
    (void)ignored;
  };
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    note(1, errno);
  } else if (limit.rlim_max != static_cast<rlim_t>(file_limit)) {
    // The soft limit may not exceed the hard one, so it is lowered first. A limit that cannot be
    // set is noted as stage 1 and the exec still goes ahead.
    if (limit.rlim_cur > static_cast<rlim_t>(file_limit))
      limit.rlim_cur = static_cast<rlim_t>(file_limit);
    limit.rlim_max = static_cast<rlim_t>(file_limit);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) note(1, errno);
  }
  // A blocked-signal mask survives exec, so without this the daemon would start with whatever the
  // forking thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) note(2, errno);
  execve(program, argv, envp);
  // Reached only when execve() failed, since a successful one does not return.
  note(0, errno);
  // _exit() leaves out the exit handlers and stdio buffers copied from the host.
  _exit(127);
}

// Launches the daemon, hands the result to create_monitor_thread(), then supervises. It ends when
// the first start failed, the library is stopping, the restarts are used up or a restart failed.
void monitor_thread() {
  mark_library_thread();
  trace(">>>>>>>> %s() pid = %lu", "monitor_thread", static_cast<unsigned long>(pthread_self()));
  int started = fork_hardware_daemon();
  if (started == 0) {
    trace("%s() entering loop", "monitor_thread");
    trace("signaling daemon forked ....");
  }
  {
    // The result is stored under the lock before the notification, so the waiting thread cannot
    // miss it.
    std::lock_guard<std::mutex> guard(signal_mutex);
    fork_rc = started;
  }
  cv.notify_all();
  // Counts over the life of this monitor and is not reset by a daemon that ran well: three
  // restarts are made, and the fourth end is final.
  int restarts = 0;
  while (started == 0) {
    // Read anew in each round, because a restart stores another pid.
    pid_t pid = daemon_pid.load();
    ProcessState state = ask_process(pid);
    if (state == ProcessState::kUnknown) {
      if (terminate_monitor.load()) break;
      trace("waitpid(): %s (%d)", strerror(errno), errno);
      pause_seconds(1);
      continue;
    }
    if (state == ProcessState::kRunning) {
      if (!terminate_monitor.load()) {
        pause_seconds(1);
        continue;
      }
      // Shutdown with the daemon still alive: wait_daemon() allows it the grace period and kills
      // it afterwards.
      wait_daemon(pid);
      break;
    }
    // The recorded pid is free for reuse from now on, so the record goes before anything else is
    // decided.
    remove_pid_file();
    if (terminate_monitor.load()) break;
    if (restarts == kMaxRestarts) {
      trace("daemon restart count (%d) exceeded", kMaxRestarts);
      // With -1 stored, daemon_owns_listener() answers false for whatever listens on the port now.
      daemon_pid.store(-1);
      break;
    }
    ++restarts;
    trace("daemon restart count = %d of %d", restarts, kMaxRestarts);
    // Called before global_mutex is taken, so a callback run from it does not find the lock held
    // by this monitor.
    lost_daemon_connection();
    // The lock covers both the check below and the new fork, so no other holder of global_mutex
    // can act between them.
    std::lock_guard<std::mutex> guard(global_mutex);
    // A connection-lost callback may have stopped the library (and even
    // started it again, with a monitor of its own), or a cleanup may be
    // under way: this monitor then ends without a new daemon.
    if (terminate_monitor.load() || !is_current_monitor()) {
      trace("%s() no restart: the library is stopping", "monitor_thread");
      break;
    }
    if (fork_hardware_daemon() != 0) {
      daemon_pid.store(-1);
      break;
    }
  }
  trace("%s() exiting", "monitor_thread");
}

}  // namespace

// Together with the pid this identifies a process, because a reused pid comes with another start
// time. The result is 0 when the field cannot be read.
unsigned long long process_start_time(pid_t pid) {
  // Field 22: the start time in clock ticks since boot.
  return strtoull(process_stat_field(pid, 22).c_str(), nullptr, 10);
}

// True from the creation of the thread until join_monitor_thread() takes the handle, even if the
// thread has already run to its end.
bool monitor_exists() {
  std::lock_guard<std::mutex> guard(monitor_mutex);
  return monitor.joinable();
}

// Returns at once when there is no monitor. Otherwise it waits until the monitor leaves its loop,
// so terminate_monitor has to be raised beforehand.
void join_monitor_thread() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(monitor_mutex);
    // The handle is moved out and the lock released before joining: the monitor may itself need
    // monitor_mutex in is_current_monitor(), which would block both threads. The emptied handle
    // also makes that function answer false.
    ending = std::move(monitor);
  }
  if (!ending.joinable()) return;
  // A thread cannot join itself, so a cleanup that runs on the monitor lets it finish on its own.
  if (ending.get_id() == std::this_thread::get_id())
    ending.detach();
  else
    ending.join();
}

// Returns 0 once the daemon answers, or at once when a monitor exists already; -1 when the thread
// or the daemon could not be started. monitor_mutex is held throughout, so a second caller waits
// for the outcome of the first.
int create_monitor_thread() {
  trace(">>>>>>>> %s()", "create_monitor_thread");
  std::lock_guard<std::mutex> guard(monitor_mutex);
  if (monitor.joinable()) return 0;
  try {
    monitor = std::thread(monitor_thread);
  } catch (const std::system_error& failure) {
    trace("pthread_create() returned error (%d)", failure.code().value());
    return -1;
  }
  trace("waiting for daemon fork ....");
  std::unique_lock<std::mutex> lock(signal_mutex);
  cv.wait(lock, [] { return fork_rc != -1; });
  int result = fork_rc == 0 ? 0 : -1;
  // Reset for the next start, which would otherwise take this old result for its own.
  fork_rc = -1;
  lock.unlock();
  if (result != 0) {
    // A monitor whose start failed skips its loop and with it is_current_monitor(), which needs
    // the lock held here, so this join can finish.
    monitor.join();
    return -1;
  }
  trace("%s() returns pid %lu", "create_monitor_thread",
        static_cast<unsigned long>(monitor.native_handle()));
  return 0;
}

// A configured size wins: 512 gives "-Xmx512m". At 0 the size follows from the path of the
// runtime.
std::string heap_size(const std::string& java) {
  long heap = settings.java_heap.load();
  char text[32];
  if (heap != 0) {
    snprintf(text, sizeof text, "-Xmx%ldm", heap);
    return text;
  }
  // The state root is the stand-in's seam, not part of the runtime's name.
  std::string prefix = quelt_cu::rootPrefix();
  std::string name = java;
  if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0)
    name = name.substr(prefix.size());
  // Both spellings are searched because "1.4" does not contain "14": "/opt/java14/bin/java" and
  // "/opt/java-1.4/bin/java" both give 900 MB.
  bool old_runtime = name.find("14") != std::string::npos || name.find("1.4") != std::string::npos;
  return old_runtime ? "-Xmx900m" : "-Xmx256m";
}

// The order matters: words before the class name are options for the Java runtime, while those
// after it reach the program by position. The two -D marks at the front are what find_process()
// and is_daemon_command() search for, so they must change together.
std::vector<std::string> daemon_arguments(const std::string& java, const char* class_path) {
  std::vector<std::string> argv = {java,
                                   "-Dhcdaemon",
                                   std::string("-D") + power_method,
                                   class_path,
                                   "-Djava.library.path=/opt/kelmo/lib",
                                   "-Djava.compiler=qarn"};
  if (tracing_on()) argv.push_back("-verbose:jni,class,gc");
  select_cimom(argv);
  argv.push_back(heap_size(java));
  argv.push_back("-Xoss1024k");
  argv.push_back("-Xss1024k");
  argv.push_back("com.vorda.kelmo.hcdaemon.HW");
  argv.push_back(std::to_string(daemon_port.load()));
  argv.push_back(tracing_on() ? "1" : "0");
  argv.push_back(std::to_string(settings.socket_timeout.load()));
  argv.push_back(std::to_string(settings.connect_timeout.load()));
  argv.push_back(std::to_string(settings.command_retries.load()));
  argv.push_back(std::to_string(settings.polling.load()));
  return argv;
}

// Answers 1 for release 3 of the named distribution, judged by the first line of the file, and 0
// otherwise or when it cannot be read. Nothing is set here; fork_daemon() adds the variable to the
// daemon's environment.
int assume_kernel() {
  std::string path = quelt_cu::rootPath("/etc/redhat-release");
  FILE* file = fopen(path.c_str(), "re");
  if (!file) {
    trace("error opening: %s", "/etc/redhat-release");
    return 0;
  }
  char line[256];
  bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!read) {
    trace("error fgets: %s", "/etc/redhat-release");
    return 0;
  }
  trace("%s: %s", "/etc/redhat-release", line);
  if (strncmp(line, "Red Hat Enterprise Linux", 24) == 0 && strstr(line, "release 3")) {
    trace("putenv( %s )", "LD_ASSUME_KERNEL=2.2.5");
    return 1;
  }
  return 0;
}

// Sets the limit for the calling process: 0 when done or already in place, 1 on failure. Raising
// the hard limit takes privileges.
int set_descriptor_limit(long value) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_max == static_cast<rlim_t>(value)) return 0;
  // The soft limit has to come down with the hard one, or setrlimit() refuses the pair.
  if (limit.rlim_cur > static_cast<rlim_t>(value)) limit.rlim_cur = static_cast<rlim_t>(value);
  limit.rlim_max = static_cast<rlim_t>(value);
  return setrlimit(RLIMIT_NOFILE, &limit) != 0 ? 1 : 0;
}

// Finds the runtime, builds arguments and environment, forks, learns from the pipe whether the
// exec worked, and waits until the daemon answers. It returns 0 on success and 1 on failure.
int fork_daemon(const char* const* directories, const char* method, const char* class_path) {
  trace(">>>>>>>> %s()", "fork_daemon");
  std::string java;
  // When HC_JAVA_PATH is set the directory list is not searched, even if no runtime is found
  // there. Its path is used as given, while the listed directories are taken under the state root.
  if (const char* java_path = getenv("HC_JAVA_PATH")) {
    if (strlen(java_path) > kJavaPathLimit) {
      trace("%s path too long. Limit to %d characters", "HC_JAVA_PATH",
            static_cast<int>(kJavaPathLimit));
      return 1;
    }
    trace("searching for java in HC_JAVA_PATH = %s", java_path);
    std::string candidate = std::string(java_path) + "/jre/bin/java";
    if (file_exists(candidate))
      java = candidate;
    else
      trace("could not find %s%s", java_path, "/jre/bin/java");
  } else {
    for (const char* const* dir = directories; *dir; ++dir) {
      std::string candidate = quelt_cu::rootPath(std::string(*dir) + "/" + "java");
      if (file_exists(candidate)) {
        java = candidate;
        break;
      }
    }
  }
  if (java.empty()) {
    trace("valid java paths:");
    for (const char* const* dir = directories; *dir; ++dir) trace("\t%s", *dir);
    // The message names the first directory, so the list needs at least one entry before its NULL.
    seterr_string(kMsgCannotFind, directories[0]);
    return 1;
  }
  if (tracing_on()) {
    int mode = settings.updatemode.load();
    trace("Configurable Parameters -------------------");
    trace("\tSocket Timeout    = %ld seconds", settings.socket_timeout.load());
    trace("\tConnect Timeout   = %ld seconds", settings.connect_timeout.load());
    trace("\tCommand Retries   = %ld", settings.command_retries.load());
    trace("\tPower Status Mode = %d (%s)", mode, modestr[mode & 3]);
    trace("\tFile Descriptors  = %ld", settings.file_desc.load());
    trace("\tSocket Connect Timeout = %ld", settings.socket_connect_timeout.load());
  }
  std::vector<std::string> arguments = daemon_arguments(java, class_path);
  int kernel = assume_kernel();
  trace("assume_kernel() returns %d", kernel);
  if (tracing_on()) {
    trace("JVM Creation Parameters -------------------");
    for (const auto& argument : arguments) trace("\t%s", argument.c_str());
    // The environment may carry secrets of the host: only the entries the
    // library adds are traced.
    trace("Daemon Environment ------------------------");
    if (kernel) trace("\t%s", "LD_ASSUME_KERNEL=2.2.5");
    trace("\t%s", "LC_ALL=C");
    trace("execv( %s )", java.c_str());
  }
  // Everything the child needs is built before the fork.
  std::vector<std::string> environment;
  // Inherited entries that the library sets itself are left out, so each of them appears once. The
  // host's own environment is not changed.
  for (char** entry = environ; entry && *entry; ++entry) {
    if (strncmp(*entry, "LC_ALL=", 7) == 0) continue;
    if (kernel && strncmp(*entry, "LD_ASSUME_KERNEL=", 17) == 0) continue;
    environment.emplace_back(*entry);
  }
  if (kernel) environment.emplace_back("LD_ASSUME_KERNEL=2.2.5");
  environment.emplace_back("LC_ALL=C");
  std::vector<char*> argv, envp;
  // The pointers lead into arguments and environment, so neither may be altered between here and
  // the fork.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  long file_limit = settings.file_desc.load();

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    trace("error forking daemon: %s (%d)", strerror(errno), errno);
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    trace("error forking daemon: %s (%d)", strerror(errno), errno);
    ::close(report[0]);
    ::close(report[1]);
    return 1;
  }
  if (child == 0) run_child(java.c_str(), argv.data(), envp.data(), file_limit, report[1]);
  ::close(report[1]);
  // With the parent's write end closed, a successful exec closes the last one and the read below
  // sees the end of the pipe. If the parent kept its end open, that read would never finish.
  quelt_cu::UniqueFd notes(report[0]);
  // Stored before the connection attempt, because find_process() without kill looks for exactly
  // this pid.
  daemon_pid.store(child);
  trace("parent process: forked daemon (pid = %lu)", static_cast<unsigned long>(child));
  bool exec_failed = false;
  int words[2];
  for (;;) {
    ssize_t got = ::read(notes.get(), words, sizeof words);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the pipe: the child has either started the runtime or exited.
    if (got != static_cast<ssize_t>(sizeof words)) break;
    child_errno.store(words[1]);
    trace("child process: %s (%d)", strerror(words[1]), words[1]);
    // Stages 1 and 2 are only traced; the daemon then runs with the limit or signal mask it
    // inherited.
    if (words[0] == 0) exec_failed = true;
  }
  if (exec_failed) {
    int status;
    ::waitpid(child, &status, 0);
    daemon_pid.store(-1);
    seterr_string(kMsgDaemonStart, nullptr);
    return 1;
  }
  // Written once the exec is known to have worked and before the connection attempt, whose
  // kill_daemon() removes the file again.
  write_pid_file(child);
  if (try_daemon_connection(method, child) != 0) {
    daemon_pid.store(-1);
    seterr_string(kMsgDaemonStart, nullptr);
    return 1;
  }
  trace("%s() returns 0", "fork_daemon");
  return 0;
}

// Waits in three stages, each with its own clock: the process shows up in the process list, the
// port accepts a connection, and a command is answered. A stage that runs out of time kills the
// daemon and returns 1. If terminate_all is raised the result is 0 and the daemon is left to the
// shutdown path.
int try_daemon_connection(const char* method, pid_t pid) {
  trace(">>>>>>>> %s()", "try_daemon_connection");
  trace("waiting for daemon exec ....");
  double limit = static_cast<double>(settings.socket_connect_timeout.load());
  double started = clock_seconds();
  for (;;) {
    if (terminate_all.load()) return 0;
    pause_seconds(1);
    if (find_process(method, false)) break;
    if (clock_seconds() - started >= limit) {
      trace("Could not find daemon process");
      kill_daemon(pid);
      return 1;
    }
  }
  trace("try connecting ....");
  started = clock_seconds();
  // The clock is already running, so these five seconds count towards the limit.
  pause_seconds(5);
  for (;;) {
    if (terminate_all.load()) return 0;
    // The connection only proves that something accepts on the port, and it is closed right away.
    int sock = connect_sock();
    if (sock >= 0) {
      ::close(sock);
      break;
    }
    if (clock_seconds() - started >= limit) {
      trace("cannot connect to daemon, sending SIGKILL");
      kill_daemon(pid);
      return 1;
    }
    pause_seconds(1);
  }
  trace("sending NOOP command ....");
  started = clock_seconds();
  for (;;) {
    if (terminate_all.load()) return 0;
    if (send_command(0) == 0) break;
    // The answer may take a minute longer than the other stages: a limit of 30 seconds becomes 90
    // here.
    if (clock_seconds() - started >= limit + 60) {
      trace("daemon not replying to command, sending SIGKILL");
      kill_daemon(pid);
      return 1;
    }
    pause_seconds(1);
  }
  trace("successfully connected to daemon");
  return 0;
}

// Without kill it returns 1 if the process in daemon_pid is listed as a running daemon. With kill
// it ends a daemon left by an earlier run and returns 1 if the signal was sent, without waiting
// for the end. A failing ps gives 0 in both cases.
int find_process(const char* method, bool kill) {
  trace(">>>>>>>> %s()", "find_process");
  std::vector<std::string> lines;
  if (!command_lines({"ps", "-eo", "comm,pid,ppid,args"}, &lines)) {
    trace("error executing: %s", "ps -eo comm,pid,ppid,args");
    return 0;
  }
  pid_t recorded = -1;
  unsigned long long recorded_start = 0;
  // Without a readable record no listed pid can match, so nothing is killed.
  if (kill && !read_pid_file(&recorded, &recorded_start)) recorded = -1;
  std::string method_mark = std::string("-D") + method;
  int killed = 0;
  for (const std::string& line : lines) {
    // The first column is the command name, so this drops other programs whose arguments merely
    // mention the marks.
    if (line.compare(0, 5, "java ") != 0) continue;
    if (line.find("-Dhcdaemon") == std::string::npos) continue;
    if (line.find(method_mark) == std::string::npos) continue;
    char command[256];
    unsigned long pid = 0, parent = 0;
    if (sscanf(line.c_str(), "%255s %lu %lu", command, &pid, &parent) != 3) continue;
    if (!kill) {
      if (static_cast<pid_t>(pid) != daemon_pid.load()) continue;
      trace(">>>>>>>> found process %lu", pid);
      trace("%s() returns %d", "find_process", 1);
      return 1;
    }
    // Only the daemon that an earlier run of this library recorded is ended,
    // and only while it is still that process; never the one that the
    // parent of a forked child runs.
    if (static_cast<pid_t>(pid) == parents_daemon_pid) {
      trace("process %lu is the parent process's daemon, left running", pid);
      continue;
    }
    // The pid alone is not enough, since it may have been reused: the start time must agree as
    // well, and the words are read again from /proc and compared whole.
    if (static_cast<pid_t>(pid) != recorded || process_start_time(recorded) != recorded_start ||
        !is_daemon_command(process_command_line(recorded), method)) {
      trace("process %lu is not this library's daemon, left running", pid);
      continue;
    }
    trace(">>>>>>>> found zombie <<<<<<<<");
    trace("sending SIGKILL to pid %lu", pid);
    int rc = ::kill(static_cast<pid_t>(pid), SIGKILL);
    trace("kill() returned %d", rc);
    if (rc == 0) killed = 1;
  }
  if (kill && recorded != -1 && killed) remove_pid_file();
  if (!killed) trace("process not found");
  trace("%s() returns %d", "find_process", killed);
  return killed;
}

// One grace period of 30 seconds covers both loops. The result is 0 when the daemon ended by
// itself and 1 when it had to be killed.
int wait_daemon(pid_t pid) {
  trace(">>>>>>>> %s()", "wait_daemon");
  double started = clock_seconds();
  // The first loop waits for terminate_all without asking about the process; if the flag is not
  // raised in time, it gives up at the limit.
  while (!terminate_all.load()) {
    pause_seconds(1);
    if (clock_seconds() - started >= kShutdownGrace) break;
  }
  for (;;) {
    ProcessState state = ask_process(pid);
    // An unknown state also ends the wait and is treated like a daemon that has ended.
    if (state != ProcessState::kRunning) break;
    if (clock_seconds() - started >= kShutdownGrace) {
      trace("daemon not responding to shutdown");
      int rc = ::kill(pid, SIGKILL);
      trace("kill() returned = %d", rc);
      int status;
      ::waitpid(pid, &status, 0);
      remove_pid_file();
      return 1;
    }
    pause_seconds(1);
  }
  remove_pid_file();
  trace("daemon terminated normally");
  return 0;
}
