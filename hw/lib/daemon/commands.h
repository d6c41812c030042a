// The command road: from hc_action's checks to the framed request messages
// of one command, the reading of their replies and the decoding of reply
// records into the nodes.
#ifndef KELMO_HW_LIB_DAEMON_COMMANDS_H
#define KELMO_HW_LIB_DAEMON_COMMANDS_H

#include <stddef.h>
#include <stdint.h>

#include "hc_power.h"

int send_recv_cmd(hc_point* request, const char* action);
// A bare command (no control point, no nodes) on a new connection.
int send_command(int code);
// Builds, sends and reads all messages of one command.
int packetize_send_recv(int sock, uint8_t* buffer, hc_point* request, const char* addresses,
                        int code, int flag);
// The first node from the given one whose stripped id equals id, or null.
hc_node* find_nodeid(const char* id, size_t id_length, hc_node* first);

#endif
