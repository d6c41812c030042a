// The event registrations that the Noxel daemon placed with this resource
// manager, and their evaluation on each change report of a class. One thread
// of its own serves registrations, removals and reports in arrival order, so
// the previous values kept for "@P" follow the order of the reports.
#ifndef QUELT_RMF_LINK_EVENT_REGISTRY_H
#define QUELT_RMF_LINK_EVENT_REGISTRY_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "class_names.h"
#include "link_responses.h"
#include "quelt/link/message.h"
#include "quelt/rmf/RMNoxelLink.h"

namespace quelt_rmf2v {
class RMRmcp;
class RMRccp;
class RMRcp;
}  // namespace quelt_rmf2v

namespace quelt_rmf_link {

struct Registration;

// Flags of an event message.
constexpr uint32_t kEventResourceUndefined = 0x20;

class EventRegistry {
 public:
  EventRegistry(quelt_rmf2v::RMRmcp& rmcp, SendMessage send);
  ~EventRegistry();
  EventRegistry(const EventRegistry&) = delete;
  EventRegistry& operator=(const EventRegistry&) = delete;

  // A "register" message: keeps the registration (replacing one of the same
  // id), starts the monitoring its expression needs, and answers the message
  // when it carries an id.
  void registerEvent(quelt_link::Value message);
  // An "unregister" message.
  void unregisterEvent(quelt_link::Value message);
  // A change report of a class; ignored for classes without registrations.
  void reportChange(const quelt_rmf2v::RMChangeReport& report);
  // Drops every registration (the connection they came over is gone).
  void clear();
  // Ends the thread; what is still queued is dropped. Safe to call twice.
  void stop();

 private:
  void post(std::function<void()> task);
  void run();

  // On the registry's thread.
  void doRegister(const quelt_link::Value& message);
  void doUnregister(const quelt_link::Value& message);
  void doClear();
  void evaluate(const quelt_rmf2v::RMChangeReport& report);
  void startMonitoring(Registration& registration, quelt_rmf2v::RMRccp& rccp,
                       quelt_rmf2v::RMRcp* rcp);
  // Stops monitoring the attributes given (those no registration of the
  // class watches any more) on the registration's resources.
  void stopMonitoring(const Registration& registration, const std::vector<AttributeRef>& refs);
  // Keeps a registration (replacing one of the same id) in the indexes.
  Registration& keep(std::unique_ptr<Registration> registration);
  // Takes a registration out of the indexes and stops monitoring what no
  // other registration of its class watches.
  void drop(std::map<uint64_t, std::unique_ptr<Registration>>::iterator found);
  bool selectionMatches(const Registration& registration, quelt_rmf2v::RMRccp& rccp,
                        quelt_rmf2v::RMRcp& rcp);
  void evaluateAttributes(Registration& registration, quelt_rmf2v::RMRccp& rccp,
                          const quelt_rmf2v::RMChangeReport& report);
  // The values of the attributes the registration asked for: those the
  // report carries as it carries them, the others as the control point
  // answers them now.
  std::map<std::string, quelt_cu::OwnedValue> requestedValues(
      const Registration& registration, quelt_rmf2v::RMRccp& rccp, quelt_rmf2v::RMRcp* rcp,
      const std::map<std::string, quelt_cu::OwnedValue>& reported);
  void sendEvent(Registration& registration, quelt_rmf2v::RMRccp& rccp, quelt_rmf2v::RMRcp* rcp,
                 const qz_resource_handle_t* handle, uint32_t flags,
                 const std::map<std::string, quelt_cu::OwnedValue>& reported);

  quelt_rmf2v::RMRmcp& rmcp_;
  SendMessage send_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::set<std::string> registered_classes_;
  bool stopping_ = false;

  // The registry thread's own state, indexed so that a registration costs
  // in step with what it touches: the registrations of each class (in id
  // order), and how many registrations watch each attribute.
  std::map<uint64_t, std::unique_ptr<Registration>> registrations_;
  std::map<std::string, std::map<uint64_t, Registration*>> by_class_;
  using WatchKey = std::tuple<std::string, Scope, int32_t, bool>;  // class, scope, id, persistent
  std::map<WatchKey, size_t> watchers_;

  std::thread thread_;
};

}  // namespace quelt_rmf_link

#endif
