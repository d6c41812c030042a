// The hardware-control daemon's process: finding the Java runtime, the
// argument vector and environment, the fork, the wait until it answers, the
// monitor thread that restarts it at most three times, and its stop at
// shutdown. The daemon is known by its own process id, kept in a pid file
// with its start time under the state root, never by a process-name match.
#ifndef KELMO_HW_LIB_DAEMON_SUPERVISION_H
#define KELMO_HW_LIB_DAEMON_SUPERVISION_H

#include <sys/types.h>

#include <string>
#include <vector>

// Starts the monitor thread and waits for its first fork; 0 on success, -1
// when the thread or the first start failed. Called under the library lock.
int create_monitor_thread();
// True while a monitor thread exists; join_monitor_thread waits for it to
// end (without the library lock) and forgets it.
bool monitor_exists();
void join_monitor_thread();

int fork_daemon(const char* const* directories, const char* method, const char* class_path);
// The daemon's argument vector for a runtime path (tests read it back).
std::vector<std::string> daemon_arguments(const std::string& java, const char* class_path);
std::string heap_size(const std::string& java);
int assume_kernel();
int set_descriptor_limit(long limit);
int try_daemon_connection(const char* method, pid_t pid);
// Without kill: 1 when the library's own daemon is in the process list. With
// kill: ends the daemon recorded in the pid file by an earlier run (when its
// start time and command line still match); 1 when one was killed.
int find_process(const char* method, bool kill);
int wait_daemon(pid_t pid);
// Reads a process's start time (clock ticks since boot); 0 when unknown.
unsigned long long process_start_time(pid_t pid);

#endif
