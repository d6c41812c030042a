// Fixture for the daemon's classes end to end: a real qznoxeld, a resource
// manager process hosting the daemon's classes on the real framework, and
// qzrsrc as the client, all under a temporary root.
#ifndef KELMO_TESTS_TESK_TESKRM_TESKRM_E2E_FIXTURE_H
#define KELMO_TESTS_TESK_TESKRM_TESKRM_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quelt/noxel/noxel_fixture.h"

namespace kelmo_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Must equal the name the resource manager process registers under, since stopManager addresses it
// by this name.
constexpr const char* kRmName = "Test.TeskClasses";
constexpr const char* kRmTrace = "/var/qz/log/trace/Test.TeskClasses.trace";

struct Outcome {
  // Stays -1 when the command does not finish in time.
  int exit = -1;
  std::string out;
  std::string err;
};

class TeskClassesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { startManager(); }

  Outcome qzrsrc(const std::vector<std::string>& args) {
    // The running number gives each child process its own output path.
    kelmo_test::ChildProcess child(QZRSRC_PATH, args, {{"QUELT_ROOT", root_.path()}},
                                   root_.path() + "/qzrsrc." + std::to_string(++runs_));
    auto status = child.wait(15s);
    return {status.value_or(-1), child.standardOutput(), child.standardError()};
  }
  json qzrsrcJson(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    Outcome result = qzrsrc(args);
    std::string command;
    for (const std::string& arg : args) command += " " + arg;
    EXPECT_EQ(result.exit, 0) << "qzrsrc" << command << ": " << result.err;
    // Output of a failed command is not parsed, as json::parse would throw on it; the caller gets
    // a null value and the failure is already recorded.
    return result.exit == 0 ? json::parse(result.out) : json();
  }

  // Starts the resource manager and waits until qznoxeld routes both classes.
  void startManager() {
    manager_ = std::make_unique<kelmo_test::ChildProcess>(
        TESKRM_CLASSES_RM_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.path()},
                                           {"QUELT_TIME_SCALE", "0.01"}},
        root_.path() + "/rm." + std::to_string(++runs_));
    // A failing list-classes counts as not ready yet and is tried again until the time is up.
    const bool routed = kelmo_test::waitFor(
        [&] {
          Outcome listed = qzrsrc({"--json", "list-classes"});
          return listed.exit == 0 && listed.out.find("Vorda.TeskCtrl") != std::string::npos &&
                 listed.out.find("Vorda.MNNetworkInterface") != std::string::npos;
        },
        20s);
    ASSERT_TRUE(routed) << manager_->standardError();
  }
  void stopManager() {
    Outcome stopped = qzrsrc({"control", "stop", kRmName});
    EXPECT_EQ(stopped.exit, 0) << stopped.err;
    // Waits for the process to end, so a following start does not overlap with it. A timeout gives
    // no value, which also differs from 0.
    EXPECT_EQ(manager_->wait(15s), 0);
    manager_.reset();
  }

  json settings() {
    json shown = qzrsrcJson({"show", "Vorda.TeskCtrl"});
    // The settings class has exactly one resource, whose stored attributes are returned.
    EXPECT_EQ(shown.size(), 1u);
    return shown.empty() ? json() : shown[0]["persistent"];
  }

  // Declared first because the daemon is built from it. Members are destroyed in reverse, so the
  // manager goes first and the root last.
  kelmo_test::TempRoot root_;
  kelmo_test::NoxelProcess noxel_{root_};
  std::unique_ptr<kelmo_test::ChildProcess> manager_;
  int runs_ = 0;
};

}  // namespace kelmo_test

#endif
