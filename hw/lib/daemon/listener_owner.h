// Whether the socket listening on the daemon's port belongs to the daemon
// this library started: checked before credentials are sent, so that they
// never reach another program that took the port.
#ifndef KELMO_HW_LIB_DAEMON_LISTENER_OWNER_H
#define KELMO_HW_LIB_DAEMON_LISTENER_OWNER_H

#include <sys/types.h>

// True when a socket listening on this host's address (or every address) at
// the daemon's port is held by the daemon's process or one of its
// descendants.
bool daemon_owns_listener();

#endif
