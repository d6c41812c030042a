// Start-up and tear-down of the node-management daemon, in the fixed order
// the classes depend on.
#ifndef KELMO_TESK_TESKRM_STARTUP_H
#define KELMO_TESK_TESKRM_STARTUP_H

// Runs the daemon: start-up, the subsystem-controller loop, tear-down.
// Returns the process exit status.
int runTeskrmDaemon();

#endif
