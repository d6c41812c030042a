/*
 * Starts and stops the library around a reference count. Under the library lock, daemon_init reads
 * the settings and the daemon's port, finds this host's address, waits for the port to come free
 * and starts the monitor thread. When the count is back at zero, hc_cleanup marks the library as
 * stopping, releases the lock while the daemon and threads end, and then resets the shared state.
 * The two meet through library_state and cleanup_finished. A failed daemon_init still counts, so
 * it too needs its hc_cleanup.
 */
#include "lifecycle.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "command_lines.h"
#include "commands.h"
#include "control_points.h"
#include "library_state.h"
#include "messages.h"
#include "method.h"
#include "quelt/cu/hostname.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"
#include "supervision.h"
#include "timing.h"
#include "trace_log.h"

namespace {

// Seconds between two looks at the port. The time limit is tested only between pauses, so a wait
// can overrun it by about one pause.
constexpr double kPortRetryPause = 5.0;
// The platform this library is built for, as the system-information trace
// line names it.
constexpr const char* kPlatformTag = "Linux x86_64";

// Follows links and accepts directories too; a stat that fails for whatever reason, permissions
// included, counts as absent.
bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Fails start-up: remembers the error, state back to 0, lock released.
int fail_start(std::unique_lock<std::mutex>& lock, int index, const char* argument) {
  // loaded_count stays raised here, because the host still owes an hc_cleanup for the failed
  // start.
  seterr_string(index, argument);
  library_state.store(kLibraryNotInitialised);
  lock.unlock();
  return 1;
}

// An unset or invalid variable leaves the setting as it is, which after an earlier start-up may be
// that start-up's value: hc_cleanup does not restore the defaults.
void read_number(const char* variable, std::atomic<long>& setting) {
  const char* text = getenv(variable);
  if (!text) return;
  long value = 0;
  if (parse_setting(text, &value))
    setting.store(value);
  else
    trace("Invalid %s = %s", variable, text);
}

// Points the host's standard error at the verbose file: never through a
// link, only a regular file, created 0600, under the state root.
void redirect_standard_error(const std::string& name) {
  std::string path = quelt_cu::rootPath(name);
  quelt_cu::makeParentDirectories(path);
  quelt_cu::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // Emptied only after the check above; O_TRUNC in the open would act before the file type is
  // known.
  if (ftruncate(fd.get(), 0) != 0) return;
  dup2(fd.get(), STDERR_FILENO);
}

}  // namespace

// Accepts whole numbers from 1 to INT_MAX - 1 and leaves *value alone otherwise. Base 0 means that
// "0x10" gives 16 and "010" gives 8.
bool parse_setting(const char* text, long* value) {
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(text, &end, 0);
  // The first test catches text without digits, the second trailing characters as in "60s". ERANGE
  // is meaningful only because errno was cleared beforehand.
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  if (parsed <= 0 || parsed >= INT_MAX) return false;
  *value = static_cast<long>(parsed);
  return true;
}

void get_env_variables() {
  read_number("HC_SOCKET_CONNECT_TIMEOUT", settings.socket_connect_timeout);
  read_number("HC_CONNECT_TIMEOUT", settings.connect_timeout);
  read_number("HC_COMMAND_RETRIES", settings.command_retries);
  read_number("HC_SOCKET_TIMEOUT", settings.socket_timeout);
  // Parsed here rather than by parse_setting, which refuses 0, a valid mode. An invalid text sets
  // mode 0 instead of keeping the old value.
  if (const char* text = getenv("HC_POWER_STATUS_MODE")) {
    errno = 0;
    char* end = nullptr;
    long long mode = strtoll(text, &end, 0);
    if (end == text || *end != '\0' || errno == ERANGE || mode < 0 || mode > 3) {
      trace("Invalid HC_POWER_STATUS_MODE = %s", text);
      settings.updatemode.store(0);
      settings.polling.store(0);
    } else {
      settings.updatemode.store(static_cast<int>(mode));
      // Modes 2 and 3 turn polling on: "1" stores updatemode 1 and polling 0, "2" stores 2 and 1.
      settings.polling.store(mode >= 2 ? 1 : 0);
    }
  }
  read_number("HC_FILE_DESC", settings.file_desc);
  read_number("HC_JAVA_HEAP", settings.java_heap);
}

// Gives the port from the services file under the state root, or -1 when the file cannot be opened
// or yields no usable entry.
int read_port_number(const char* service) {
  const char* name = "/etc/services";
  FILE* file = fopen(quelt_cu::rootPath(name).c_str(), "re");
  if (!file) {
    trace("cannot open %s for reading", name);
    return -1;
  }
  trace("searching for %s in %s", service, name);
  char line[128];
  int port = -1;
  while (port == -1 && fgets(line, sizeof line, file)) {
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
    char found_name[128], protocol[128];
    int number = 0;
    // Needs a name, a number, a slash and a protocol, as in "name 6000/tcp"; blank or malformed
    // lines convert fewer than three fields. The widths of 127 leave room for the terminating NUL.
    if (sscanf(line, "%127s %d/%127s", found_name, &number, protocol) != 3) continue;
    if (strcmp(found_name, service) != 0) continue;
    // The service's first line decides: a number that is no TCP port gives
    // no port rather than one cut to 16 bits.
    if (number < 1 || number > 65535) {
      trace("invalid daemon port number %d", number);
      break;
    }
    port = number;
    trace("found daemon port number %d", port);
  }
  fclose(file);
  if (port == -1) trace("%s port not found in %s", service, name);
  return port;
}

// Returns 1 when a listener holds the port, otherwise 0. A netstat that cannot be run also gives
// 0, so start-up goes on without the check.
int check_port(int port, bool quiet) {
  std::string shown = "netstat -anp | grep :";
  shown += std::to_string(port);
  shown += " ";
  if (!quiet) {
    trace(">>>>>>>> %s()", "check_port");
    trace("%s", shown.c_str());
  }
  std::vector<std::string> lines;
  if (!command_lines({"netstat", "-anp"}, &lines)) {
    trace("error executing: %s", shown.c_str());
    return 0;
  }
  // A line counts when it is a listening socket whose local address (the
  // fourth column) is this port, exactly, on this host's address or on every
  // address. A listener has no peer: its foreign address ends in ":*" (read
  // from there, not from the state column, which netstat may translate).
  // Connections that linger after they closed (TIME_WAIT and the like) hold
  // the port for no program: the daemon binds beside them.
  std::string suffix = ":";
  suffix += std::to_string(port);
  std::string address = local_ip();
  // An IPv6 socket shows an IPv4 address in this mapped form.
  std::string mapped_address = "::ffff:";
  mapped_address += address;
  int in_use = 0;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string protocol, received, sent, local, foreign;
    if (!(fields >> protocol >> received >> sent >> local >> foreign)) continue;
    // Comparing only three characters lets "tcp6" through as well and drops netstat's heading
    // lines.
    if (protocol.compare(0, 3, "tcp") != 0) continue;
    if (foreign.size() < 2 || foreign.compare(foreign.size() - 2, 2, ":*") != 0) continue;
    // The size test comes first: it keeps the subtraction from wrapping and guarantees a non-empty
    // host part below.
    if (local.size() <= suffix.size() ||
        local.compare(local.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string host = local.substr(0, local.size() - suffix.size());
    if (host != address && host != "0.0.0.0" && host != "::" && host != "*" &&
        host != mapped_address)
      continue;
    if (!quiet) trace("\t%s", line.c_str());
    // The loop runs on after a match so that a call that is not quiet traces every listener on the
    // port.
    in_use = 1;
  }
  if (in_use) trace("Port %u currently in use !!!", static_cast<unsigned>(port));
  if (!quiet) trace("%s() returns %d", "check_port", in_use);
  return in_use;
}

// Waits until the port is free. Gives 1 only when it is still held after socket_connect_timeout
// seconds; a stop request ends the wait with 0. daemon_init calls it with the library lock held,
// so other start-ups and cleanups wait as long.
int port_inuse(int port) {
  trace(">>>>>>>> %s()", "port_inuse");
  double started = clock_seconds();
  int result = 0;
  while (!terminate_all.load()) {
    if (!check_port(port, true)) break;
    if (clock_seconds() - started >= static_cast<double>(settings.socket_connect_timeout.load())) {
      // The last look traces the listeners and decides the result, so a port freed since the quiet
      // check still gives 0.
      result = check_port(port, false);
      break;
    }
    pause_seconds(kPortRetryPause);
  }
  trace("%s() returns %d", "port_inuse", result);
  return result;
}

void get_system_info() {
  struct utsname system;
  if (uname(&system) == 0)
    trace("OS = %s %s.%s - %s", system.sysname, system.version, system.release, kPlatformTag);
  trace("Library Built: %s %s", __DATE__, __TIME__);
  std::vector<std::string> lines;
  if (!command_lines({"rpm", "-q", "kelmo.server"}, &lines)) {
    trace("error executing: %s", "rpm -q kelmo.server");
    return;
  }
  for (const std::string& line : lines) {
    size_t at = line.find("kelmo.server");
    if (at == std::string::npos) continue;
    // Drops whatever the line holds before the package name.
    trace("%s", line.substr(at).c_str());
    return;
  }
  trace("Cannot get kelmo.server version");
}

// Puts the method in brackets before the first dot, or at the end without one: "/tmp/jni.txt" with
// method "abc" becomes "/tmp/jni[abc].txt".
std::string verbose_file_name(const std::string& name, const char* method) {
  std::string mark = std::string("[") + method + "]";
  size_t dot = name.find('.');
  if (dot == std::string::npos) return name + mark;
  return name.substr(0, dot) + mark + name.substr(dot);
}

// The required list of paths must end with a null pointer. Returns 0 when the library is ready and
// 1 on failure.
int daemon_init(const char* const* required, const char* method, const char* service) {
  std::unique_lock<std::mutex> lock(global_mutex);
  if (library_state.load() == kLibraryStopping) {
    // The last hc_cleanup is stopping the daemon and the threads with the
    // lock released: the start-up comes after it. A host callback on one of
    // the library's threads cannot wait, for the cleanup waits for that
    // thread; its start-up fails (and still counts as an hc_init).
    if (on_library_thread()) {
      ++loaded_count;
      lock.unlock();
      trace("%s() cleanup in progress on another thread", "daemon_init");
      trace("%s() returns 1\n", "daemon_init");
      return 1;
    }
    trace("%s() waiting for cleanup to end", "daemon_init");
    // The wait gives up the lock, which hc_cleanup needs to finish its reset.
    cleanup_finished.wait(lock, [] { return library_state.load() != kLibraryStopping; });
  }
  ++loaded_count;
  std::string verbose_file;
  if (const char* verbose = getenv("HC_JAVA_VERBOSE")) {
    dtrace.store(1);
    verbose_file = verbose;
  } else if (file_exists(quelt_cu::rootPath("/tmp/HC_JAVA_VERBOSE"))) {
    dtrace.store(1);
    verbose_file = "/tmp/jni.txt";
  }
  trace(">>>>>>>> %s()", "daemon_init");
  trace("%s() loaded count = %d", "daemon_init", loaded_count);
  // A further start-up only adds to the count; port, address and numeric settings stay as they
  // were.
  if (library_state.load() == kLibraryInitialised) {
    lock.unlock();
    trace("library already initialized");
    trace("%s() returns 0\n", "daemon_init");
    return 0;
  }
  // The lock is held until the state is final, so no other start-up meets this value; code reading
  // library_state without the lock can.
  library_state.store(kLibraryInitialising);
  if (tracing_on()) get_system_info();
  // Must precede port_inuse, which takes its time limit from these settings.
  get_env_variables();
  for (const char* const* path = required; *path; ++path) {
    if (!file_exists(quelt_cu::rootPath(*path))) {
      trace("cannot find %s", *path);
      return fail_start(lock, kMsgCannotFind, *path);
    }
  }
  int port = read_port_number(service);
  if (port == -1) return fail_start(lock, kMsgNoPort, nullptr);
  daemon_port.store(port);

  // Zero-filled, with one byte kept back from gethostname, so even a cut name ends in NUL.
  char host[65] = "";
  if (gethostname(host, sizeof host - 1) != 0) {
    trace("gethostname(): %s (%d)\n", strerror(errno), errno);
    return fail_start(lock, kMsgResolveHost, host);
  }
  quelt_cu::HostEntry entry;
  if (quelt_cu::lookupHost(host, &entry) != CU_HOST_OK || entry.addresses.empty()) {
    trace("gethostbyname(): %s (%d)\n", "host not found", 1);
    return fail_start(lock, kMsgResolveHost, host);
  }
  // check_port compares listeners with this address, so it must be set before the port wait.
  set_local_ip(entry.addresses.front());
  trace("local ip = %s", entry.addresses.front().c_str());

  find_process(method, true);
  if (port_inuse(port)) {
    std::string port_text = std::to_string(port);
    return fail_start(lock, kMsgPortInUse, port_text.c_str());
  }
  // Left until the port is free, so a start-up that failed earlier has not touched the host's
  // standard error.
  if (!verbose_file.empty() && tracing_on())
    redirect_standard_error(verbose_file_name(verbose_file, method));
  if (create_monitor_thread() != 0) {
    trace("%s() returns 1\n", "daemon_init");
    return fail_start(lock, kMsgThreadStart, "monitor");
  }
  library_state.store(kLibraryInitialised);
  lock.unlock();
  trace("%s() returns 0\n", "daemon_init");
  return 0;
}

extern "C" int hc_cleanup(void) {
  std::unique_lock<std::mutex> lock(global_mutex);
  --loaded_count;
  trace(">>>>>>>> %s()", "hc_cleanup");
  trace("%s() loaded count = %d", "hc_cleanup", loaded_count);
  if (loaded_count != 0) {
    // A surplus call takes the count to -1; putting it back to 0 lets the next hc_init count as 1
    // again.
    if (loaded_count < 0) loaded_count = 0;
    lock.unlock();
    trace("%s() not performing cleanup\n", "hc_cleanup");
    return 0;
  }
  // New commands are refused from here on; those under way finish.
  int previous_state = library_state.exchange(kLibraryStopping);
  terminate_monitor.store(1);
  // Released because delete_hwctrl_obj must run without it. A start-up arriving now finds the
  // stopping state and waits, or fails on a library thread.
  lock.unlock();
  // After a failed start-up the previous state is not initialised, so no shutdown command is sent.
  if (previous_state == kLibraryInitialised && daemon_pid.load() != -1) send_command(kCodeShutdown);
  terminate_all.store(1);
  if (monitor_exists()) {
    trace("waiting for monitor thread to end ....");
    join_monitor_thread();
  }
  delete_hwctrl_obj();
  lock.lock();
  trace("%s() returns 0\n", "hc_cleanup");
  // Left at 1, this flag would make the next start-up's port_inuse return 0 without looking at the
  // port.
  terminate_all.store(0);
  set_local_ip("");
  daemon_port.store(-1);
  dtrace.store(0);
  library_state.store(kLibraryNotInitialised);
  daemon_pid.store(-1);
  terminate_monitor.store(0);
  // Waiters wake with all of the state above reset, since they can go on only once this function's
  // return releases the lock.
  cleanup_finished.notify_all();
  return 0;
}
