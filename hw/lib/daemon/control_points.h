// One object per distinct control-point text (hwctrl_obj): its resolved
// address list, the event callbacks the host registered and its event
// thread, which reads the daemon's events for that control point on a
// subscription connection of its own and hands them to the callbacks.
#ifndef KELMO_HW_LIB_DAEMON_CONTROL_POINTS_H
#define KELMO_HW_LIB_DAEMON_CONTROL_POINTS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "hc_power.h"

struct hwctrl_obj {
  std::mutex lock;       // addresses, thread start, callback slots
  std::string hostname;  // the request's control-point text (the key)
  std::string addresses;
  bool has_addresses = false;
  std::atomic<int> terminate{0};
  std::thread thread;  // the event thread, when one runs
  bool thread_running = false;
  bool removed = false;  // taken off the list; no new thread starts
  std::atomic<void*> event_data{nullptr};
  std::atomic<void*> connection_data{nullptr};
  std::atomic<hc_event_cb> connectionLostCB{nullptr};
  std::atomic<hc_event_cb> reconnectCB{nullptr};
  std::atomic<hc_event_cb> nodePowerChangedCB{nullptr};
  std::atomic<hc_event_cb> cecPowerChangedCB{nullptr};
  std::atomic<hc_event_cb> nodeAddedCB{nullptr};
  std::atomic<hc_event_cb> nodeDeletedCB{nullptr};
};

// Keeps an object alive while a command uses it: removal takes objects off
// the list, but their memory goes only with their last user.
using ControlPointHold = std::shared_ptr<hwctrl_obj>;

// Finds or creates the request's object, fills output (256 bytes) with its
// address list, starts its event thread and records callbacks. Null after
// attaching errors. A subscription it makes stores its reply texts among
// the command's unseen_texts.
char* create_hwctrl_obj(int code, hc_point* request, char* output, ControlPointHold* hold,
                        UnseenReplyTexts* unseen_texts);
// A new malloc'd address list for a control-point text, or null after
// attaching errors to the nodes.
char* parse_hwctrl_point(const char* text, hc_node* first);
// The entry as a dotted IPv4 address, or empty when it does not convert.
std::string convert_hostname(const std::string& entry);
int create_event_thread(hwctrl_obj* object, const ControlPointHold& self, hc_point* request,
                        UnseenReplyTexts* unseen_texts);
int kill_event_thread(hwctrl_obj* object);
// Removes every object, stopping its event thread (library lock not held).
void delete_hwctrl_obj();
// Tells every object's connectionLostCB that the daemon was lost, then
// removes all objects (a daemon restart).
void lost_daemon_connection();

#endif
