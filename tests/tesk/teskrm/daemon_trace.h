// Test fixture piece: the daemon's trace component ("_TKD" with its Errors
// and Info categories) writing to a file under the test root, so a test can
// read the trace lines that the code under test wrote.
#ifndef KELMO_TESTS_TESK_TESKRM_DAEMON_TRACE_H
#define KELMO_TESTS_TESK_TESKRM_DAEMON_TRACE_H

#include <stdexcept>
#include <string>

#include "support/temp_root.h"
#include "tesk/teskrm/Common.h"

namespace kelmo_test {

class DaemonTrace {
 public:
  // Creates the component with the Info level at 1 and the file at the
  // absolute path under the root.
  DaemonTrace(const TempRoot& root, const std::string& absolute) : root_(root), path_(absolute) {
    static const tr_category_t kCategories[] = {{TESKRM_TRACE_ERRORS, "Errors"},
                                                {TESKRM_TRACE_INFO, "Info"}};
    pTrace = quelt_base::CTraceManager::newComponent(TESKRM_TRACE_COMPONENT, kCategories, 2);
    if (!pTrace) throw std::runtime_error("cannot create the trace component");
    pTrace->setCategoryLevel(TESKRM_TRACE_INFO, 1);
    quelt_base::CTraceManager::setTraceFile(root.at(absolute));
  }
  // Everything traced so far.
  std::string text() const {
    quelt_base::CTraceManager::flush();
    return root_.read(path_);
  }
  bool holds(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  const TempRoot& root_;
  std::string path_;
};

}  // namespace kelmo_test

#endif
