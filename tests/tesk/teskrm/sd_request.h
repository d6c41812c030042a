// Test helper: the elements of a class action's input, owned by the test
// and laid out as a structured data on demand (the structure points into
// the owned values, so it is rebuilt by each sd()).
#ifndef KELMO_TESTS_TESK_TESKRM_SD_REQUEST_H
#define KELMO_TESTS_TESK_TESKRM_SD_REQUEST_H

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quelt/cu/owned_value.h"

namespace kelmo_test {

class SdRequest {
 public:
  SdRequest() = default;
  SdRequest(const SdRequest& other) : values_(other.values_) {}
  SdRequest& operator=(const SdRequest& other) {
    values_ = other.values_;
    sd_.reset();
    return *this;
  }
  SdRequest(SdRequest&&) = default;
  SdRequest& operator=(SdRequest&&) = default;

  SdRequest& str(const std::string& s) { return add(quelt_cu::OwnedValue::ofString(s)); }
  SdRequest& bin(const std::string& bytes) {
    return add(quelt_cu::OwnedValue::ofBinary(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  SdRequest& names(const std::vector<std::string>& items) {
    return add(quelt_cu::OwnedValue::ofStringArray(items));
  }
  SdRequest& u32(uint32_t v) { return add(quelt_cu::OwnedValue::ofUint32(v)); }
  SdRequest& i32(int32_t v) { return add(quelt_cu::OwnedValue::ofInt32(v)); }
  SdRequest& u64(uint64_t v) { return add(quelt_cu::OwnedValue::ofUint64(v)); }
  SdRequest& add(quelt_cu::OwnedValue value) {
    values_.push_back(std::move(value));
    return *this;
  }
  std::vector<quelt_cu::OwnedValue>& values() { return values_; }
  quelt_cu::OwnedValue& at(size_t i) { return values_.at(i); }

  qz_structured_data_t* sd() {
    sd_.reset(cu_new_sd(static_cast<uint32_t>(values_.size())));
    for (size_t i = 0; i < values_.size(); ++i)
      sd_->elements[i] = {values_[i].type(), values_[i].value()};
    return sd_.get();
  }

 private:
  struct FreeShallow {
    void operator()(qz_structured_data_t* sd) const { std::free(sd); }
  };
  std::vector<quelt_cu::OwnedValue> values_;
  std::unique_ptr<qz_structured_data_t, FreeShallow> sd_;
};

}  // namespace kelmo_test

#endif
