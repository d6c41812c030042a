// Making, reusing, linking and disposing of object blocks.
#include <cstdlib>
#include <cstring>

#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"
#include "cipher/symmetric_bodies.h"
#include "cipher/vrisk.h"

namespace vrisk {

void secure_zero(void* memory, size_t size) {
  // The empty statement that may read the memory keeps the stores from
  // being elided as dead, at the speed of a plain memset.
  std::memset(memory, 0, size);
  __asm__ __volatile__("" : : "r"(memory) : "memory");
}

namespace {

// Runs the type's hook, then frees what the runtime itself handed out to the
// body (option arrays, labels).
void release_body(void* handle) {
  ObjectHeader* header = header_of(handle);
  if (header->hook != nullptr) header->hook(handle);
  if (OptionList* options = option_list_of(handle)) release_options(options);
  release_label(handle);
}

// The words that the runtime itself frees (option list, label) start empty
// in every object it makes or retypes. Bodies are otherwise not cleared, and
// a body that inherited stale bytes would have them freed or reallocated as
// pointers by Vrisk_dispose and Vrisk_setOption.
void clear_runtime_words(void* handle) {
  if (OptionList* options = option_list_of(handle)) *options = OptionList{nullptr, 0};
  if (char** label = Vrisk__label_address(handle)) *label = nullptr;
}

}  // namespace
}  // namespace vrisk

using vrisk::header_of;
using vrisk::kHeaderSize;
using vrisk::ObjectHeader;

void* Vrisk_new(void** handle, void* context, int type, int size) {
  if (size < 0) return nullptr;
  if (handle != nullptr && *handle != nullptr) {
    ObjectHeader* old = header_of(*handle);
    if (context == nullptr) context = old->context;
    if (old->capacity >= static_cast<uint32_t>(size) && old->references == 1) {
      vrisk::release_body(*handle);
      old->type = type;
      old->context = context;
      old->references = 1;
      old->hook = nullptr;
      vrisk::clear_runtime_words(*handle);
      return *handle;
    }
    Vrisk_dispose(handle);
  }
  void* block = std::malloc(kHeaderSize + static_cast<size_t>(size));
  if (block == nullptr) {
    if (handle != nullptr) *handle = nullptr;
    return nullptr;
  }
  ObjectHeader* header = static_cast<ObjectHeader*>(block);
  header->type = type;
  header->context = context;
  header->capacity = static_cast<uint32_t>(size);
  header->references = 1;
  header->hook = nullptr;
  void* body = static_cast<unsigned char*>(block) + kHeaderSize;
  vrisk::clear_runtime_words(body);
  if (handle != nullptr) *handle = body;
  return body;
}

int Vrisk_dispose(void** handle) {
  if (handle == nullptr || *handle == nullptr) return 0;
  ObjectHeader* header = header_of(*handle);
  if (--header->references > 0) return header->references;
  vrisk::release_body(*handle);
  vrisk::secure_zero(header, kHeaderSize + header->capacity);
  std::free(header);
  *handle = nullptr;
  return 0;
}

void* Vrisk_link(void* handle) {
  if (handle != nullptr) ++header_of(handle)->references;
  return handle;
}

int Vrisk_getType(void* handle) {
  return handle == nullptr ? Vrisk_ERR_BAD_ARGUMENT : header_of(handle)->type;
}

void Vrisk__illegalDispose(void*) {}
