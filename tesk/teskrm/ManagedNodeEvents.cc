// The managed-node class's event callbacks: the management server's entry on
// a node changed, and the power state of a node changed. Both run on their
// session's dispatch thread inside the client interface's dispatch call, so
// no failure may leave them.
#include <cstring>
#include <exception>

#include "tesk/teskrm/ClassPattern.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/ManagedNode.h"

namespace {

constexpr int32_t kMgmtServerUndefinedError = 0x40002;
// Error events of the power-status registration after which the power state
// of the named host is not known.
constexpr int32_t kPowerUnknownErrors[] = {0x40004, 0x4000a, 0x4000b, 0x4000c, 0x40010};

bool isPowerUnknownError(int32_t number) {
  for (int32_t listed : kPowerUnknownErrors)
    if (number == listed) return true;
  return false;
}

// The first attribute of the event with exactly that name, or nullptr.
const mc_attribute_t* attributeNamed(const mc_event_2_t* event, const char* name) {
  if (!event->mc_attrs) return nullptr;
  for (uint32_t i = 0; i < event->mc_attr_count; ++i) {
    const mc_attribute_t& attribute = event->mc_attrs[i];
    if (attribute.mc_at_name && std::strcmp(attribute.mc_at_name, name) == 0) return &attribute;
  }
  return nullptr;
}

// The text of a string attribute; nullptr when absent or not a string.
const char* textOf(const mc_attribute_t* attribute) {
  if (!attribute || attribute->mc_at_dtype != QZ_CHAR_PTR) return nullptr;
  return attribute->mc_at_value.ptr_char;
}

// The value of a numeric attribute as uint32; false when absent or not a
// 32-bit integer.
bool uint32Of(const mc_attribute_t* attribute, uint32_t* value) {
  if (!attribute) return false;
  switch (attribute->mc_at_dtype) {
    case QZ_UINT32:
      *value = attribute->mc_at_value.val_uint32;
      return true;
    case QZ_INT32:
      *value = static_cast<uint32_t>(attribute->mc_at_value.val_int32);
      return true;
    default:
      return false;
  }
}

// Runs what an event asks for; a failure is logged under the callback's
// name and goes no further.
template <typename Work>
void guarded(const char* name, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    quelt_cu::ErrorPtr err = mappedError(e, name);
  } catch (...) {
    teskrminfo_trace("%s: ended by an unknown failure", name);
  }
}

// Runs a callback's work on the event with the class lock held, then frees
// the event and traces the exit line (when given) before the lock goes.
template <typename Work>
void underClassLock(mc_event_2_t* event, void* controlPoint, const char* exit_line, Work&& work) {
  auto* self = static_cast<ManagedNodeRccp*>(controlPoint);
  if (!self || !event) {
    mc_free_response_1(event);
    return;
  }
  auto lock = self->lockRccp();
  work(*self, *event);
  mc_free_response_1(event);
  if (exit_line) teskrminfo_trace("%s", exit_line);
}

}  // namespace

void ManagedNodeRccp::mgmtSvrCfgChngEvntCB(mc_sess_hndl_t session, mc_event_2_t* event,
                                           void* controlPoint) {
  (void)session;
  underClassLock(event, controlPoint, "mgmtSvrCfgChngEvntCB: Leaving",
                 [](ManagedNodeRccp& self, const mc_event_2_t& event) {
                   teskrminfo_trace("mgmtSvrCfgChngEvntCB: Entered");
                   teskrminfo_trace("mgmtSvrCfgChngEvntCB: node name %s",
                                    event.mc_node_name ? event.mc_node_name : "(none)");
                   const int32_t error_number = event.mc_error.mc_errnum;
                   const char* server_name = textOf(attributeNamed(&event, "Hostname"));
                   if (error_number == 0) {
                     teskrminfo_trace("mgmtSvrCfgChngEvntCB: flags 0x%x, attribute count %u",
                                      event.mc_flags, event.mc_attr_count);
                     if (server_name)
                       teskrminfo_trace("mgmtSvrCfgChngEvntCB: Hostname %s", server_name);
                   } else {
                     teskrminfo_trace("mgmtSvrCfgChngEvntCB: error event 0x%x",
                                      static_cast<unsigned>(error_number));
                   }
                   const bool undefined = error_number == 0
                                              ? (event.mc_flags & MC_EVENT_RSRC_UNDEFINED) != 0
                                              : error_number == kMgmtServerUndefinedError;
                   if (undefined && server_name && *server_name)
                     guarded("ManagedNodeRccp::mgmtSvrCfgChngEvntCB",
                             [&] { self.rsrcUndefCB(event.mc_node_name, server_name); });
                 });
}

void ManagedNodeRccp::powerStatusEventCB(mc_sess_hndl_t session, mc_event_2_t* event,
                                         void* controlPoint) {
  (void)session;
  underClassLock(
      event, controlPoint, nullptr, [](ManagedNodeRccp& self, const mc_event_2_t& event) {
        teskrminfo_trace("powerStatusEventCB: Entered");
        const int32_t error_number = event.mc_error.mc_errnum;
        const char* host_name = textOf(attributeNamed(&event, "Hostname"));
        if (error_number == 0) {
          teskrminfo_trace("powerStatusEventCB: flags 0x%x, attribute count %u", event.mc_flags,
                           event.mc_attr_count);
          uint32_t power_status = 0;
          if (host_name && uint32Of(attributeNamed(&event, "PowerStatus"), &power_status))
            guarded("ManagedNodeRccp::powerStatusEventCB",
                    [&] { self.setPowerStatus(host_name, power_status); });
          return;
        }
        teskrminfo_trace("powerStatusEventCB: error event 0x%x",
                         static_cast<unsigned>(error_number));
        if (isPowerUnknownError(error_number) && host_name) {
          teskrminfo_trace("powerStatusEventCB: Error event - Hostname %s", host_name);
          guarded("ManagedNodeRccp::powerStatusEventCB",
                  [&] { self.setPowerStatus(host_name, kNodeStatusUnknown); });
        }
      });
}
