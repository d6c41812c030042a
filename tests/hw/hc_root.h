// Test fixture piece for liborlet_power: a state root laid out as the
// library expects it (the method's files, "/etc/services" with the daemon's
// port, "/etc/hosts" giving this host a 127.0.0.N address, the stand-in
// daemon as the runtime's "java"), the stand-in's fixture and event control
// file, and runs of the dlopen test host against it.
#ifndef KELMO_TESTS_HW_HC_ROOT_H
#define KELMO_TESTS_HW_HC_ROOT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_root.h"

namespace kelmo_test {

// A TCP port that is free on the address right now.
inline int free_port(const std::string& address) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound = {};
  bound.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  ::bind(sock, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t size = sizeof bound;
  getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &size);
  ::close(sock);
  return ntohs(bound.sin_port);
}

inline std::string this_host_name() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

class HcRoot {
 public:
  // address: this host's address under the root (the daemon binds it).
  explicit HcRoot(const std::string& address = "127.0.0.7",
                  const std::string& java_dir = "/opt/VordaJava2-142/jre/bin")
      : address_(address), port_(free_port(address)) {
    root_.write("/opt/kelmo/codebase/com/vorda/kelmo/hcdaemon/HW.class", "");
    root_.write("/opt/kelmo/codebase/com/vorda/kelmo/hcorlet/ORLET.class", "");
    root_.write("/usr/trevo/codebase/pluginjars/sniacimom.jar", "");
    root_.write("/etc/services",
                "# services\nvorda_hcdh\nvorda_hcdh " + std::to_string(port_) + "/tcp\n");
    root_.write("/etc/hosts", address + " " + this_host_name() + "\n");
    if (!java_dir.empty()) installJava(java_dir);
    // The subscription is answered with a text, as a command's reply may
    // replace it.
    fixture(R"({"answers": {"69": {"*": {"text": "subscribed"}}}})");
  }

  void installJava(const std::string& directory) {
    std::filesystem::create_directories(root_.at(directory));
    std::filesystem::create_symlink(HC_STANDIN_DAEMON_PATH, root_.at(directory + "/java"));
  }

  const TempRoot& root() const { return root_; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }

  void fixture(const std::string& json) const { root_.write("/var/hcdaemon/fixture.json", json); }
  void event(const std::string& json_line) const {
    std::filesystem::create_directories(root_.at("/var/hcdaemon"));
    std::ofstream(root_.at("/var/hcdaemon/events"), std::ios::app) << json_line << "\n";
  }
  std::string requests() const { return root_.read("/var/hcdaemon/requests.log"); }

  // Every trace file's content, in name order.
  std::string traces() const {
    std::string all;
    std::error_code ignored;
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(root_.at("/var/log/kelmo"), ignored))
      names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::ifstream in(name);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  // Runs the test host with the steps; the environment adds the root, a
  // fast clock and the given variables.
  ProgramOutcome host(const std::vector<std::string>& steps,
                      std::map<std::string, std::string> env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return runProgram(HC_TEST_HOST_PATH, hostArguments(steps), hostEnvironment(env),
                      root_.path() + "/host", limit);
  }
  // The same, left running; its output is in hostOutput().
  std::unique_ptr<ChildProcess> startHost(const std::vector<std::string>& steps,
                                          std::map<std::string, std::string> env = {}) const {
    return std::make_unique<ChildProcess>(HC_TEST_HOST_PATH, hostArguments(steps),
                                          hostEnvironment(env), root_.path() + "/async-host");
  }
  std::string hostOutput() const { return root_.read("/async-host.stdout"); }

 private:
  std::vector<std::string> hostArguments(const std::vector<std::string>& steps) const {
    std::vector<std::string> args = {HC_LIBRARY_PATH};
    args.insert(args.end(), steps.begin(), steps.end());
    return args;
  }
  std::map<std::string, std::string> hostEnvironment(std::map<std::string, std::string> env) const {
    env["QUELT_ROOT"] = root_.path();
    if (!env.count("QUELT_TIME_SCALE")) env["QUELT_TIME_SCALE"] = "0.01";
    return env;
  }

  TempRoot root_;
  std::string address_;
  int port_;
};

// Lines of a text that contain a piece.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& piece) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.find(piece) != std::string::npos) found.push_back(line);
    at = end + 1;
  }
  return found;
}

}  // namespace kelmo_test

#endif
