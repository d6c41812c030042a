// Outside commands of the library (ps, netstat, rpm), run from an argument
// vector, never through a shell, with their output read as lines.
#ifndef KELMO_HW_LIB_DAEMON_COMMAND_LINES_H
#define KELMO_HW_LIB_DAEMON_COMMAND_LINES_H

#include <string>
#include <vector>

// Appends the command's standard-output lines (each cut to 254 characters,
// without its newline); false when the command cannot be run.
bool command_lines(const std::vector<std::string>& words, std::vector<std::string>* lines);

#endif
