// The Orlet power method: its constants, its command table and the hooks the
// generic daemon client calls.
#include <string.h>

#include "daemon/library_state.h"
#include "daemon/lifecycle.h"
#include "daemon/method.h"
#include "daemon/supervision.h"
#include "daemon/trace_log.h"

const char* const power_method = "orlet";
const int hardware_type = 0;
extern "C" {
// While this is non-zero, the polling setting can redirect query commands in getcmd.
int events_supported = 1;
}

const char* const files[] = {
    "/opt/kelmo/codebase/com/vorda/kelmo/hcdaemon/HW.class",
    "/opt/kelmo/codebase/com/vorda/kelmo/hcorlet/ORLET.class",
    "/usr/trevo/codebase/pluginjars/sniacimom.jar",
    nullptr,
};

// Handed to fork_daemon as its directories; new entries go before the closing null.
const char* const javadir[] = {
    "/opt/VordaJava2-142/jre/bin",
    "/opt/VordaJava2-141/jre/bin",
    "/opt/VordaJava2-14/jre/bin",
    "/usr/lib/VordaJava2-1.4.2/jre/bin",
    "/usr/lib/VordaJava2-1.4.1/jre/bin",
    "/usr/lib/VordaJava2-1.3.1/jre/bin",
    "/opt/VordaJava2-131/jre/bin",
    "/opt/VordaJava2-13/jre/bin",
    nullptr,
};

// The pieces join into a single argument, so the colon ending the first one separates two path
// entries and must stay.
const char* const method_class_path =
    "-Djava.class.path=/opt/kelmo/codebase:/usr/trevo/codebase/pluginjars/sniacimom.jar:"
    "/opt/kelmo/codebase/xerces.jar:/opt/kelmo/codebase/wendra.jar";

// getcmd scans this table from the top until the null name, so the first of two equal names would
// win. The numbers also appear bare in getcmd's switch and in the reply post-processing, so
// changing one here means changing it there.
const cmd_code cmd_codes[] = {
    {"query", 1},
    {"query_poll", 78},
    {"on", 2},
    {"off", 3},
    {"on_wait", 92},
    {"off_wait", 93},
    {"reboot", 5},
    {"reboot_wait", 94},
    {"set_trace", 56},
    {"clear_trace", 72},
    {"refresh", 58},
    {"open_s1", 64},
    {"close_s1", 65},
    {"getlist", 31},
    {"open_firmware", 61},
    {"open_firmware_wait", 95},
    {"unregister", 29},
    {"registerNodePowerChanged", 28},
    {"registerConnectionLost", 66},
    {"registerReconnect", 67},
    {"cec_query", 73},
    {"cec_query_poll", 103},
    {"cec_off", 74},
    {"cec_off_wait", 89},
    {"query_lcds", 75},
    {"query_lcds_poll", 77},
    {"cec_query_lcds", 76},
    {"cec_query_lcds_poll", 104},
    {"cec_on_full", 79},
    {"cec_on_lpar", 80},
    {"cec_on_lpar_wait", 91},
    {"cec_on_full_wait", 90},
    {"cec_on_autostart", 114},
    {"cec_on_autostart_wait", 117},
    {"cec_on_standby", 113},
    {"cec_on_standby_wait", 116},
    {"cec_on_no_mode", 115},
    {"cec_on_no_mode_wait", 118},
    {"activehcp", 98},
    {"cec_rebuild", 99},
    {"state", 10},
    {"cec_state", 119},
    {"cec_inv", 110},
    {"lpar_inv", 109},
    {"set_credentials", 108},
    {"register_add", 111},
    {"register_delete", 112},
    {"dump", 120},
    {"register_cec_power_status", 121},
    {nullptr, 0},
};

// Returns the command's code, or -10 for a null or unknown name; the comparison is exact and
// case-sensitive.
int getcmd(const char* name) {
  if (!name) return -10;
  for (const cmd_code* row = cmd_codes; row->name; ++row) {
    if (strcmp(row->name, name) != 0) continue;
    int code = row->code;
    // With polling on, plain queries become their polling variants: "query" yields 78 instead of
    // 1, the same code as "query_poll". The setting is read on every call, so a change takes
    // effect at the next lookup.
    if (events_supported && settings.polling.load()) {
      switch (code) {
        case 1:
          return 78;
        case 73:
          return 103;
        case 75:
          return 77;
        case 76:
          return 104;
        default:
          break;
      }
    }
    return code;
  }
  return -10;
}

std::string get_target_name(const hc_node* node) {
  if (!node || !node->nodeid) return "";
  // Drops a leading "000*", so "000*abc" becomes "abc"; other ids pass through unchanged, and a
  // missing node or id gives an empty string.
  if (strncmp(node->nodeid, "000*", 4) == 0) return node->nodeid + 4;
  return node->nodeid;
}

// Appends two Java system properties. The java launcher takes options only before the main class
// name, so this has to run before that name is added to argv.
int select_cimom(std::vector<std::string>& argv) {
  argv.push_back("-Dorg.snia.wbem.cimom.properties=/opt/wendra/data/cim.properties");
  argv.push_back("-Dcom.vorda.wendra.indication.properties=/opt/wendra/data/ind.properties");
  return 0;
}

int fork_hardware_daemon() {
  return fork_daemon(javadir, power_method, method_class_path);
}

extern "C" int hc_init(void) {
  // Written only if dtrace is already non-zero before daemon_init runs.
  trace(">>>>>>>> %s()", "hc_init");
  int rc = daemon_init(files, power_method, "vorda_hcdh");
  trace(">>>>>>>> %s() returns %d", "hc_init", rc);
  return rc;
}
