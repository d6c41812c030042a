// The node-management daemon's process with only the classes whose control
// points are built so far, in the daemon's creation order, so that its
// serving and its normal stop can be run before every class exists.
#include <cstring>
#include <vector>

#include "tesk/teskrm/ResourceClasses.h"
#include "tesk/teskrm/Startup.h"

int main() {
  std::vector<StartupClass> built;
  for (const StartupClass& wanted : startupClassOrder())
    for (const ResourceClassEntry& entry : resourceClasses())
      if (std::strcmp(entry.name, wanted.name) == 0) built.push_back(wanted);
  return runTeskrmDaemon(built);
}
