#include "tesk/teskrm/PartitionStatus.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "common/CmdExec.h"
#include "quelt/cu/root.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/LinkedEntries.h"
#include "tesk/teskrm/PartitionListFile.h"

std::atomic<CECListCallback> PartitionStatus::cecListCB{nullptr};
std::atomic<void*> PartitionStatus::cecListCBArg{nullptr};

namespace {

// Guards every partition entry list.
std::mutex partitionListMutex;

// Commands capture their output, which is then dropped.
constexpr unsigned kCommandFlags = 1;

bool sameText(const char* a, const char* b) {
  return a && b && strcmp(a, b) == 0;
}

// Runs a command given as its words and returns its exit status; the output
// is freed unread.
int runDiscardingOutput(char* const* argv) {
  CmdExec runner;
  char* out = nullptr;
  char* err = nullptr;
  int status = runner.Execute(argv[0], argv, kCommandFlags, &out, &err);
  free(out);
  free(err);
  return status;
}

// Reads one list file after tracing any refusal. Returns false when the file
// is not available (missing, refused, or its lines could not be kept).
bool readListFile(const char* path, strent** lines) {
  *lines = nullptr;
  ListFile file(quelt_cu::rootPath(path));
  if (file.state() == ListFileOpen::kRefused)
    teskrminfo_trace("PartitionStatus: refusing %s: a link, not a regular file or not root's",
                     path);
  if (file.state() != ListFileOpen::kOpened) return false;
  return file.readLines(lines);
}

void traceItems(const strent* items) {
  for (; items; items = items->next) teskrminfo_trace("%s", items->str);
}

// The absolute path of a program named without a directory: the first
// directory of PATH that holds it under the state root, so that the command
// is the root's and never the machine's while a root is set. Without a match
// it is "/usr/bin/<name>", which then fails under a root.
std::string programUnderRoot(const char* name) {
  const char* path = getenv("PATH");
  std::string directories = path && *path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = directories.substr(start, end - start);
    if (!directory.empty() && directory[0] == '/') {
      const std::string candidate = directory + "/" + name;
      if (::access(quelt_cu::rootPath(candidate).c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::string("/usr/bin/") + name;
}

// Leading decimal digits of text as a number; 0 when there are none.
int leadingNumber(const char* text) {
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > 0x7fffffff) value = 0x7fffffff;
  }
  return static_cast<int>(value);
}

}  // namespace

PartitionStatus::PartitionStatus()
    : partitionStatusCB(nullptr),
      partitionDeleteCB(nullptr),
      partitionStatusCBArg(nullptr),
      partitionDeleteCBArg(nullptr),
      first_(nullptr),
      last_(nullptr) {
  teskrminfo_trace("PartitionStatus: Constructor");
}

PartitionStatus::~PartitionStatus() {
  std::lock_guard<std::mutex> lock(partitionListMutex);
  releaseAll(first_, last_, freePartitionEnt);
  firstByHost_.clear();
}

void PartitionStatus::freePartitionEnt(PartitionEntry* entry) {
  if (!entry) return;
  free(entry->hostName);
  free(entry->partitionKey);
  free(entry);
}

void PartitionStatus::registerForCECList(CECListCallback callback, void* argument) {
  cecListCBArg.store(argument);
  cecListCB.store(callback);
  teskrminfo_trace("PartitionStatus::registerForCECList: callback is %s",
                   callback ? "set" : "null");
}

bool PartitionStatus::appendEntry(const char* hostName, const char* partitionKey, int status) {
  if (!hostName || !partitionKey) return false;
  PartitionEntry* entry = static_cast<PartitionEntry*>(malloc(sizeof(PartitionEntry)));
  if (!entry) return false;
  entry->hostName = strdup(hostName);
  entry->partitionKey = strdup(partitionKey);
  entry->status = status;
  entry->next = nullptr;
  if (!entry->hostName || !entry->partitionKey) {
    freePartitionEnt(entry);
    return false;
  }
  if (!firstByHost_.noteAppended(entry->hostName, entry)) {
    freePartitionEnt(entry);
    return false;
  }
  linkAtEnd(first_, last_, entry);
  return true;
}

void PartitionStatus::addInitialHosts(const PartitionEntry* first) {
  std::lock_guard<std::mutex> lock(partitionListMutex);
  for (const PartitionEntry* entry = first; entry; entry = entry->next)
    appendEntry(entry->hostName, entry->partitionKey, entry->status);
  for (const PartitionEntry* entry = first_; entry; entry = entry->next)
    teskrminfo_trace("PartitionStatus: host %s key %s status is %d", entry->hostName,
                     entry->partitionKey, entry->status);
}

void PartitionStatus::addHost(const char* hostName, const char* partitionKey) {
  addPartitionEntry(hostName, partitionKey, kStatusActive);
}

int PartitionStatus::addPartitionEntry(const char* hostName, const char* partitionKey, int status) {
  std::lock_guard<std::mutex> lock(partitionListMutex);
  return appendEntry(hostName, partitionKey, status) ? 0 : -1;
}

void PartitionStatus::removeHost(const char* hostName) {
  if (!hostName) return;
  std::lock_guard<std::mutex> lock(partitionListMutex);
  unlinkMatching(
      first_, last_,
      [hostName](const PartitionEntry* entry) { return sameText(entry->hostName, hostName); },
      freePartitionEnt);
  firstByHost_.forget(hostName);
}

int PartitionStatus::getHostStatus(const char* hostName) {
  std::lock_guard<std::mutex> lock(partitionListMutex);
  const PartitionEntry* entry = firstByHost_.find(hostName);
  return entry ? entry->status : kStatusUnknown;
}

PartitionEntry* PartitionStatus::firstNamed(const char* hostName) const {
  for (PartitionEntry* entry = first_; entry; entry = entry->next) {
    if (sameText(entry->hostName, hostName)) return entry;
  }
  return nullptr;
}

int PartitionStatus::changeHostname(const char* oldName, const char* newName) {
  if (!oldName || !newName) return -1;
  std::lock_guard<std::mutex> lock(partitionListMutex);
  PartitionEntry* entry = firstByHost_.find(oldName);
  if (!entry) return -1;
  char* copy = strdup(newName);
  if (!copy) return -1;
  const std::string old = oldName;  // oldName may be the entry's own text
  free(entry->hostName);
  entry->hostName = copy;
  // The renamed entry may now come first under the new name, and a later
  // entry of the old name becomes its first.
  firstByHost_.set(old.c_str(), firstNamed(old.c_str()));
  firstByHost_.set(copy, firstNamed(copy));
  return 0;
}

void PartitionStatus::updateStatus() {
  teskrminfo_trace("PartitionStatus::updateStatus entered");
  std::string command = kStatusCommand;
  char* argv[] = {command.data(), nullptr};
  int exitStatus = runDiscardingOutput(argv);
  teskrminfo_trace("PartitionStatus::updateStatus, after running command");
  // Files left by a failed run may be stale or partly written: they are not
  // read, and the updates treat every list as unknown.
  const bool listsAvailable = exitStatus == 0;
  if (!listsAvailable)
    teskrminfo_trace("PartitionStatus: %s ended with %d; the list files are not read",
                     kStatusCommand, exitStatus);
  updateActiveStatus(listsAvailable);
  updateDeletedPartitions(listsAvailable);
  updateCECList(listsAvailable);
}

void PartitionStatus::updateActiveStatus(bool listsAvailable) {
  strent* activeKeys = nullptr;
  bool present = listsAvailable && readListFile(kActivePartitionFile, &activeKeys);
  if (!present) {
    teskrminfo_trace("PartitionStatus: error - /tmp/actptnlist not found");
  } else {
    teskrminfo_trace("PartitionStatus: returning ActivePartitionList");
    traceItems(activeKeys);
  }

  TextSet active;
  // Without a lookup of the keys there is no telling which are active.
  if (present && !collectTexts(activeKeys, &active)) present = false;

  strent* changedHead = nullptr;
  strent* changedTail = nullptr;
  {
    std::lock_guard<std::mutex> lock(partitionListMutex);
    for (PartitionEntry* entry = first_; entry; entry = entry->next) {
      int status = kStatusUnknown;
      if (present) {
        status = active.count(entry->partitionKey) != 0 ? kStatusActive : kStatusInactive;
        teskrminfo_trace("current status for %s is %d", entry->partitionKey, status);
      }
      // A change that cannot be reported is kept for the next update.
      if (status != entry->status && appendCopy(changedHead, changedTail, entry->hostName))
        entry->status = status;
    }
    teskrminfo_trace("PartitionStatus: About to print updated status");
    for (const PartitionEntry* entry = first_; entry; entry = entry->next) {
      teskrminfo_trace("%s", entry->hostName);
      teskrminfo_trace("%s", entry->partitionKey);
      teskrminfo_trace("status is %d", entry->status);
    }
  }
  freestrlst(activeKeys);

  if (changedHead && partitionStatusCB) {
    teskrminfo_trace("PartitionStatus: invoking partitionStatusCB");
    partitionStatusCB(partitionStatusCBArg, changedHead);
    teskrminfo_trace("PartitionStatus: after invoking partitionStatusCB");
  }
  freestrlst(changedHead);
}

void PartitionStatus::updateDeletedPartitions(bool listsAvailable) {
  strent* knownKeys = nullptr;
  if (!listsAvailable || !readListFile(kPartitionFile, &knownKeys)) {
    teskrminfo_trace("PartitionStatus: error - /tmp/ptnlist not found");
    return;
  }
  teskrminfo_trace("PartitionStatus: returning PartitionList");
  traceItems(knownKeys);
  // The console helper wrote the list after a successful run, so a list
  // without a single line means the console knows no partition any more:
  // every monitored host is reported.
  TextSet known;
  if (knownKeys && !collectTexts(knownKeys, &known)) {
    freestrlst(knownKeys);
    return;
  }

  strent* vanishedHead = nullptr;
  strent* vanishedTail = nullptr;
  {
    std::lock_guard<std::mutex> lock(partitionListMutex);
    for (const PartitionEntry* entry = first_; entry; entry = entry->next) {
      if (known.count(entry->partitionKey) == 0)
        appendCopy(vanishedHead, vanishedTail, entry->hostName);
    }
  }
  known.clear();
  freestrlst(knownKeys);

  if (partitionDeleteCB) {
    for (const strent* host = vanishedHead; host; host = host->next)
      partitionDeleteCB(partitionDeleteCBArg, host->str);
  }
  freestrlst(vanishedHead);
}

void PartitionStatus::updateCECList(bool listsAvailable) {
  strent* cecNames = nullptr;
  if (!listsAvailable || !readListFile(kCECListFile, &cecNames)) {
    teskrminfo_trace("PartitionStatus: error - /tmp/ceclist not found");
    return;
  }
  teskrminfo_trace("PartitionStatus: returning ceclist");
  traceItems(cecNames);
  CECListCallback callback = cecListCB.load();
  if (callback && cecNames) callback(cecListCBArg.load(), cecNames);
  freestrlst(cecNames);
}

int PartitionStatus::setKeyOnCEC(const char* cecName, const char* key, int keyLength) {
  if (!cecName || !key) return 1;
  teskrminfo_trace("PartitionStatus: running %s %s <key> %d", kSetKeyCommand, cecName, keyLength);
  std::string program = kSetKeyCommand;
  std::string cec = cecName;
  std::string keyWord = key;
  std::string length = std::to_string(keyLength);
  char* argv[] = {program.data(), cec.data(), keyWord.data(), length.data(), nullptr};
  // A result left by an earlier run must not pass for this run's.
  const std::string resultPath = quelt_cu::rootPath(kSetKeyResultFile);
  ::unlink(resultPath.c_str());
  int result = runDiscardingOutput(argv);

  ListFile file(resultPath);
  if (file.state() != ListFileOpen::kOpened) {
    teskrminfo_trace("PartitionStatus: error - /tmp/setkeyresult not found");
    return 1;
  }
  // The result file is read in pieces of at most 4 characters, each ending
  // early at a newline; the number of the last piece is the result.
  char piece[5];
  while (fgets(piece, sizeof piece, file.stream())) {
    result = leadingNumber(piece);
    teskrminfo_trace("setkey return code is %d", result);
  }
  return result;
}

int PartitionStatus::runningOnWendra() {
  std::string program = programUnderRoot("rpm");
  std::string query = "-q";
  std::string package = "Vordawendra.cimprovider";
  char* argv[] = {program.data(), query.data(), package.data(), nullptr};
  if (runDiscardingOutput(argv) == 0) {
    teskrminfo_trace("PartitionStatus: running on the Wendra");
    return 1;
  }
  teskrminfo_trace("PartitionStatus: NOT running on the Wendra");
  return 0;
}
