// The reachability monitor: the list of hosts watched by ping only, their
// last measured status, and the ping cycle that measures it.
//
// The managed-node class owns one FpingClass. It adds and removes host names
// as nodes change, reads a host's status for the node's Status, and runs
// updateStatusAndRetChanges on every "NodeStatusUpdate" cycle.
//
// The host list is written to the host file "/tmp/fpinglist" under the state
// root after every change made through addHosts, addHost or removeHost, and
// again at the start of every cycle: one dotted address per line, each the
// address that the daemon's own host-name lookup (under the state root) gives
// for a host, so the ping program never resolves a name itself. The file is
// replaced whole through a private temporary file (mode 0600) renamed into
// place, so a link or a file planted at that path is never followed or
// written through. The ping program "/usr/sbin/fping" (found under the state
// root) reads that file and lists the addresses that did not answer; a host
// is unreachable when its address is listed, or when its name does not
// resolve.
//
// Status values: 1 reachable, 0 unreachable, 127 no information. A new host
// stays 127 until a cycle has pinged it; when the program cannot be run, or
// ends with a status above 2, every host becomes 127. A name that the program
// could not read back from its line as itself (empty, with a blank or a
// control character, or beginning with '#') is left out of the file and never
// measured.
//
// Threads: every operation may be called from any thread. Two process-wide
// mutexes guard all objects: hostFileMutex (the host file and the program's
// run) is always taken before hostListMutex (every host list).
#ifndef KELMO_TESK_TESKRM_FPINGCLASS_H
#define KELMO_TESK_TESKRM_FPINGCLASS_H

#include <memory>
#include <string>
#include <unordered_map>

#include "common/strutil.h"
#include "tesk/teskrm/NameIndex.h"

class CmdExec;

// One watched host. Entries and their names live on the process heap
// (malloc, strdup).
struct HostEntry {
  char* name;       // owned copy of the host name
  int status;       // 1 reachable, 0 unreachable, 127 no information
  HostEntry* next;  // nullptr at the end
  // The generation of the first host file written with this host (0: not
  // yet); a cycle changes only hosts that the file it pinged held.
  unsigned long fileGeneration;
};

class FpingClass {
 public:
  static constexpr const char* kHostFileName = "/tmp/fpinglist";
  static constexpr const char* kPingProgram = "/usr/sbin/fping";
  static constexpr int kDefaultPingTimeOut = 500;
  static constexpr int kStatusReachable = 1;
  static constexpr int kStatusUnreachable = 0;
  static constexpr int kStatusUnknown = 127;

  // Empty list, timeout 500; the host file is not written yet.
  FpingClass();
  // Removes the host file and frees every entry.
  ~FpingClass();
  FpingClass(const FpingClass&) = delete;
  FpingClass& operator=(const FpingClass&) = delete;

  // Appends an entry with status 127 for each name of the list, in order (no
  // duplicate check), then rewrites the host file. The list stays the
  // caller's.
  void addHosts(const strent* hosts);
  // Splits the text at the separator (parsestr) and adds the names as above.
  void addHosts(const char* hostNames, char separator);
  // Appends one entry with status 127, then rewrites the host file.
  void addHost(const char* hostName);
  // Appends one entry holding a copy of the name with the given status; the
  // host file is not rewritten. Returns 0, or -1 when memory runs out
  // (nothing added).
  int addHostEntry(const char* hostName, int status);
  // Removes every entry with exactly that name; rewrites the host file when at
  // least one went. nullptr or an absent name changes nothing.
  void removeHost(const char* hostName);
  // 1 when some entry has exactly that name, else 0.
  int isHostInList(const char* hostName);
  // Status of the first entry with exactly that name; 127 when there is none.
  int getHostStatus(const char* hostName);

  // The ping cycle: runs the program over the host file and updates every
  // host it pinged. Returns a new list of the names whose status changed,
  // which the caller frees with freestrlst, or nullptr when none changed (and
  // always when the list is empty; the program is then not started).
  strent* updateStatusAndRetChanges();

  // Rewrites the host file from the list (nothing is written when the file
  // cannot be created).
  void writeListToFile();
  // Cuts every line that holds "address not found" before its first blank.
  // Stops, leaving the rest uncut, when memory runs out.
  void checkAndUpdateAddrErr(strent* lines);
  // Sets the timeout (the program's -t value) of later runs. Returns 0.
  int setPingTimeOut(int timeOut);
  // 0 when the effective user id is 0, else -1.
  int checkUser();
  // A new entry with a copy of the given entry's name and its status, next
  // nullptr; nullptr when memory runs out. Freed with freeHostEnt.
  HostEntry* createNewHostEnt(const HostEntry* entry);
  // Frees an entry and its name; nullptr is allowed.
  static void freeHostEnt(HostEntry* entry);

 private:
  // Appends a new entry (caller holds hostListMutex); false when memory runs
  // out.
  bool appendEntry(const char* hostName, int status);
  // Runs the program over the host file (caller holds hostFileMutex) and
  // returns its run status, 127 when it cannot be run; its output goes to
  // *output.
  int runPingProgram(std::string* output);
  // Resolves the hosts and rewrites the host file with their addresses
  // (caller holds hostFileMutex); false when the file could not be written.
  bool writeAddressFile();

  // The address each host of the file last written had ("" when its name
  // did not resolve); guarded by hostFileMutex.
  std::unordered_map<std::string, std::string> fileAddresses_;
  const char* hostFileName_;
  HostEntry* first_;
  HostEntry* last_;
  FirstByName<HostEntry> firstByName_;  // guarded by hostListMutex
  int pingTimeOut_;
  std::unique_ptr<CmdExec> runner_;
  // The generation of the host file on disk; guarded by hostFileMutex.
  unsigned long hostFileGeneration_;
};

#endif
