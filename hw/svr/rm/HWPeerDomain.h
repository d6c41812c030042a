// The daemon's use of the peer-domain services: connecting the hardware
// classes and their replication object, and registering for node changes.
#ifndef KELMO_HW_SVR_RM_HWPEERDOMAIN_H
#define KELMO_HW_SVR_RM_HWPEERDOMAIN_H

class BRAVIKRMDaemon;

// Connects pRmcp for the daemon: connects the peer-domain control point,
// makes the replication object of the four classes (pVerUpd, and the view
// pReplication; both live until the process ends), the four class control
// points and the framework's worker threads.
void hw_connect_peer_domain(BRAVIKRMDaemon* daemon);
// Registers for node changes of the peer domain; the leader then reruns
// the manager-configured upkeep.
void hw_register_node_changes();
// At the end of the daemon, after the initialisation thread has ended and
// before the connection object goes: stops the node-change reports and the
// framework's threads, deletes the class control points and leaves the
// replication group; the replication object goes only here.
void hw_disconnect_peer_domain();

#endif
