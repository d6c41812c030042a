// Entry point of the hardware-server daemon Vorda.BRAVIKRMd. It takes no
// arguments or options.
#include "hw/svr/rm/Startup.h"

int main() {
  return runBravikrmDaemon();
}
