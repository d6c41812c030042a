// Start-up and cleanup of the library: the reference count and states, the
// HC_ settings, the daemon's port and this host's address, the wait for a
// free port, and the monitor thread's start.
#ifndef KELMO_HW_LIB_DAEMON_LIFECYCLE_H
#define KELMO_HW_LIB_DAEMON_LIFECYCLE_H

#include <string>

int daemon_init(const char* const* files, const char* method, const char* service);
void get_env_variables();
// The port of a service in "/etc/services" (under the state root), or -1.
int read_port_number(const char* service);
int port_inuse(int port);
int check_port(int port, bool quiet);
void get_system_info();
// Parses a setting's text as the usual source notation (sign, 0x hex,
// leading-zero octal); false when it is not a valid positive 32-bit value.
bool parse_setting(const char* text, long* value);
// The standard-error file name with "[method]" before its first dot.
std::string verbose_file_name(const std::string& name, const char* method);

#endif
