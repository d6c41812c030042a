// Keeps the messages the link sends, for tests that stand where qznoxeld
// stands, and reads error objects out of them.
#ifndef KELMO_TESTS_QUELT_RMF_LINK_SENT_MESSAGES_H
#define KELMO_TESTS_QUELT_RMF_LINK_SENT_MESSAGES_H

#include <mutex>
#include <string>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/link/message.h"
#include "support/child_process.h"

namespace rmf_link_test {

class SentMessages {
 public:
  std::function<bool(const quelt_link::Value&)> sender() {
    return [this](const quelt_link::Value& message) {
      std::lock_guard<std::mutex> guard(mutex_);
      messages_.push_back(message);
      return true;
    };
  }
  std::vector<quelt_link::Value> ofType(const std::string& type) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<quelt_link::Value> found;
    for (const quelt_link::Value& message : messages_)
      if (message.at("t").asString() == type) found.push_back(message);
    return found;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_.size();
  }
  // Waits until count messages of the type were sent.
  bool waitFor(const std::string& type, size_t count) {
    return kelmo_test::waitFor([&] { return ofType(type).size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::vector<quelt_link::Value> messages_;
};

// The id of an error object on the link; 0 for nil.
inline int32_t errorId(const quelt_link::Value& error) {
  if (error.isNil()) return 0;
  quelt_cu::ErrorPtr err(quelt_link::errorFromValue(error));
  return err ? cu_error_id(err.get()) : -1;
}

inline std::string errorText(const quelt_link::Value& error) {
  if (error.isNil()) return "";
  quelt_cu::ErrorPtr err(quelt_link::errorFromValue(error));
  return err ? quelt_cu::errorMessage(err.get()) : "";
}

inline std::string stringOf(const quelt_link::Value& typed) {
  quelt_cu::OwnedValue value = quelt_link::toOwned(typed);
  return value.type() == QZ_CHAR_PTR && value.value().ptr_char ? value.value().ptr_char : "";
}

}  // namespace rmf_link_test

#endif
