// A strent list that holds each name once, with an index of its names, so
// that adding a name stays constant in time however long the list grows: an
// expansion of a group of thousands of hosts adds every host once and checks
// every host against the exclusions once.
//
// The list owns its nodes until release() hands the head back to a caller,
// who frees it with freestrlst.
#ifndef KELMO_TESK_TESKRM_NODEGROUPLISTS_H
#define KELMO_TESK_TESKRM_NODEGROUPLISTS_H

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/strutil.h"
#include "quelt/cu/values.h"

// The text, or "" for none.
inline const char* orEmpty(const char* text) {
  return text ? text : "";
}

// The entries of a string array as strings (none for a missing array).
inline std::vector<std::string> stringsOf(const qz_array_t* array) {
  std::vector<std::string> texts;
  for (uint32_t i = 0; array && i < array->element_count; ++i)
    texts.emplace_back(orEmpty(array->elements[i].ptr_char));
  return texts;
}

class UniqueNameList {
 public:
  UniqueNameList() = default;
  // Takes over an existing list (nullptr: none); names it holds twice stay.
  explicit UniqueNameList(strent* adopted) {
    for (strent* node = adopted; node; node = node->next) {
      if (node->str) index_.insert(node->str);
      tail_ = node;
    }
    head_ = adopted;
  }
  ~UniqueNameList() { freestrlst(head_); }
  UniqueNameList(const UniqueNameList&) = delete;
  UniqueNameList& operator=(const UniqueNameList&) = delete;

  // Appends a copy of name unless the list holds it: 1 appended, 0 already
  // there, -1 a null name or no memory.
  int add(const char* name) {
    if (!name) return -1;
    if (index_.count(name)) return 0;
    strent* node = createstrent(name);
    if (!node) return -1;
    try {
      index_.insert(node->str);
    } catch (...) {
      freestrlst(node);
      return -1;
    }
    if (tail_)
      tail_->next = node;
    else
      head_ = node;
    tail_ = node;
    return 1;
  }
  bool contains(std::string_view name) const { return index_.count(name) != 0; }
  strent* head() const { return head_; }
  bool empty() const { return head_ == nullptr; }
  // Hands the list to the caller; this object is empty afterwards.
  strent* release() {
    strent* head = head_;
    head_ = tail_ = nullptr;
    index_.clear();
    return head;
  }

 private:
  strent* head_ = nullptr;
  strent* tail_ = nullptr;
  std::unordered_set<std::string_view> index_;
};

#endif
