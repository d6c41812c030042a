/* Client interface: sessions to this node's Noxel daemon or another node's,
 * and the requests a client makes on the resource classes the daemons serve.
 *
 * Calls and answers:
 *  - Every call returns an mc result code. 0 means the request was made and
 *    answered; the answer (a "response") may still carry an error of its own
 *    in its mc_error member (a class nobody serves, a bad selection, a refused
 *    define, ...). A non-zero code means the call itself failed (no session,
 *    no connection, bad arguments); the calling thread's last error
 *    (cu_get_error_1) then tells why: its error id is the result code.
 *  - Responses are allocated by the call and released by the caller with
 *    mc_free_response_1, one call per response pointer handed out (an array
 *    of responses with a count is one pointer). Events too.
 *  - Calls block until the daemon answers. Any thread may make calls on a
 *    session; events are delivered by mc_dispatch_1 on the thread calling it.
 */
#ifndef QUELT_MC_MC_H
#define QUELT_MC_MC_H

#include <stdint.h>

#include "quelt/cu/values.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum mc_result_code {
  MC_OK = 0,
  MC_EINVALID = 1,       /* a NULL out pointer, an unknown session, bad options or arguments */
  MC_ECONNECT = 2,       /* the daemon could not be reached (refused, or no answer in time) */
  MC_ECONNLOST = 3,      /* the connection to the daemon dropped */
  MC_ESESSION_ENDED = 4, /* the session was ended with mc_end_session_1 */
  MC_EPROTOCOL = 5,      /* the daemon's answer broke the link protocol */
  MC_ENOMEM = 6,         /* memory ran out */
  MC_EHOSTNAME = 7,      /* the contact's host name does not resolve */
  MC_ETIMEDOUT = 8,      /* no reply to a request within the session's reply limit */
  /* MC_SESSION_OPTS_ADDRESS_ONLY with a contact that is not a dotted IPv4
   * address: the caller may start again without that option, which lets the
   * name be resolved. */
  MC_EADDRESS_REQUIRED = 39
};

/* Session option word. The scope (low byte) is 1 (this node) or 4 (the
 * management domain). With a contact, either scope reaches that contact's
 * daemon alone, and scope 1 without a contact this node's daemon alone.
 * Scope 4 without a contact reaches this node's daemon and, on a management
 * server, every node of this node's Noxel node table too, each over its own
 * authenticated TCP session to that node's address:
 *  - a node that does not answer within the start limit is left out, so the
 *    start still returns within a few seconds;
 *  - enumerate merges the handles of every node; its answer carries an error
 *    only when no node answered without one;
 *  - requests on a handle (queries, set, undefine, online, offline, actions)
 *    go to the node that made it; define and class requests to this node;
 *  - a registration is made on every node that serves the class, under one
 *    registration id, and mc_dispatch_1 delivers the events of all nodes;
 *  - when the connection to any node drops, mc_dispatch_1 returns
 *    MC_ECONNLOST: the caller ends the session and starts a new one, which
 *    reaches the nodes that answer then.
 * A request to another node waits 30 s at most for its reply. */
typedef uint32_t mc_session_opts_t;
#define MC_SESSION_OPTS_LOCAL_SCOPE 0x001u
#define MC_SESSION_OPTS_DM_SCOPE 0x004u
/* The contact is used as a dotted IPv4 address, without a name lookup. */
#define MC_SESSION_OPTS_ADDRESS_ONLY 0x400u
/* The session to the contact's daemon proves nothing and checks nothing: it
 * is served as unauthenticated. Without it, a session to a daemon whose host
 * key this node does not trust (under the contact or its address) is
 * refused with MC_ECONNECT, since it could not know which daemon it
 * reached. For a node that holds no key of the daemon yet, such as one
 * asking to be admitted. */
#define MC_SESSION_OPTS_UNAUTHENTICATED 0x800u

/* A contact: {0, 0, host}. mc_contact_port 0 takes the port of this node's
 * configuration ("/var/qz/cfg/node.conf"); mc_contact_flags must be 0. */
typedef struct mc_contact {
  uint32_t mc_contact_flags;
  uint32_t mc_contact_port;
  const char* mc_contact_host;
} mc_contact_t;

typedef struct mc_session* mc_sess_hndl_t; /* opaque */
typedef uint32_t mc_reg_id_t;

/* The error an answer carries: 0 and "" when none; else the error object's
 * id and formatted message. */
typedef struct mc_error {
  int32_t mc_errnum;
  const char* mc_error_msg;
} mc_error_t;

/* One attribute: name, data type and value (input of define and set, output
 * of queries and events). */
typedef struct mc_attribute {
  const char* mc_at_name;
  qz_data_type_t mc_at_dtype;
  qz_value_t mc_at_value;
} mc_attribute_t;

/* An attribute that a query or set refused, and why. */
typedef struct mc_attr_error {
  const char* mc_at_name;
  mc_error_t mc_error;
} mc_attr_error_t;

typedef struct mc_enumerate_rsp {
  mc_error_t mc_error;
  qz_resource_handle_t* mc_rsrc_hndls;
  uint32_t mc_count;
} mc_enumerate_rsp_t;

/* Query and set answers. mc_error is the request's error, else the first
 * attribute error (mc_attr_errors lists them all); the values found are
 * given either way. */
typedef struct mc_attribute_rsp {
  mc_error_t mc_error;
  qz_resource_handle_t mc_rsrc_hndl; /* the null handle for a class */
  mc_attribute_t* mc_attrs;
  uint32_t mc_attr_count;
  mc_attr_error_t* mc_attr_errors;
  uint32_t mc_attr_error_count;
} mc_attribute_rsp_t;

/* Define, undefine, online, offline: the handle concerned. */
typedef struct mc_rsrc_hndl_rsp {
  mc_error_t mc_error;
  qz_resource_handle_t mc_rsrc_hndl;
} mc_rsrc_hndl_rsp_t;

/* An action's answer: the output structured data in the order the control
 * point gave them; mc_error is the first error it gave. */
typedef struct mc_action_rsp {
  mc_error_t mc_error;
  qz_resource_handle_t mc_rsrc_hndl; /* the null handle for a class action */
  qz_structured_data_t** mc_data;
  uint32_t mc_data_count;
} mc_action_rsp_t;

typedef struct mc_reg_rsp {
  mc_error_t mc_error;
  mc_reg_id_t mc_reg_id;
} mc_reg_rsp_t;

typedef struct mc_simple_rsp {
  mc_error_t mc_error;
} mc_simple_rsp_t;

/* An event of a registration. Flags: MC_EVENT_RSRC_UNDEFINED when the
 * resource was undefined. mc_node_name may be NULL. */
#define MC_EVENT_RSRC_UNDEFINED 0x20u
typedef struct mc_event_2 {
  mc_error_t mc_error;
  mc_reg_id_t mc_reg_id;
  uint32_t mc_flags;
  const char* mc_class_name;
  qz_resource_handle_t mc_rsrc_hndl;
  const char* mc_node_name;
  mc_attribute_t* mc_attrs;
  uint32_t mc_attr_count;
} mc_event_2_t;

/* Called by mc_dispatch_1 on its thread. The callback owns the event and
 * releases it with mc_free_response_1. */
typedef void mc_event_cb_t(mc_sess_hndl_t session, mc_event_2_t* event, void* argument);

/* Sessions. contacts: NULL with count 0 for this node's daemon, or one
 * contact. The start waits a few seconds at most for a daemon that does not
 * answer. */
int mc_start_session_2(const mc_contact_t* contacts, uint32_t contact_count,
                       mc_session_opts_t options, mc_sess_hndl_t* session);
/* Ends the session; a thread in mc_dispatch_1 on it returns MC_ESESSION_ENDED.
 * Registrations of the session go with it. */
int mc_end_session_1(mc_sess_hndl_t session);

/* Enumerates the resources of a class, all (selection NULL or "") or those
 * that the selection picks. One response (*count 1). */
int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t** response,
                                uint32_t* count, const char* class_name, const char* selection);

/* Persistent (_p_) and dynamic (_d_) attributes of a resource or a class;
 * names NULL with count 0 asks for all of them. */
int mc_query_p_handle_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                           qz_resource_handle_t handle, const char* const* names,
                           uint32_t name_count);
int mc_query_d_handle_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                           qz_resource_handle_t handle, const char* const* names,
                           uint32_t name_count);
int mc_query_p_class_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                          const char* class_name, const char* const* names, uint32_t name_count);
int mc_query_d_class_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                          const char* class_name, const char* const* names, uint32_t name_count);

/* Changes persistent attributes of a resource or of a class. */
int mc_set_handle_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response,
                       qz_resource_handle_t handle, const mc_attribute_t* attrs,
                       uint32_t attr_count);
int mc_set_class_bp_1(mc_sess_hndl_t session, mc_attribute_rsp_t** response, const char* class_name,
                      const mc_attribute_t* attrs, uint32_t attr_count);

/* Defines a resource; options may be NULL. */
int mc_define_resource_bp_1(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t** response,
                            const char* class_name, const mc_attribute_t* attrs,
                            uint32_t attr_count, const qz_structured_data_t* options);
/* Undefines a resource; options may be NULL. */
int mc_undefine_resource_bp_1(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t** response,
                              qz_resource_handle_t handle, const qz_structured_data_t* options);

/* Brings a resource online or takes it offline; options may be NULL. The
 * offline flags are accepted for compatibility: the resource managers here
 * have one way of going offline, so they are not sent. */
int mc_online_bp_2(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t** response,
                   qz_resource_handle_t handle, const qz_structured_data_t* options);
int mc_offline_bp_2(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t** response,
                    qz_resource_handle_t handle, uint32_t flags,
                    const qz_structured_data_t* options);

/* Resource and class actions; input may be NULL. One response (*count 1).
 * The class action runs on the node the session reaches: node_names must be
 * NULL with node_count 0 (else MC_EINVALID). */
int mc_invoke_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                          qz_resource_handle_t handle, const char* action_name,
                          const qz_structured_data_t* input);
int mc_invoke_class_action_bp_2(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                                const char* class_name, const char* action_name,
                                const char* const* node_names, uint32_t node_count,
                                const qz_structured_data_t* input);

/* Registers for events of a class: the resources the selection picks (NULL:
 * all), reported with the named attributes, whenever the expression holds
 * (re-armed by rearm_expression when given). options must be 0, 1 or 2 (the
 * callers' values; no option changes the registration here). The response
 * carries the registration id. */
int mc_reg_event_select_bp_2(mc_sess_hndl_t session, mc_reg_rsp_t** response, uint32_t options,
                             const char* class_name, const char* selection,
                             const char* const* attr_names, uint32_t attr_count,
                             const char* expression, const char* rearm_expression,
                             mc_event_cb_t* callback, void* argument);
int mc_unreg_event_bp_1(mc_sess_hndl_t session, mc_simple_rsp_t** response,
                        mc_reg_id_t registration);

/* Delivers the session's events by calling their callbacks on this thread.
 * MC_DISPATCH_OPTS_WAIT: blocks until the session stops and returns
 * MC_ESESSION_ENDED when it was ended by mc_end_session_1, MC_ECONNLOST when
 * the connection dropped. Without it, delivers the events already queued and
 * returns 0 (or the code of a stopped session). One thread at a time. */
#define MC_DISPATCH_OPTS_WAIT 1
int mc_dispatch_1(mc_sess_hndl_t session, int options);

/* Releases a response (or response array) or an event. MC_EINVALID for a
 * pointer that is not one; NULL is accepted. */
int mc_free_response_1(void* response);

#ifdef __cplusplus
}
#endif

#endif
