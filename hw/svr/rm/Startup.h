// Start-up and tear-down of the hardware-server daemon.
#ifndef KELMO_HW_SVR_RM_STARTUP_H
#define KELMO_HW_SVR_RM_STARTUP_H

// Runs the daemon: exits 0 at once outside a peer domain; else start-up,
// the initialisation thread beside the subsystem-controller loop, and
// tear-down. Returns the process exit status.
int runBravikrmDaemon();

#endif
