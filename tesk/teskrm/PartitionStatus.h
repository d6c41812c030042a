// The partition status monitor: on a console, whether the partition of each
// monitored managed node is active, learnt from the list files that the
// console status command "/opt/kelmo/bin/getcimstatus" writes:
//   "/tmp/actptnlist.txt"  the partition keys of the active partitions
//   "/tmp/ptnlist.txt"     the partition keys of every partition known
//   "/tmp/ceclist.txt"     the names of the machines (CECs)
// (all under the state root; one item per line, at most 127 characters, the
// trailing newline removed, nothing else trimmed).
//
// The list files are read only after the command exited with 0, and a file
// that is a link, not a regular file or, when running as root, not owned by
// root is refused. A missing or refused list is "no information": statuses
// become 127 (never 0) and no host is reported as deleted.
//
// The managed-node class owns one PartitionStatus: it sets the two callbacks
// and their arguments right after construction, fills the list, and runs
// updateStatus on its console power-status cycle. The node-authentication
// class registers for the CEC list with registerForCECList.
//
// Threads: one process-wide mutex (partitionListMutex) guards every entry
// list; it is never held while a file is read, a command runs or a callback
// runs. Callbacks run on the thread that called updateStatus and may call back
// into the object.
#ifndef KELMO_TESK_TESKRM_PARTITIONSTATUS_H
#define KELMO_TESK_TESKRM_PARTITIONSTATUS_H

#include <atomic>

#include "common/strutil.h"
#include "tesk/teskrm/NameIndex.h"

// One monitored node. Entries and their texts live on the process heap
// (malloc, strdup); freePartitionEnt frees one.
struct PartitionEntry {
  char* hostName;      // owned copy of the node's host name
  char* partitionKey;  // owned copy of the key compared with whole lines
  int status;          // 1 active, 0 not active, 127 no information
  PartitionEntry* next;
};

// Status change: (argument, list of the host names whose status changed). The
// list is the monitor's, freed after the call.
using PartitionStatusChangeCallback = void (*)(void* argument, strent* changedHosts);
// Deletion: (argument, host name whose partition vanished), once per host.
using PartitionDeleteCallback = void (*)(void* argument, const char* hostName);
// CEC list: (argument, list of CEC names), freed by the monitor after the call.
using CECListCallback = void (*)(void* argument, strent* cecNames);

class PartitionStatus {
 public:
  static constexpr const char* kStatusCommand = "/opt/kelmo/bin/getcimstatus";
  static constexpr const char* kActivePartitionFile = "/tmp/actptnlist.txt";
  static constexpr const char* kPartitionFile = "/tmp/ptnlist.txt";
  static constexpr const char* kCECListFile = "/tmp/ceclist.txt";
  static constexpr const char* kSetKeyCommand = "/opt/wendra/bin/setkeyoncec";
  static constexpr const char* kSetKeyResultFile = "/tmp/setkeyresult.txt";
  static constexpr int kStatusActive = 1;
  static constexpr int kStatusInactive = 0;
  static constexpr int kStatusUnknown = 127;

  // Empty list, no callbacks; traces "PartitionStatus: Constructor".
  PartitionStatus();
  // Frees every entry.
  ~PartitionStatus();
  PartitionStatus(const PartitionStatus&) = delete;
  PartitionStatus& operator=(const PartitionStatus&) = delete;

  // Sets the class-wide CEC-list callback and its argument, replacing an
  // earlier pair; nullptr unregisters.
  static void registerForCECList(CECListCallback callback, void* argument);

  // Appends a copy of each entry of the caller's list (host name, key,
  // status), in order, then traces every entry. The list stays the caller's.
  void addInitialHosts(const PartitionEntry* first);
  // Appends a new entry with status 1.
  void addHost(const char* hostName, const char* partitionKey);
  // Appends a new entry holding copies of both texts. Returns 0, or -1 when
  // memory runs out (nothing added).
  int addPartitionEntry(const char* hostName, const char* partitionKey, int status);
  // Removes every entry with exactly that host name; nullptr does nothing.
  void removeHost(const char* hostName);
  // Status of the first entry with exactly that host name; 127 when none.
  int getHostStatus(const char* hostName);
  // Gives the first entry named oldName a copy of newName. Returns 0, or -1
  // when no entry has that name or memory runs out.
  int changeHostname(const char* oldName, const char* newName);

  // Runs the console status command, then the status update (status-change
  // callback), the deletion update (deletion callback) and the CEC-list update
  // (CEC-list callback), in this order.
  void updateStatus();

  // Runs the set-key command for the CEC with the key and its length as
  // root, then returns the number in the result file (1 when it is missing,
  // the command's exit status when it is empty). The key is never traced.
  int setKeyOnCEC(const char* cecName, const char* key, int keyLength);
  // 1 when "rpm -q Vordawendra.cimprovider" exits with 0, else 0.
  int runningOnWendra();

  // Frees an entry and its two texts; nullptr is allowed.
  static void freePartitionEnt(PartitionEntry* entry);

  // Set by the owner right after construction; nullptr: not called.
  PartitionStatusChangeCallback partitionStatusCB;
  PartitionDeleteCallback partitionDeleteCB;
  void* partitionStatusCBArg;
  void* partitionDeleteCBArg;

 private:
  // The three updates; listsAvailable is false when the console status
  // command failed, so that no list file is read.
  void updateActiveStatus(bool listsAvailable);
  void updateDeletedPartitions(bool listsAvailable);
  void updateCECList(bool listsAvailable);
  // Appends a new entry (caller holds partitionListMutex); false when memory
  // runs out.
  bool appendEntry(const char* hostName, const char* partitionKey, int status);
  // The first entry with exactly that host name, by walking the list (caller
  // holds partitionListMutex).
  PartitionEntry* firstNamed(const char* hostName) const;

  PartitionEntry* first_;
  PartitionEntry* last_;
  FirstByName<PartitionEntry> firstByHost_;  // guarded by partitionListMutex

  // Written before the first update only; read without a lock.
  static std::atomic<CECListCallback> cecListCB;
  static std::atomic<void*> cecListCBArg;
};

#endif
