// The library's message catalog "HCdaemon.cat" (set 1, 75 built-in texts)
// and the ways failures reach the host: one catalog error per node, the
// first one kept; socket result codes and daemon return codes mapped to
// message indices; the library-level error remembered from start-up.
#ifndef KELMO_HW_LIB_DAEMON_MESSAGES_H
#define KELMO_HW_LIB_DAEMON_MESSAGES_H

#include <string>

#include "hc_power.h"

constexpr int kMessageCount = 75;
extern const char* const cu_mesgtbl_HCdaemon_set[kMessageCount];
extern const char* const cu_badid_HCdaemon_set;
constexpr const char* kHCdaemonCatalog = "HCdaemon.cat";

// Message indices the library code names.
enum HcMessage {
  kMsgSocketIo = 1,
  kMsgSocketTimeout = 2,
  kMsgNoMemory = 3,
  kMsgSocketCreate = 4,
  kMsgConnectDaemon = 5,
  kMsgUnknownRc = 6,
  kMsgResolveHost = 7,
  kMsgNoControlPoint = 8,
  kMsgCannotFind = 10,
  kMsgBadControlPoint = 11,
  kMsgNotInitialised = 33,
  kMsgNoPort = 43,
  kMsgThreadStart = 44,
  kMsgDaemonStart = 45,
  kMsgSocketIoctl = 46,
  kMsgBufferOverflow = 47,
  kMsgProtocolData = 48,
  kMsgSocketClosed = 64,
  kMsgInitialising = 68,
  kMsgPortInUse = 70,
  kMsgNotSupported = 71,
};

// Attaches a message to one node unless it already has an error.
void set_error(int index, hc_node* node, const char* argument);
// set_error on the node and every node after it; index -1 attaches the
// remembered library error with its argument.
void set_error_all(int index, hc_node* first, const char* argument);
// Remembers the first library-level error.
void seterr_string(int index, const char* argument);
// The remembered library error (index and argument).
int lib_errno();
std::string lib_errarg();

// Message index of a socket result code (or, for any other value, of a
// daemon return code); 0 for code 0.
int socket_code_index(int code);
// Message index of a daemon return code; 0 for code 0.
int return_code_index(int code);

void daemon_set_error_from_rc(const char* control_point, hc_node* node, int code);
void set_error_all_from_rc(const char* control_point, hc_node* first, int code);
void set_error_from_rc(const char* control_point, hc_node* node, int code);

#endif
