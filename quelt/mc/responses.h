// Inside the client interface: the owner of each response handed to a C
// caller, and the conversions of the link's answers into response structures.
#ifndef QUELT_MC_RESPONSES_H
#define QUELT_MC_RESPONSES_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quelt/cu/owned_value.h"
#include "quelt/link/message.h"
#include "quelt/mc/mc.h"

namespace quelt_mc {

// Keeps the memory a response's C structures point into.
class ResponseStorage {
 public:
  virtual ~ResponseStorage() = default;

  const char* text(std::string text);
  // Keeps the value and gives its C form (pointers stay owned here).
  qz_value_t keep(quelt_cu::OwnedValue value);
  template <typename T>
  T* list(std::vector<T> items) {
    auto block = std::make_shared<std::vector<T>>(std::move(items));
    T* data = block->empty() ? nullptr : block->data();
    blocks_.push_back(std::move(block));
    return data;
  }
  // Fills target from an error object of the link (nil leaves it as it is)
  // unless it already holds an error. Throws quelt_link::ProtocolError.
  void noteError(mc_error_t& target, const quelt_link::Value* error);
  // An attribute from a [name, value] pair of the link.
  mc_attribute_t attribute(const quelt_link::Value& pair);

 private:
  std::deque<std::string> texts_;
  std::vector<quelt_cu::OwnedValue> values_;
  std::vector<std::shared_ptr<void>> blocks_;
};

// Responses of one kind: the C array handed out and what it points into.
template <typename T>
class Responses : public ResponseStorage {
 public:
  explicit Responses(size_t count) : items_(count) {}
  T* items() { return items_.data(); }
  T& operator[](size_t index) { return items_[index]; }

 private:
  std::vector<T> items_;
};

// Keeps a holder alive under the key until releaseResponse(key).
void registerResponse(void* key, std::unique_ptr<ResponseStorage> holder);
// Releases a handed-out response; false for an unknown pointer.
bool releaseResponse(void* key);

// Hands the array of a holder to the caller: it stays alive until
// mc_free_response_1 gets that pointer. Returns the array.
template <typename T>
T* handOut(std::unique_ptr<Responses<T>> holder) {
  T* items = holder->items();
  registerResponse(items, std::move(holder));
  return items;
}

}  // namespace quelt_mc

#endif
