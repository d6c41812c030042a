/*
 * Owns the memory behind C responses: a ResponseStorage collects strings and values while a
 * response is filled, then sits in a process-wide map under the pointer the C caller got.
 * Releasing that pointer takes the holder out of the map and destroys it with what it kept. One
 * mutex guards the map; filling a holder takes no lock.
 */
#include "responses.h"

#include <map>
#include <mutex>

#include "quelt/cu/error.h"

namespace quelt_mc {

namespace {

std::mutex registry_mutex;
std::map<void*, std::unique_ptr<ResponseStorage>>& registry() {
  // Never deleted, so the map is still there during static destruction at exit.
  static auto* responses = new std::map<void*, std::unique_ptr<ResponseStorage>>();
  return *responses;
}

}  // namespace

const char* ResponseStorage::text(std::string text) {
  // Growing a deque at its end leaves earlier strings in place, so pointers already returned stay
  // good; a vector could move short strings.
  texts_.push_back(std::move(text));
  return texts_.back().c_str();
}

qz_value_t ResponseStorage::keep(quelt_cu::OwnedValue value) {
  // Pointers in raw must survive moving the value, both here and when values_ grows.
  qz_value_t raw = value.value();
  values_.push_back(std::move(value));
  return raw;
}

void ResponseStorage::noteError(mc_error_t& target, const quelt_link::Value* error) {
  if (!error || error->isNil()) return;
  quelt_cu::ErrorPtr object(quelt_link::errorFromValue(*error));
  if (target.mc_errnum != 0 || !object) return;
  int32_t id = cu_error_id(object.get());
  // A carried error must read as an error even when its id is 0.
  target.mc_errnum = id != 0 ? id : -1;
  target.mc_error_msg = text(quelt_cu::errorMessage(object.get()));
}

mc_attribute_t ResponseStorage::attribute(const quelt_link::Value& pair) {
  const quelt_link::Array& items = pair.asArray();
  if (items.size() != 2) throw quelt_link::ProtocolError("an attribute is not [name, value]");
  mc_attribute_t attribute{};
  attribute.mc_at_name = text(items[0].asString());
  quelt_cu::OwnedValue value = quelt_link::toOwned(items[1]);
  attribute.mc_at_dtype = value.type();
  attribute.mc_at_value = keep(std::move(value));
  return attribute;
}

void registerResponse(void* key, std::unique_ptr<ResponseStorage> holder) {
  std::lock_guard lock(registry_mutex);
  registry()[key] = std::move(holder);
}

bool releaseResponse(void* key) {
  // Declared outside the locked block, so the holder is destroyed after the mutex is free.
  std::unique_ptr<ResponseStorage> holder;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(key);
    if (it == registry().end()) return false;
    holder = std::move(it->second);
    registry().erase(it);
  }
  return true;
}

}  // namespace quelt_mc
