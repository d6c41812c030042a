// What the method part (hw/lib/orlet/) hands the generic daemon client: its
// constants, its command table and its hooks.
#ifndef KELMO_HW_LIB_DAEMON_METHOD_H
#define KELMO_HW_LIB_DAEMON_METHOD_H

#include <string>
#include <vector>

#include "hc_power.h"

extern const char* const power_method;       // method name, "orlet"
extern const int hardware_type;              // byte 3 of every request
extern const char* const files[];            // must exist before start; ends with NULL
extern const char* const javadir[];          // runtime search list; ends with NULL
extern const char* const method_class_path;  // the -Djava.class.path= argument

struct cmd_code {
  const char* name;
  int code;
};
extern const cmd_code cmd_codes[];  // ends with a row without a name

// The code of a command name (with the polling remap), or -10.
int getcmd(const char* name);
// The node id as sent and matched: a leading "000*" is left out.
std::string get_target_name(const hc_node* node);
// Appends the daemon's two property arguments.
int select_cimom(std::vector<std::string>& argv);
// Starts the daemon (fork_daemon with the method's list and class path).
int fork_hardware_daemon();
// 1 post-process then one callback per node, -1 no callback, 0 per record.
int requires_postprocessing(int code);
// 1 for the codes that act on the control point itself.
int hardwarepoint_cmd(int code);
// Reworks the reply texts of getlist and the CEC commands.
int postprocess_reply(int code, const char* addresses, hc_point* request);

// Wire codes the library sends on its own.
constexpr int kCodeNoop = 0;
constexpr int kCodeShutdown = 68;
constexpr int kCodeEventSubscription = 69;
constexpr int kCodeSetCredentials = 108;
constexpr int kCodeSetTrace = 56;
constexpr int kCodeClearTrace = 72;
constexpr int kCodeGetlist = 31;

#endif
