// The command road: from hc_action's checks to the framed request messages
// of one command, the reading of their replies and the decoding of reply
// records into the nodes.
#ifndef KELMO_HW_LIB_DAEMON_COMMANDS_H
#define KELMO_HW_LIB_DAEMON_COMMANDS_H

#include <stddef.h>
#include <stdint.h>

#include <unordered_set>

#include "hc_power.h"

// The nodes whose reply text one hc_action stored and no callback has seen,
// from the subscription that a first command for a control point makes and
// from the command itself: a later record for such a node replaces a text
// that nobody else holds, so it is released.
using UnseenReplyTexts = std::unordered_set<hc_node*>;

int send_recv_cmd(hc_point* request, const char* action);
// A bare command (no control point, no nodes) on a new connection.
int send_command(int code);
// Builds, sends and reads all messages of one command; unseen_texts, when
// given, is shared with the other exchanges of the same hc_action.
int packetize_send_recv(int sock, uint8_t* buffer, hc_point* request, const char* addresses,
                        int code, int flag, UnseenReplyTexts* unseen_texts = nullptr);
// The first node from the given one whose stripped id equals id, or null.
hc_node* find_nodeid(const char* id, size_t id_length, hc_node* first);

#endif
