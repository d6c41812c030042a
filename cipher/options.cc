// Per-object option lists of the symmetric keys and types 67, 68. No
// operation of the library interprets an option; the list is a store for the
// caller. Ids above Vrisk_FLAG_OPTION_LIMIT hold bit sets, the others values.
#include <cstdlib>

#include "cipher/object_block.h"
#include "cipher/symmetric_bodies.h"
#include "cipher/vrisk.h"

namespace vrisk {

OptionList* option_list_of(void* handle) {
  if (handle == nullptr) return nullptr;
  const ObjectHeader* header = header_of(handle);
  size_t end = 0;
  OptionList* list = nullptr;
  switch (header->type) {
    case Vrisk_T_DES_KEY:
      list = &static_cast<DesKeyBody*>(handle)->options;
      end = sizeof(DesKeyBody);
      break;
    case Vrisk_T_AES_KEY:
      list = &static_cast<AesKeyBody*>(handle)->options;
      end = sizeof(AesKeyBody);
      break;
    case Vrisk_T_OPTIONS_67:
    case Vrisk_T_OPTIONS_68:
      list = &static_cast<OptionHolderBody*>(handle)->options;
      end = sizeof(OptionHolderBody);
      break;
    default:
      return nullptr;
  }
  return header->capacity >= end ? list : nullptr;
}

void release_options(OptionList* list) {
  std::free(list->entries);
  list->entries = nullptr;
  list->count = 0;
}

}  // namespace vrisk

namespace {

using vrisk::OptionEntry;
using vrisk::OptionList;

bool is_flag_option(int id) {
  return id > Vrisk_FLAG_OPTION_LIMIT;
}

// The entry array and count of an object; Vrisk_ERR_WRONG_TYPE for a type
// without options.
int optionCount(void* handle, OptionList** list) {
  *list = vrisk::option_list_of(handle);
  return *list == nullptr ? Vrisk_ERR_WRONG_TYPE : (*list)->count;
}

// Resizes the entry array to count entries; false when that fails.
bool setOptionPtr(OptionList* list, int count) {
  if (count == 0) {
    vrisk::release_options(list);
    return true;
  }
  void* entries = std::realloc(list->entries, sizeof(OptionEntry) * static_cast<size_t>(count));
  if (entries == nullptr) return false;
  list->entries = static_cast<OptionEntry*>(entries);
  list->count = count;
  return true;
}

OptionEntry* find_option(OptionList* list, int id) {
  for (int i = 0; i < list->count; ++i) {
    if (list->entries[i].id == id) return &list->entries[i];
  }
  return nullptr;
}

// Stores {id, value}: an existing entry takes the value (replace) or ORs it
// in; without one the array grows by one entry. Returns the stored value after
// a change, 0 after an append, or an error.
int forceOption(OptionList* list, int id, int value, bool replace) {
  if (OptionEntry* entry = find_option(list, id)) {
    entry->value = replace ? value : (entry->value | value);
    return entry->value;
  }
  const int count = list->count;
  if (!setOptionPtr(list, count + 1)) return Vrisk_ERR_NO_MEMORY;
  list->entries[count] = OptionEntry{id, value};
  return 0;
}

// The common checks and lookup of get and unset. entry is null when result
// is an error.
struct Lookup {
  int result;
  OptionList* list;
  OptionEntry* entry;
};

Lookup lookup(void* handle, int id, int value) {
  Lookup found{0, nullptr, nullptr};
  if (handle == nullptr) {
    found.result = Vrisk_ERR_BAD_ARGUMENT;
    return found;
  }
  const int count = optionCount(handle, &found.list);
  if (count < 0) {
    found.result = count;
    return found;
  }
  found.entry = find_option(found.list, id);
  if (found.entry == nullptr) {
    found.result = Vrisk_ERR_NOT_FOUND;
  } else if (is_flag_option(id) || value == -1) {
    found.result = found.entry->value;
  } else {
    found.result = found.entry->value == value ? 1 : 0;
  }
  return found;
}

}  // namespace

int Vrisk_getOption(void* handle, int id, int value) {
  return lookup(handle, id, value).result;
}

int Vrisk_setOption(void* handle, int id, int value) {
  if (handle == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  OptionList* list = nullptr;
  const int count = optionCount(handle, &list);
  if (count < 0) return count;
  return forceOption(list, id, value, !is_flag_option(id));
}

int Vrisk_unsetOption(void* handle, int id, int value) {
  const Lookup found = lookup(handle, id, value);
  if (found.entry == nullptr) return found.result;
  if (is_flag_option(id)) {
    found.entry->value &= ~value;
    return found.entry->value;
  }
  if (found.result == 0) return 0;
  OptionList* list = found.list;
  int kept = 0;
  for (int i = 0; i < list->count; ++i) {
    if (list->entries[i].id != id) list->entries[kept++] = list->entries[i];
  }
  // A failed shrink keeps the larger array, of which the first kept entries
  // are the list.
  if (!setOptionPtr(list, kept)) list->count = kept;
  return 1;
}
