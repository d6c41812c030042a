// The interface a hardware-control host sees: the request and node records
// it builds and hands to hc_action, and the exported entries of a power
// method library. The records are plain words in this field order (one byte
// for flags); the host allocates and owns them.
#ifndef KELMO_HW_LIB_DAEMON_HC_POWER_H
#define KELMO_HW_LIB_DAEMON_HC_POWER_H

#include "quelt/cu/error.h"

#ifdef __cplusplus
extern "C" {
#endif

struct hc_point;
struct hc_node;

/* An event callback gets one event record, shaped like a request record. */
typedef void (*hc_event_cb)(struct hc_point* event);
/* The reply callback gets the request and one of its nodes. */
typedef void (*hc_resp_cb)(struct hc_point* request, struct hc_node* node);

/* One target node of a command; singly linked. */
struct hc_node {
  char* hostname;       /* first argument of every error text of the node */
  char* nodeid;         /* id at the daemon; may be NULL */
  char* cmd_args;       /* per-node arguments; may be NULL */
  long status;          /* set to 0 for every node visited */
  cu_error_t* error;    /* first error reported for the node; the host's */
  char* action_info;    /* reply text, a copy the host releases */
  void* reserved;       /* neither read nor written */
  struct hc_node* next; /* next node, NULL at the end */
};

/* The request record. */
struct hc_point {
  char* hostname;           /* control point: a name or address, or a list of them */
  void* reserved1;          /* neither read nor written */
  unsigned char flags;      /* non-zero: 1 in byte 5 of every request message */
  hc_event_cb event_cb;     /* installed by the register commands */
  void* event_cb_data;      /* handed back with that callback's events */
  hc_resp_cb resp_cb;       /* called once per node with its result; may be NULL */
  void* reserved2;          /* neither read nor written */
  struct hc_node* cmd_node; /* first node of the command */
};

#if defined(__GNUC__)
#define HC_EXPORT __attribute__((visibility("default")))
#else
#define HC_EXPORT
#endif

/* After fork(), the child holds no share in its parent's library: a fork
 * handler leaves the child's copy not initialised, with no hc_init to
 * match, and without the parent's daemon, monitor thread, event threads
 * and control points, which go on serving the parent alone. In the child:
 *  - hc_action attaches the remembered library error (not initialised,
 *    unless a start-up of the parent failed earlier) to every node and
 *    returns 1; nothing reaches the daemon;
 *  - hc_cleanup returns 0 and stops nothing, however many hc_init calls
 *    the parent had made;
 *  - callbacks that the parent registered are never called;
 *  - hc_init starts a library of the child's own, which needs the daemon's
 *    port: while the parent's daemon holds it, the start-up waits for the
 *    port and fails with "Port ... is currently in use by another
 *    program" (the parent's daemon is never ended as a leftover);
 *  - exec and _exit need nothing from the library.
 * Fork from a callback like from any other thread: the library holds no
 * lock while a callback runs. */

/* 0 ready, 1 start-up failed; every call is matched by one hc_cleanup.
 * Called while the last hc_cleanup is under way on another thread, it
 * waits for that cleanup and then starts the library afresh; from a
 * callback (on one of the library's own threads, which such a cleanup
 * waits for) it returns 1 instead. */
HC_EXPORT int hc_init(void);
/* 0 when every node went through without error, 1 otherwise. */
HC_EXPORT int hc_action(const char* action, struct hc_point* request);
/* Always 0; the last one stops the daemon and every thread. It may be
 * called from a callback, a connection-lost one included: the library then
 * ends without starting the daemon again. */
HC_EXPORT int hc_cleanup(void);
/* Non-zero: the method delivers events. */
HC_EXPORT extern int events_supported;

#ifdef __cplusplus
}
#endif

#endif
