// Entry point of the node-management daemon Vorda.TESKRMd. It takes no
// arguments; everything it needs is fixed or read from its resource classes.
#include "tesk/teskrm/Startup.h"

int main() {
  return runTeskrmDaemon();
}
