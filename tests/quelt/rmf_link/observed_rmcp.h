// A connection object for tests that keeps what the framework delivers to
// it: connection changes and status messages from qznoxeld.
#ifndef KELMO_TESTS_QUELT_RMF_LINK_OBSERVED_RMCP_H
#define KELMO_TESTS_QUELT_RMF_LINK_OBSERVED_RMCP_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quelt/rmf/RMRmcp.h"

namespace rmf_link_test {

// Records what the framework delivers through two callbacks and hands it to test code as copies.
// One mutex guards both lists, so a test may poll while callbacks arrive, and entries are only
// ever appended.
class ObservedRmcp : public quelt_rmf2v::RMRmcp {
 public:
  explicit ObservedRmcp(const char* name = "Test.RM") : RMRmcp(name, 1, nullptr, 0, 1) {}
  // Cleaning up here, not in the base destructor, means the overrides and the lists still exist if
  // a callback comes during it.
  ~ObservedRmcp() override { cleanup(); }
  void connectionChanged(int change) override {
    std::lock_guard<std::mutex> guard(mutex_);
    changes_.push_back(change);
  }
  void NoxelMessageReceived(int type, int, const void* data, uint32_t length) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Copying by length keeps zero bytes inside the data; null data is stored as an empty string.
    received_.push_back({type, data ? std::string(static_cast<const char*>(data), length) : ""});
  }
  std::vector<int> changes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return changes_;
  }
  std::vector<std::pair<int, std::string>> received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> changes_;
  std::vector<std::pair<int, std::string>> received_;
};

}  // namespace rmf_link_test

#endif
