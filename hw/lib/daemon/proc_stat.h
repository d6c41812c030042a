// One field of a process's "/proc/PID/stat" line.
#ifndef KELMO_HW_LIB_DAEMON_PROC_STAT_H
#define KELMO_HW_LIB_DAEMON_PROC_STAT_H

#include <sys/types.h>

#include <string>

// Field numbers as proc(5) counts them (1 the pid, 2 the command); fields
// from 3 on are read after the command's closing parenthesis, so a command
// name with blanks or parentheses cannot shift them. "" when unreadable.
std::string process_stat_field(pid_t pid, int number);

#endif
