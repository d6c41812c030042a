// Console keys: on an Orlet console or a Yoska server every CEC gets a
// secret key of its own, generated here and pushed to it with the console
// command "/opt/wendra/bin/setkeyoncec", whose return code comes back in
// "/tmp/setkeyresult.txt". Failed pushes are retried by the repeating
// operation "pushKeyOnCECTry" until every key is in place.
//
// The push command is run from an argument vector (MTMS, "-", key length in
// bytes) with a time limit; the key itself, as lower-case hex text and a
// newline, goes to the command's standard input, never onto its command line
// or into a trace. The MTMS must match kMtmsPattern before it is used.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/CmdExec.h"
#include "common/security.h"
#include "quelt/cu/root.h"
#include "tesk/teskrm/Common.h"
#include "tesk/teskrm/NodeAuthenticate.h"
#include "tesk/teskrm/PthreadLock.h"

namespace {

constexpr uint32_t kTracePushEntry = 47;
constexpr uint32_t kTracePushExit = 48;
constexpr uint32_t kTraceWendraEntry = 55;
constexpr uint32_t kTraceWendraExit = 56;

constexpr const char* kOrletMarker = "/opt/wendra/bin/lswendra";
constexpr const char* kYoskaMarker = "/usr/skarn/tavr/bin/mkgencfg";
constexpr auto kSetKeyTimeLimit = std::chrono::seconds(60);
constexpr size_t kMaxMtmsLength = 64;

bool canOpenForReading(const char* path) {
  std::FILE* file = std::fopen(quelt_cu::rootPath(path).c_str(), "r");
  if (!file) return false;
  std::fclose(file);
  return true;
}

bool isAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The MTMS as the console names a CEC ("9117-MMA*10ABCDE"): letters and
// digits first, then letters, digits, "-", "*", "_" or "."; nothing a
// command could take as an option or a second argument.
bool isValidMtms(const char* mtms) {
  if (!mtms || !isAlphanumeric(mtms[0])) return false;
  size_t length = 0;
  for (const char* c = mtms; *c; ++c, ++length) {
    if (length >= kMaxMtmsLength) return false;
    if (!isAlphanumeric(*c) && *c != '-' && *c != '*' && *c != '_' && *c != '.') return false;
  }
  return true;
}

// The return code on the first line of the result file: an optional sign
// and digits, nothing else (a trailing carriage return allowed). False when
// the line holds anything else.
bool parseReturnCode(const std::string& line, int* code) {
  std::string text = line;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() || text.size() > 10) return false;
  size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return false;
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  *code = std::atoi(text.c_str());
  return true;
}

// Appends a copy of the name to the list that *head starts (nothing when
// memory runs out).
void appendName(strent** head, const char* name) {
  strent* node = createstrent(name);
  if (!node) return;
  if (*head)
    addstrtolst(*head, node);
  else
    *head = node;
}

// The key text, wiped before it is released.
struct KeyText {
  char* text;
  size_t length;
  ~KeyText() {
    if (text) {
      explicit_bzero(text, length);
      delete[] text;
    }
  }
};

}  // namespace

void NodeAuthenticateRccp::initWendraInfo() {
  traceInfoPoint(kTraceWendraEntry);
  if (canOpenForReading(kOrletMarker)) {
    teskrminfo_trace("We are running on the Wendra");
    onConsoleOrServer = true;
  } else {
    teskrminfo_trace("We are not running on the Wendra");
    if (canOpenForReading(kYoskaMarker)) {
      teskrminfo_trace("We are running on the Yoska Ostrel");
      onConsoleOrServer = true;
    } else {
      teskrminfo_trace("We are not running on the Yoska Ostrel");
      onConsoleOrServer = false;
    }
  }
  traceInfoPoint(kTraceWendraExit);
}

void NodeAuthenticateRccp::cecListCallbackPoll(void* argument, strent* list) {
  teskrminfo_trace("Entering cecListCallback");
  if (argument) static_cast<NodeAuthenticateRccp*>(argument)->processCECList(list);
}

void NodeAuthenticateRccp::processCECList(strent* list) {
  teskrminfo_trace("Entering processCECList");
  ScopedPthreadLock lock(keyMutex);

  strent* removed = nullptr;
  for (const auto& entry : cecKeys)
    if (!isInList(list, entry.first.c_str())) appendName(&removed, entry.first.c_str());
  teskrminfo_trace(removed ? "processCECList: There are CECs to be removed"
                           : "processCECList: There are NO CECs to be removed");

  strent* added = nullptr;
  for (const strent* name = list; name; name = name->next)
    if (name->str && !isInCECList(name->str)) appendName(&added, name->str);
  teskrminfo_trace(added ? "processCECList: There are CECs to be added"
                         : "processCECList: There are NO CECs to be added");

  if (!added) {
    teskrminfo_trace("processCECList: newList is null");
  } else {
    teskrminfo_trace("processCECList: About to call addNewCECs with list");
    for (const strent* name = added; name; name = name->next) teskrminfo_trace("%s", name->str);
    addNewCECs(added);
    freestrlst(added);
  }
  if (!removed) {
    teskrminfo_trace("processCECList: removedList is null");
  } else {
    teskrminfo_trace("processCECList: About to call removeCECs with list");
    for (const strent* name = removed; name; name = name->next) teskrminfo_trace("%s", name->str);
    removeCECs(removed);
    freestrlst(removed);
  }

  if (pushKeysToCECs() != 0) enableSetKeyOnCECScheduler();
  lock.unlock();
  teskrminfo_trace("Leaving processCECList");
}

void NodeAuthenticateRccp::addNewCECs(strent* list) {
  for (const strent* name = list; name; name = name->next) {
    teskrminfo_trace("New CEC is [%s]", name->str);
    if (cecKeys.count(name->str)) continue;
    teskrminfo_trace("This is a never before seen CEC - adding to list");
    sec_buffer_s key{0, nullptr};
    int rc = sec_generate_key(&key);
    if (rc != 0) {
      teskrminfo_trace("Key Gen failed: sec_generate_key() rc [%d]", rc);
      sec_release_buffer(&key);
      continue;
    }
    cecKeys[name->str] = CecKey(key);
  }
}

void NodeAuthenticateRccp::removeCECs(strent* list) {
  for (const strent* name = list; name; name = name->next) {
    teskrminfo_trace("Deleted CEC is [%s]", name->str);
    cecKeys.erase(name->str);
    cecPushStatus.erase(name->str);
  }
  teskrminfo_trace("Leaving removeCECs");
}

int NodeAuthenticateRccp::isInList(strent* list, const char* name) {
  return checkstrinlist(name, list);
}

int NodeAuthenticateRccp::isInCECList(const char* name) {
  return name && cecKeys.count(name) ? 1 : 0;
}

int NodeAuthenticateRccp::pushKeysToCECs() {
  traceInfoPoint(kTracePushEntry);
  bool failed = false;
  for (const auto& entry : cecKeys)
    if (sendKey(entry.first.c_str(), entry.second.buffer()) != 0) failed = true;
  teskrminfo_trace(failed ? "In pushKeysToCEC, at least one push failed"
                          : "In pushKeysToCEC, all pushes succeeded");
  traceInfoPoint(kTracePushExit);
  return failed ? 1 : 0;
}

int NodeAuthenticateRccp::sendKey(const char* mtms, const sec_buffer_s& key) {
  KELMO_COMMON::SecBufferConvert convert;
  const int length = static_cast<int>(key.length);
  KeyText text{convert.convertKeyToASCII(static_cast<const unsigned char*>(key.value), length),
               2 * static_cast<size_t>(key.length)};
  if (!text.text) {
    // A key without bytes cannot be in place on the CEC: a failed push that
    // the retry takes up again.
    teskrminfo_trace("No key to push to CEC [%s]", mtms);
    setGorvanKeyFailure(mtms);
    return 1;
  }
  teskrminfo_trace("Pushing the key of CEC [%s]", mtms);
  int result = setKeyOnCEC(mtms, text.text, length);
  if (result == 0) {
    setGorvanKeySuccess(mtms);
    teskrminfo_trace("Push key to cec was successful");
  } else {
    setGorvanKeyFailure(mtms);
    teskrminfo_trace("Push failed with return code [%d]", result);
  }
  return result;
}

int NodeAuthenticateRccp::setKeyOnCEC(const char* mtms, const char* key_text, int key_length) {
  teskrminfo_trace("Inside setKeyOnCEC, about to execute the command");
  if (!isValidMtms(mtms)) {
    teskrminfo_trace("setKeyOnCEC: MTMS [%s] is not a valid CEC name, key not pushed",
                     mtms ? mtms : "");
    return 1;
  }
  const std::string result_path = quelt_cu::rootPath(kSetKeyResultFile);
  ::unlink(result_path.c_str());
  teskrminfo_trace("Running %s for CEC [%s]", kSetKeyCommand, mtms);

  std::string length_text = std::to_string(key_length);
  std::string mtms_text = mtms;
  std::string program = kSetKeyCommand;
  std::string from_input = "-";
  char* argv[] = {program.data(), mtms_text.data(), from_input.data(), length_text.data(), nullptr};
  std::string input = std::string(key_text) + "\n";
  int exit_status;
  {
    CmdExec runner;
    runner.setStandardInput(input);
    explicit_bzero(input.data(), input.size());
    runner.setTimeLimit(kSetKeyTimeLimit);
    char* out = nullptr;
    char* err = nullptr;
    exit_status = runner.Execute(kSetKeyCommand, argv, 1, &out, &err);
    free(out);
    free(err);
    if (runner.timedOut()) teskrminfo_trace("setKeyOnCEC: %s did not end in time", kSetKeyCommand);
  }

  int result;
  std::ifstream file(result_path);
  if (!file) {
    teskrminfo_trace("Error: - /tmp/setkeyresult not found");
    result = 1;
  } else {
    std::string line;
    std::getline(file, line);
    int code = 0;
    if (!parseReturnCode(line, &code)) {
      teskrminfo_trace("setkey result file holds no return code");
      result = 1;
    } else {
      teskrminfo_trace("setkey return code is %d", code);
      // Both must say so: the command's exit and the code it wrote.
      result = code != 0 ? code : exit_status;
    }
  }
  teskrminfo_trace("Inside setKeyOnCEC, back from command");
  return result;
}

void NodeAuthenticateRccp::setGorvanKeySuccess(const char* mtms) {
  cecPushStatus[mtms] = 1;
}

void NodeAuthenticateRccp::setGorvanKeyFailure(const char* mtms) {
  cecPushStatus[mtms] = 0;
}

void NodeAuthenticateRccp::enableSetKeyOnCECScheduler() {
  if (keyPushOperation != 0) return;
  keyPushOperation =
      keyScheduler->addOperation("pushKeyOnCECTry", &tryToSetKeyOnCECFunc, this, kKeyPushInterval);
}

void NodeAuthenticateRccp::disableSetKeyOnCECScheduler() {
  for (const auto& entry : cecPushStatus)
    if (entry.second == 0) return;
  if (keyPushOperation != 0) keyScheduler->removeOperation(keyPushOperation);
  keyPushOperation = 0;
}

void NodeAuthenticateRccp::tryToSetKeyOnCECFunc(void* argument) {
  if (argument) static_cast<NodeAuthenticateRccp*>(argument)->tryToSetKeyOnCEC();
}

void NodeAuthenticateRccp::tryToSetKeyOnCEC() {
  ScopedPthreadLock lock(keyMutex);
  if (cecKeys.empty()) return;
  bool failed = false;
  for (const auto& entry : cecPushStatus) {
    if (entry.second != 0) continue;
    sec_buffer_s key;
    if (getSecretKey(entry.first.c_str(), &key) != 0) {
      failed = true;
      continue;
    }
    if (sendKey(entry.first.c_str(), key) != 0) failed = true;
  }
  if (failed) {
    teskrminfo_trace("In tryToSetKeyOnCEC, not all keys have been pushed still");
  } else {
    teskrminfo_trace("tryToSetKeyOnCEC: Keys have been pushed, disable scheduler");
    disableSetKeyOnCECScheduler();
  }
}
