// Fuzz target: the decoder of a node admission request's tagged pairs. The
// input bytes become the elements that follow the six fixed fields: each
// element is one type byte (int32, uint32, int64, uint64, string, string
// array, binary or none) and its value; the decoder must read only what
// lies inside the request, and every list it gives must name values of the
// request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"
#include "tesk/teskrm/AdmissionRequest.h"

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t word() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return value;
  }
  // A text of up to 15 bytes, cut at the first NUL.
  std::string text() {
    const size_t length = byte() % 16;
    std::string out;
    for (size_t i = 0; i < length && !empty(); ++i) {
      const char c = static_cast<char>(byte());
      if (c == '\0') break;
      out += c;
    }
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

quelt_cu::OwnedValue element(Bytes& in) {
  // Small tags are the interesting ones: attribute ids and the name tags.
  auto tag = [&](uint64_t raw) -> uint64_t {
    const uint8_t pick = in.byte() % 4;
    if (pick == 0) return 1000 + raw % 2;
    if (pick == 1) return raw % 64;
    return raw;
  };
  switch (in.byte() % 8) {
    case 0:
      return quelt_cu::OwnedValue::ofInt32(static_cast<int32_t>(tag(in.word())));
    case 1:
      return quelt_cu::OwnedValue::ofUint32(static_cast<uint32_t>(tag(in.word())));
    case 2:
      return quelt_cu::OwnedValue::ofInt64(static_cast<int64_t>(tag(in.word())));
    case 3:
      return quelt_cu::OwnedValue::ofUint64(tag(in.word()));
    case 4:
      return quelt_cu::OwnedValue::ofString(in.text());
    case 5: {
      std::vector<std::string> names(in.byte() % 4);
      for (std::string& name : names) name = in.text();
      return quelt_cu::OwnedValue::ofStringArray(names);
    }
    case 6: {
      const std::string bytes = in.text();
      return quelt_cu::OwnedValue::ofBinary(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    default:
      return quelt_cu::OwnedValue(QZ_CHAR_PTR, {});  // a null string
  }
}

bool holds(const qz_structured_data_t* sd, const void* pointer) {
  for (uint32_t i = 0; i < sd->element_count; ++i)
    if (sd->elements[i].value.ptr == pointer) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  std::vector<quelt_cu::OwnedValue> values;
  values.push_back(quelt_cu::OwnedValue::ofUint32(1));
  values.push_back(quelt_cu::OwnedValue::ofBinary("", 0));
  values.push_back(quelt_cu::OwnedValue::ofString("node1"));
  values.push_back(quelt_cu::OwnedValue::ofUint64(7));
  values.push_back(quelt_cu::OwnedValue::ofString("mtms"));
  values.push_back(quelt_cu::OwnedValue::ofBinary("key", 3));
  while (!in.empty() && values.size() < 64) values.push_back(element(in));

  qz_structured_data_t* sd = cu_new_sd(static_cast<uint32_t>(values.size()));
  if (!sd) return 0;
  for (size_t i = 0; i < values.size(); ++i)
    sd->elements[i] = {values[i].type(), values[i].value()};

  const qz_array_t* keys = nullptr;
  const qz_array_t* connectivity = nullptr;
  readAdmissionNames(sd, &keys, &connectivity);
  if ((keys && !holds(sd, keys)) || (connectivity && !holds(sd, connectivity))) std::abort();

  uint32_t count = 0;
  rm_attribute_value_t* list = readAdmissionAttributes(sd, &count);
  if (list) {
    if (count < 2 || count > 2 + (values.size() - 6) / 2) std::abort();
    bool seen[kAdmissionAttributeCount] = {};
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t id = list[i].rm_attribute_id;
      if (id < 0 || id >= kAdmissionAttributeCount || seen[id]) std::abort();
      seen[id] = true;
      if (i >= 2 && list[i].rm_data_type != admissionPairType(id)) std::abort();
      if (list[i].rm_value.ptr &&
          (list[i].rm_data_type == QZ_CHAR_PTR || list[i].rm_data_type == QZ_CHAR_PTR_ARRAY) &&
          !holds(sd, list[i].rm_value.ptr))
        std::abort();
    }
    std::free(list);
  }
  std::free(sd);
  return 0;
}
