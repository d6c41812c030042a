// Lookups by exact text for the monitors' entry lists, so that reading one
// host's status and matching a whole report stay cheap with thousands of
// watched nodes.
#ifndef KELMO_TESK_TESKRM_NAMEINDEX_H
#define KELMO_TESK_TESKRM_NAMEINDEX_H

#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/strutil.h"

// The first entry of each name in an insertion-ordered list. An entry added
// under a name already present leaves the first one in place; removing a
// name removes all its entries, so the index then forgets the name.
template <class Entry>
class FirstByName {
 public:
  // Notes an entry appended under name. False when memory runs out (the
  // index is unchanged).
  bool noteAppended(const char* name, Entry* entry) {
    try {
      firsts_.try_emplace(name, entry);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Sets or clears the first entry of a name (after an entry was renamed).
  void set(const char* name, Entry* first) {
    if (!first) {
      forget(name);
      return;
    }
    try {
      firsts_[name] = first;
    } catch (const std::bad_alloc&) {
    }
  }
  Entry* find(const char* name) const {
    if (!name) return nullptr;
    auto found = firsts_.find(std::string_view(name));
    return found == firsts_.end() ? nullptr : found->second;
  }
  void forget(const char* name) {
    if (!name) return;
    auto found = firsts_.find(std::string_view(name));
    if (found != firsts_.end()) firsts_.erase(found);
  }
  void clear() { firsts_.clear(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Entry*, Hash, std::equal_to<>> firsts_;
};

// The texts of a string list, to test many texts against it. The set views
// the list's strings: it is valid as long as the list is.
using TextSet = std::unordered_set<std::string_view>;

// Fills set with the texts of list; false when memory runs out.
inline bool collectTexts(const strent* list, TextSet* set) {
  try {
    for (; list; list = list->next)
      if (list->str) set->insert(list->str);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

#endif
