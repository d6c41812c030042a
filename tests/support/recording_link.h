// A Noxel link for in-process tests: keeps the status messages and change
// reports that the connection object sends, and lets the test deliver
// connection changes and status messages as the Noxel daemon would.
#ifndef KELMO_TESTS_SUPPORT_RECORDING_LINK_H
#define KELMO_TESTS_SUPPORT_RECORDING_LINK_H

#include <mutex>
#include <vector>

#include "quelt/rmf/RMNoxelLink.h"
#include "quelt/rmf/RMRmcp.h"

namespace kelmo_test {

struct SentStatusMessage {
  int type;
  int flags;
  std::vector<unsigned char> data;
  bool had_data_pointer;
};

// The state outlives the link object, which the connection object owns.
struct LinkRecord {
  std::mutex mutex;
  std::vector<SentStatusMessage> sent;
  std::vector<quelt_rmf2v::RMChangeReport::Kind> changes;
  quelt_rmf2v::RMRmcp* attached = nullptr;
  bool detached = false;

  std::vector<SentStatusMessage> sentMessages() {
    std::lock_guard<std::mutex> guard(mutex);
    return sent;
  }
};

class RecordingLink : public quelt_rmf2v::RMNoxelLink {
 public:
  explicit RecordingLink(LinkRecord& record) : record_(record) {}
  void attach(quelt_rmf2v::RMRmcp* rmcp) override {
    std::lock_guard<std::mutex> guard(record_.mutex);
    record_.attached = rmcp;
  }
  void detach() override {
    std::lock_guard<std::mutex> guard(record_.mutex);
    record_.detached = true;
  }
  int sendStatusMessage(int type, int flags, const void* data, uint32_t length) override {
    std::lock_guard<std::mutex> guard(record_.mutex);
    const auto* bytes = static_cast<const unsigned char*>(data);
    record_.sent.push_back(
        {type, flags,
         bytes ? std::vector<unsigned char>(bytes, bytes + length) : std::vector<unsigned char>(),
         data != nullptr});
    return 0;
  }
  void reportChange(const quelt_rmf2v::RMChangeReport& report) override {
    std::lock_guard<std::mutex> guard(record_.mutex);
    record_.changes.push_back(report.kind);
  }

 private:
  LinkRecord& record_;
};

}  // namespace kelmo_test

#endif
