// Start-up and tear-down of the node-management daemon, in the fixed order
// the classes depend on.
#ifndef KELMO_TESK_TESKRM_STARTUP_H
#define KELMO_TESK_TESKRM_STARTUP_H

#include <span>

#include "tesk/teskrm/ResourceClasses.h"

// Runs the daemon: start-up, the subsystem-controller loop, tear-down.
// Returns the process exit status.
int runTeskrmDaemon();
// The same with the classes created at start-up given (in creation order);
// tests run the daemon with the classes built so far.
int runTeskrmDaemon(std::span<const StartupClass> classes);

#endif
