// The node-management daemon's process as it starts when one of its classes
// cannot be created: the class named on the command line is asked for under
// a name that no class table holds, so its creation fails exactly as a
// missing class's does and start-up stops with that class's failure text.
//   teskrmd_missing_class CLASS
#include <cstring>
#include <string>
#include <vector>

#include "tesk/teskrm/ResourceClasses.h"
#include "tesk/teskrm/Startup.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string unknown = std::string(argv[1]) + ".Unavailable";
  std::vector<StartupClass> classes;
  for (const StartupClass& wanted : startupClassOrder()) {
    StartupClass entry = wanted;
    if (std::strcmp(wanted.name, argv[1]) == 0) entry.name = unknown.c_str();
    classes.push_back(entry);
  }
  return runTeskrmDaemon(classes);
}
