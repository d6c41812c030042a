#include "tesk/teskrm/FpingClass.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/CmdExec.h"
#include "common/HostNameUtils.h"
#include "quelt/cu/atomic_file.h"
#include "quelt/cu/root.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/LinkedEntries.h"

namespace {

// Guards the host file and the run of the program that reads it; taken
// before hostListMutex wherever both are held.
std::mutex hostFileMutex;
// Guards every host list.
std::mutex hostListMutex;

// Capture output; the second bit is accepted by the runner and ignored.
constexpr unsigned kPingRunFlags = 3;

constexpr const char* kAddressNotFound = "address not found";

bool sameName(const char* a, const char* b) {
  return a && b && strcmp(a, b) == 0;
}

// The hosts that a report lists as unreachable: each line itself, and the
// name before ": " (how the program reports a name the resolver cannot find,
// or a ping it could not send; a watched name holds no blank). False when
// memory runs out.
bool collectUnreachable(const strent* lines, TextSet* unreachable) {
  if (!collectTexts(lines, unreachable)) return false;
  try {
    for (; lines; lines = lines->next) {
      if (!lines->str) continue;
      const std::string_view line = lines->str;
      const size_t blank = line.find(' ');
      if (blank != std::string_view::npos && blank > 1 && line[blank - 1] == ':')
        unreachable->insert(line.substr(0, blank - 1));
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Whether the ping program reads the name back from its own line of the host
// file as exactly this target: it skips empty lines and lines that begin with
// '#', trims blanks and stops at the first blank, so a name with a blank, a
// control character (a newline would add a target of its own) or a leading
// '#' would be pinged as something else, or not at all, and then look
// reachable.
bool pingableName(const char* name) {
  if (!name || !*name || *name == '#') return false;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
    if (*c <= ' ' || *c == 0x7f) return false;
  }
  return true;
}

}  // namespace

FpingClass::FpingClass()
    : hostFileName_(kHostFileName),
      first_(nullptr),
      last_(nullptr),
      pingTimeOut_(kDefaultPingTimeOut),
      runner_(std::make_unique<CmdExec>()),
      hostFileGeneration_(0) {}

FpingClass::~FpingClass() {
  {
    std::lock_guard<std::mutex> file_lock(hostFileMutex);
    ::unlink(quelt_cu::rootPath(hostFileName_).c_str());
  }
  std::lock_guard<std::mutex> list_lock(hostListMutex);
  releaseAll(first_, last_, freeHostEnt);
  firstByName_.clear();
}

void FpingClass::freeHostEnt(HostEntry* entry) {
  if (!entry) return;
  free(entry->name);
  free(entry);
}

HostEntry* FpingClass::createNewHostEnt(const HostEntry* entry) {
  if (!entry || !entry->name) return nullptr;
  HostEntry* copy = static_cast<HostEntry*>(malloc(sizeof(HostEntry)));
  if (!copy) return nullptr;
  copy->name = strdup(entry->name);
  if (!copy->name) {
    free(copy);
    return nullptr;
  }
  copy->status = entry->status;
  copy->next = nullptr;
  copy->fileGeneration = 0;
  return copy;
}

bool FpingClass::appendEntry(const char* hostName, int status) {
  HostEntry model{const_cast<char*>(hostName), status, nullptr, 0};
  HostEntry* entry = createNewHostEnt(&model);
  if (!entry) return false;
  if (!firstByName_.noteAppended(entry->name, entry)) {
    freeHostEnt(entry);
    return false;
  }
  linkAtEnd(first_, last_, entry);
  return true;
}

int FpingClass::addHostEntry(const char* hostName, int status) {
  std::lock_guard<std::mutex> lock(hostListMutex);
  return appendEntry(hostName, status) ? 0 : -1;
}

void FpingClass::addHosts(const strent* hosts) {
  {
    std::lock_guard<std::mutex> lock(hostListMutex);
    for (; hosts; hosts = hosts->next) appendEntry(hosts->str, kStatusUnknown);
  }
  writeListToFile();
}

void FpingClass::addHosts(const char* hostNames, char separator) {
  strent* names = parsestr(hostNames, separator);
  addHosts(names);
  freestrlst(names);
}

void FpingClass::addHost(const char* hostName) {
  {
    std::lock_guard<std::mutex> lock(hostListMutex);
    appendEntry(hostName, kStatusUnknown);
  }
  writeListToFile();
}

void FpingClass::removeHost(const char* hostName) {
  if (!hostName) return;
  int removed;
  {
    std::lock_guard<std::mutex> lock(hostListMutex);
    removed = unlinkMatching(
        first_, last_,
        [hostName](const HostEntry* entry) { return sameName(entry->name, hostName); },
        freeHostEnt);
    firstByName_.forget(hostName);
  }
  if (removed > 0) writeListToFile();
}

int FpingClass::isHostInList(const char* hostName) {
  std::lock_guard<std::mutex> lock(hostListMutex);
  return firstByName_.find(hostName) ? 1 : 0;
}

int FpingClass::getHostStatus(const char* hostName) {
  std::lock_guard<std::mutex> lock(hostListMutex);
  const HostEntry* entry = firstByName_.find(hostName);
  return entry ? entry->status : kStatusUnknown;
}

void FpingClass::writeListToFile() {
  std::lock_guard<std::mutex> file_lock(hostFileMutex);
  writeAddressFile();
}

bool FpingClass::writeAddressFile() {
  const unsigned long generation = hostFileGeneration_ + 1;
  std::vector<std::string> names;
  {
    // The list is held while it is copied, not while the names resolve and
    // the file is written; the file mutex keeps the program from reading
    // the file meanwhile.
    std::lock_guard<std::mutex> list_lock(hostListMutex);
    try {
      for (const HostEntry* entry = first_; entry; entry = entry->next)
        if (pingableName(entry->name)) names.emplace_back(entry->name);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Hosts first written now belong to this file from its generation on;
    // should the write fail, the next one that succeeds holds them too. A
    // name left out is never measured and keeps its status.
    for (HostEntry* entry = first_; entry; entry = entry->next) {
      if (entry->fileGeneration == 0 && pingableName(entry->name))
        entry->fileGeneration = generation;
    }
  }
  std::unordered_map<std::string, std::string> addresses;
  std::string content;
  try {
    std::unordered_set<std::string> written;
    for (const std::string& name : names) {
      if (addresses.count(name)) continue;
      char* resolved = nullptr;
      KELMO_COMMON::hostname2ip(name.c_str(), &resolved);
      std::unique_ptr<char, decltype(&free)> owner(resolved, free);
      std::string address = resolved ? resolved : "";
      if (!address.empty() && written.insert(address).second) content += address + "\n";
      addresses.emplace(name, std::move(address));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A private temporary file renamed into place: a link or file that someone
  // else put at the path is replaced, never followed or written through.
  std::string failure =
      quelt_cu::writeFileAtomically(quelt_cu::rootPath(hostFileName_), content, 0600);
  if (!failure.empty()) return false;
  hostFileGeneration_ = generation;
  fileAddresses_ = std::move(addresses);
  return true;
}

void FpingClass::checkAndUpdateAddrErr(strent* lines) {
  for (strent* line = lines; line; line = line->next) {
    if (!line->str || !strstr(line->str, kAddressNotFound)) continue;
    const char* blank = strchr(line->str, ' ');
    size_t length = blank ? static_cast<size_t>(blank - line->str) : strlen(line->str);
    char* cut = strndup(line->str, length);
    if (!cut) return;
    free(line->str);
    line->str = cut;
  }
}

int FpingClass::setPingTimeOut(int timeOut) {
  std::lock_guard<std::mutex> lock(hostFileMutex);
  pingTimeOut_ = timeOut;
  return 0;
}

int FpingClass::runPingProgram(std::string* output) {
  if (::access(quelt_cu::rootPath(kPingProgram).c_str(), X_OK) != 0) return CmdExec::kNotRunStatus;
  // The command line "/usr/sbin/fping  -f%s -t%d -u" as an argument vector,
  // so that no blank in the file's path can split a word.
  std::string programWord = kPingProgram;
  std::string fileOption = "-f" + quelt_cu::rootPath(hostFileName_);
  std::string timeOption = "-t" + std::to_string(pingTimeOut_);
  std::string unreachableOption = "-u";
  char* argv[] = {programWord.data(), fileOption.data(), timeOption.data(),
                  unreachableOption.data(), nullptr};
  char* out = nullptr;
  char* err = nullptr;
  int runStatus = runner_->Execute(kPingProgram, argv, kPingRunFlags, &out, &err);
  std::unique_ptr<char, decltype(&free)> outOwner(out, free);
  std::unique_ptr<char, decltype(&free)> errOwner(err, free);
  // Standard output immediately followed by standard error.
  if (out) *output += out;
  if (err) *output += err;
  return runStatus;
}

int FpingClass::checkUser() {
  return geteuid() == 0 ? 0 : -1;
}

strent* FpingClass::updateStatusAndRetChanges() {
  {
    std::lock_guard<std::mutex> lock(hostListMutex);
    if (!first_) return nullptr;
  }

  int runStatus = CmdExec::kNotRunStatus;
  unsigned long pingedGeneration = 0;
  std::string output;
  std::unordered_map<std::string, std::string> pingedAddresses;
  {
    std::lock_guard<std::mutex> file_lock(hostFileMutex);
    // The names are resolved again for every cycle, so that the file holds
    // the addresses the hosts have now.
    writeAddressFile();
    pingedGeneration = hostFileGeneration_;
    try {
      pingedAddresses = fileAddresses_;
      bool anyAddress = false;
      for (const auto& [name, address] : pingedAddresses)
        anyAddress = anyAddress || !address.empty();
      // Nothing to ping when no host resolved: every one is unreachable.
      runStatus = anyAddress ? runPingProgram(&output) : 0;
    } catch (const std::bad_alloc&) {
      runStatus = CmdExec::kNotRunStatus;
    }
  }

  strent* changedHead = nullptr;
  strent* changedTail = nullptr;
  strent* lines = nullptr;
  TextSet unreachable;
  bool usable = static_cast<unsigned>(runStatus) <= 2;
  if (usable && !output.empty()) {
    lines = parsestr(output.c_str(), '\n');
    checkAndUpdateAddrErr(lines);
    // Without its lines the report cannot tell who did not answer.
    if (!lines || !collectUnreachable(lines, &unreachable)) usable = false;
  }

  unsigned measured = 0;
  unsigned changedCount = 0;
  {
    std::lock_guard<std::mutex> lock(hostListMutex);
    for (HostEntry* entry = first_; entry; entry = entry->next) {
      int status = entry->status;
      if (!usable) {
        status = kStatusUnknown;
      } else if (entry->fileGeneration == 0 || entry->fileGeneration > pingedGeneration) {
        // Not in the file that was pinged: keep what it had.
        continue;
      } else {
        auto pinged = pingedAddresses.find(entry->name);
        if (pinged == pingedAddresses.end()) continue;  // written after the run began
        const std::string& address = pinged->second;
        status = address.empty() || unreachable.count(address) != 0 ? kStatusUnreachable
                                                                    : kStatusReachable;
      }
      ++measured;
      // A change that cannot be reported is kept for the next cycle.
      if (status != entry->status && appendCopy(changedHead, changedTail, entry->name)) {
        entry->status = status;
        ++changedCount;
      }
    }
  }
  freestrlst(lines);
  teskrminfo_trace("FpingClass::updateStatusAndRetChanges: pinged %u hosts, %u changed", measured,
                   changedCount);
  return changedHead;
}
