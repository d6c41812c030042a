// Test host of liborlet_power: loads the library with dlopen, builds the
// request and node records as a hardware-control host does, runs a script of
// steps given as arguments and prints every callback and result, one line
// each, to standard output.
//
//   hc_test_host LIBRARY STEP...
//   init | cleanup | events_supported
//   action NAME CP [flags=N] [data=N] NODE...   NODE: host[:nodeid[:args]], nodeid "-" null
//   register NAME CP DATA           a register command whose event_cb prints events
//   bulk NAME CP COUNT IDLEN ARGLEN  COUNT generated nodes; prints a summary only
//   sleep MS
//   wait TEXT COUNT MS              until COUNT printed lines contain TEXT
//   on_event NAME CP NODE           each event's callback runs this command
//   on_event cleanup                each event's callback calls hc_cleanup
//   on_lost NAME CP NODE            connection-lost callbacks run this command
//   on_lost cleanup                 connection-lost callbacks call hc_cleanup
//   background STEP|STEP...         runs the steps on a thread of their own
//   join                            waits for the background threads
//   fork STEP|STEP...               runs the steps in a forked child, which
//                                   prints "child " before each line and
//                                   ends with _exit; waits up to 20 s for it
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hc_power.h"

namespace {

using InitFunction = int (*)();
using ActionFunction = int (*)(const char*, hc_point*);

InitFunction library_init;
InitFunction library_cleanup;
ActionFunction library_action;

std::mutex output_mutex;
std::condition_variable output_changed;
std::vector<std::string> printed;
// "child " in a forked child.
std::string line_prefix;

void print(const std::string& line) {
  std::lock_guard<std::mutex> guard(output_mutex);
  printed.push_back(line);
  fprintf(stdout, "%s%s\n", line_prefix.c_str(), line.c_str());
  fflush(stdout);
  output_changed.notify_all();
}

std::string one_line(const char* text) {
  if (!text) return "-";
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  for (char& c : line)
    if (c == '\n') c = ' ';
  return line;
}

std::string error_text(const cu_error_t* error) {
  if (!error) return "-";
  char* message = nullptr;
  if (cu_get_errmsg_1(error, &message) != 0) return "?";
  std::string text = one_line(message);
  cu_rel_errmsg_1(message);
  return text;
}

// The records of one command, owned here and released after it.
struct Command {
  std::string name;
  std::string control_point;
  std::vector<std::string> texts;  // stable storage for every char*
  std::vector<hc_node> nodes;
  hc_point point = {};
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t next = text.find(separator, at);
    parts.push_back(text.substr(at, next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return parts;
}

// Reply texts a callback has seen: the host owns them even when a later
// record of the same command replaces one, so it releases them all. Reply
// callbacks run on the command's own thread.
thread_local std::set<char*> seen_texts;

void resp_cb(hc_point*, hc_node* node) {
  if (node->action_info) seen_texts.insert(node->action_info);
  print("resp_cb " + one_line(node->hostname) + " info=" + one_line(node->action_info) +
        " error=" + error_text(node->error));
}

struct EventAction {
  std::vector<std::string> words;  // NAME CP NODE..., or "cleanup"
};
EventAction on_event;
EventAction on_lost;

int run_action(const std::vector<std::string>& words, size_t from, hc_event_cb event_cb,
               void* event_data, bool quiet = false);

void run_event_action(const EventAction& action) {
  if (action.words.empty()) return;
  if (action.words[0] == "cleanup") {
    print("event cleanup=" + std::to_string(library_cleanup()));
    return;
  }
  run_action(action.words, 0, nullptr, nullptr);
}

void event_cb(hc_point* event) {
  hc_node* node = event->cmd_node;
  print("event cp=" + one_line(event->hostname) +
        " data=" + std::to_string(reinterpret_cast<long>(event->event_cb_data)) +
        " host=" + (node ? one_line(node->hostname) : "none") +
        " nodeid=" + (node ? one_line(node->nodeid) : "none") +
        " info=" + (node ? one_line(node->action_info) : "none"));
  bool lost = node && !node->hostname;  // a daemon restart
  run_event_action(lost ? on_lost : on_event);
}

int run_action(const std::vector<std::string>& words, size_t from, hc_event_cb callback,
               void* event_data, bool quiet) {
  Command command;
  command.name = words[from];
  command.control_point = words[from + 1];
  size_t at = from + 2;
  unsigned char flags = 0;
  command.texts.reserve(words.size() * 3 + 1);
  command.nodes.reserve(words.size());
  for (; at < words.size(); ++at) {
    if (words[at].rfind("flags=", 0) == 0) {
      flags = static_cast<unsigned char>(atoi(words[at].c_str() + 6));
      continue;
    }
    if (words[at].rfind("data=", 0) == 0) {
      event_data = reinterpret_cast<void*>(atol(words[at].c_str() + 5));
      continue;
    }
    std::vector<std::string> parts = split(words[at], ':');
    hc_node node = {};
    command.texts.push_back(parts[0]);
    node.hostname = command.texts.back().data();
    if (parts.size() > 1 && parts[1] != "-") {
      command.texts.push_back(parts[1]);
      node.nodeid = command.texts.back().data();
    }
    if (parts.size() > 2) {
      std::string args = words[at].substr(parts[0].size() + parts[1].size() + 2);
      command.texts.push_back(args);
      node.cmd_args = command.texts.back().data();
    }
    command.nodes.push_back(node);
  }
  for (size_t i = 0; i + 1 < command.nodes.size(); ++i)
    command.nodes[i].next = &command.nodes[i + 1];
  command.point.hostname = command.control_point == "-" ? nullptr : command.control_point.data();
  command.point.flags = flags;
  command.point.event_cb = callback;
  command.point.event_cb_data = event_data;
  command.point.resp_cb = quiet ? nullptr : resp_cb;
  command.point.cmd_node = command.nodes.empty() ? nullptr : &command.nodes[0];
  int rc = library_action(command.name.c_str(), &command.point);
  print("result " + command.name + "=" + std::to_string(rc));
  // List order after the library's post-processing.
  int errors = 0, infos = 0;
  for (hc_node* node = command.point.cmd_node; node; node = node->next) {
    if (!quiet)
      print("node " + one_line(node->hostname) + " info=" + one_line(node->action_info) +
            " error=" + error_text(node->error));
    if (node->error) ++errors;
    if (node->action_info) ++infos;
    if (!seen_texts.count(node->action_info)) free(node->action_info);
    if (node->error) cu_rel_error_1(node->error);
  }
  for (char* text : seen_texts) free(text);
  seen_texts.clear();
  if (quiet)
    print("summary " + command.name + " errors=" + std::to_string(errors) +
          " infos=" + std::to_string(infos));
  return rc;
}

bool wait_for(const std::string& text, size_t count, int ms) {
  std::unique_lock<std::mutex> lock(output_mutex);
  auto counted = [&] {
    size_t seen = 0;
    for (const auto& line : printed)
      if (line.find(text) != std::string::npos) ++seen;
    return seen >= count;
  };
  return output_changed.wait_for(lock, std::chrono::milliseconds(ms), counted);
}

std::vector<std::thread> background_threads;
int* supported_flag;

bool run_step(const std::string& text);

void run_steps(const std::string& steps) {
  for (const std::string& step : split(steps, '|')) run_step(step);
}

// Runs steps in a child of this process; the child's lines go to the same
// standard output.
void run_forked(const std::string& steps) {
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    line_prefix = "child ";
    run_steps(steps);
    fflush(stdout);
    _exit(0);
  }
  if (child < 0) {
    print("fork failed");
    return;
  }
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      print("fork child timed out");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  print("fork child exit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

bool run_step(const std::string& text) {
  std::vector<std::string> words = split(text, ' ');
  const std::string& step = words[0];
  if (step == "init") {
    print("hc_init=" + std::to_string(library_init()));
  } else if (step == "cleanup") {
    print("hc_cleanup=" + std::to_string(library_cleanup()));
  } else if (step == "events_supported") {
    print("events_supported=" + std::to_string(*supported_flag));
  } else if (step == "action" && words.size() >= 3) {
    run_action(words, 1, nullptr, nullptr);
  } else if (step == "register" && words.size() >= 4) {
    std::vector<std::string> command = {words[1], words[2]};
    command.insert(command.end(), words.begin() + 4, words.end());
    run_action(command, 0, event_cb, reinterpret_cast<void*>(atol(words[3].c_str())));
  } else if (step == "bulk" && words.size() == 6) {
    std::vector<std::string> command = {words[1], words[2]};
    int count = atoi(words[3].c_str());
    size_t id_length = static_cast<size_t>(atoi(words[4].c_str()));
    size_t args_length = static_cast<size_t>(atoi(words[5].c_str()));
    for (int n = 0; n < count; ++n) {
      std::string id = std::to_string(n);
      id = std::string(id_length > id.size() ? id_length - id.size() : 0, 'i') + id;
      std::string args(args_length, 'a');
      command.push_back("h" + std::to_string(n) + ":" + id + (args.empty() ? "" : ":" + args));
    }
    run_action(command, 0, nullptr, nullptr, true);
  } else if (step == "sleep" && words.size() == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(words[1].c_str())));
  } else if (step == "wait" && words.size() == 4) {
    if (!wait_for(words[1], static_cast<size_t>(atoi(words[2].c_str())), atoi(words[3].c_str())))
      print("wait timed out: " + words[1]);
  } else if (step == "on_event") {
    on_event.words.assign(words.begin() + 1, words.end());
  } else if (step == "on_lost") {
    on_lost.words.assign(words.begin() + 1, words.end());
  } else if (step == "background" && words.size() >= 2) {
    std::string steps = text.substr(step.size() + 1);
    background_threads.emplace_back([steps] { run_steps(steps); });
  } else if (step == "join") {
    for (auto& thread : background_threads) thread.join();
    background_threads.clear();
  } else if (step == "fork" && words.size() >= 2) {
    run_forked(text.substr(step.size() + 1));
  } else {
    fprintf(stderr, "unknown step: %s\n", text.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: hc_test_host LIBRARY STEP...\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  library_init = reinterpret_cast<InitFunction>(dlsym(library, "hc_init"));
  library_cleanup = reinterpret_cast<InitFunction>(dlsym(library, "hc_cleanup"));
  library_action = reinterpret_cast<ActionFunction>(dlsym(library, "hc_action"));
  supported_flag = static_cast<int*>(dlsym(library, "events_supported"));
  if (!library_init || !library_cleanup || !library_action || !supported_flag) {
    fprintf(stderr, "missing entry\n");
    return 4;
  }
  for (int i = 2; i < argc; ++i)
    if (!run_step(argv[i])) return 5;
  run_step("join");
  // The library stays loaded: event threads may still be ending.
  return 0;
}
