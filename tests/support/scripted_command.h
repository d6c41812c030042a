// Test fixture piece: an outside command played by a shell script placed
// under the test's state root, where the daemon looks for the real one.
#ifndef KELMO_TESTS_SUPPORT_SCRIPTED_COMMAND_H
#define KELMO_TESTS_SUPPORT_SCRIPTED_COMMAND_H

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "support/temp_root.h"

namespace kelmo_test {

// Writes "#!/bin/sh" and body to the absolute path under the root, mode 0755.
inline void installScript(const TempRoot& root, const std::string& absolute,
                          const std::string& body) {
  root.write(absolute, "#!/bin/sh\n" + body + "\n");
  if (chmod(root.at(absolute).c_str(), 0755) != 0)
    throw std::runtime_error("cannot make " + absolute + " executable");
}

}  // namespace kelmo_test

#endif
