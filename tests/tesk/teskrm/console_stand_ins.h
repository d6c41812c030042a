// Test helper: what makes a root an Orlet console for the daemon's classes
// run as a process: the console marker, a console status command that
// lists one CEC (9117-MMA*10ABCDE) and a set-key command that writes the
// key it was given to "/pushed.key" under the root and reports success.
#ifndef KELMO_TESTS_TESK_TESKRM_CONSOLE_STAND_INS_H
#define KELMO_TESTS_TESK_TESKRM_CONSOLE_STAND_INS_H

#include <sstream>
#include <string>

#include "common/strutil.h"
#include "tesk/teskrm/NodeAuthenticate.h"

#include "support/hex_text.h"
#include "support/scripted_command.h"
#include "support/temp_root.h"

namespace kelmo_test {

inline void installConsoleStandIns(const TempRoot& root) {
  root.write("/opt/wendra/bin/lswendra", "");
  installScript(root, "/opt/kelmo/bin/getcimstatus",
                "mkdir -p \"$QUELT_ROOT/tmp\"\n"
                "echo '9117-MMA*10ABCDE' > \"$QUELT_ROOT/tmp/ceclist.txt\"\n"
                ": > \"$QUELT_ROOT/tmp/actptnlist.txt\"\n"
                ": > \"$QUELT_ROOT/tmp/ptnlist.txt\"");
  installScript(root, "/opt/wendra/bin/setkeyoncec",
                "read key\necho \"$key\" > \"$QUELT_ROOT/pushed.key\"\n"
                "echo 0 > \"$QUELT_ROOT/tmp/setkeyresult.txt\"");
}

// The key the set-key command was given last, as bytes.
inline std::string pushedConsoleKey(const TempRoot& root) {
  const std::string pushed = root.read("/pushed.key");
  return bytesOfHex(pushed.substr(0, pushed.find('\n')));
}

// The key the console pushes to the CEC mtms, as the console's push log
// under the root records it last.
inline std::string cecKeyPushedTo(NodeAuthenticateRccp* auth, const TempRoot& root,
                                  const char* mtms) {
  strent* list = createstrent(mtms);
  NodeAuthenticateRccp::cecListCallbackPoll(auth, list);
  freestrlst(list);
  std::istringstream lines(root.read("/pushlog"));
  std::string logged_mtms, key;
  while (lines >> logged_mtms >> key) {
  }
  return bytesOfHex(key);
}

}  // namespace kelmo_test

#endif
