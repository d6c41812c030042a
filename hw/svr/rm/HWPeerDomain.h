// The daemon's use of the peer-domain services: connecting the hardware
// classes and their replication object, and registering for node changes.
#ifndef KELMO_HW_SVR_RM_HWPEERDOMAIN_H
#define KELMO_HW_SVR_RM_HWPEERDOMAIN_H

class BRAVIKRMDaemon;

// Connects pRmcp for the daemon: makes the four class control points,
// starts the framework's worker threads and sets pVerUpd (which lives until
// the process ends).
void hw_connect_peer_domain(BRAVIKRMDaemon* daemon);
// Registers for node changes of the peer domain (the leader then reruns
// the manager-configured upkeep) and starts the framework's callback
// thread.
void hw_register_node_changes();

#endif
