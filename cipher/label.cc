// Labels of token key entries, certificates and blobs: a heap copy of a
// zero-terminated UTF-8 text in the first word of the body.
#include <cstdlib>
#include <cstring>

#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"
#include "cipher/vrisk.h"

char** Vrisk__label_address(void* handle) {
  if (handle == nullptr) return nullptr;
  const vrisk::ObjectHeader* header = vrisk::header_of(handle);
  if (header->type < Vrisk_T_KEY_ENTRY || header->type > Vrisk_T_BLOB ||
      header->capacity < sizeof(char*)) {
    return nullptr;
  }
  return static_cast<char**>(handle);
}

int Vrisk_setLabel_utf8(void* handle, const char* text) {
  if (handle == nullptr || text == nullptr) return Vrisk_ERR_BAD_ARGUMENT;
  char** label = Vrisk__label_address(handle);
  if (label == nullptr) return Vrisk_ERR_WRONG_TYPE;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy == nullptr) return Vrisk_ERR_NO_MEMORY;
  std::memcpy(copy, text, size);
  std::free(*label);
  *label = copy;
  return 0;
}

const char* Vrisk_label_utf8(void* handle) {
  char** label = Vrisk__label_address(handle);
  return label == nullptr ? nullptr : *label;
}

namespace vrisk {

void release_label(void* handle) {
  if (char** label = Vrisk__label_address(handle)) {
    std::free(*label);
    *label = nullptr;
  }
}

}  // namespace vrisk
