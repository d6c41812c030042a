// The block layout behind every handle of the library: a header followed
// directly by the body, the handle being the body's address.
#ifndef KELMO_CIPHER_OBJECT_BLOCK_H
#define KELMO_CIPHER_OBJECT_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "cipher/vrisk.h"

namespace vrisk {

struct ObjectHeader {
  int32_t type;
  void* context;      // the context the object was made in; not a counted reference
  uint32_t capacity;  // byte size of the body as allocated
  int32_t references;
  Vrisk_disposeHook hook;
};

// The body starts right after the header and keeps malloc's alignment.
inline constexpr size_t kHeaderSize = sizeof(ObjectHeader);
static_assert(kHeaderSize % alignof(std::max_align_t) == 0);

inline ObjectHeader* header_of(void* handle) {
  return reinterpret_cast<ObjectHeader*>(static_cast<unsigned char*>(handle) - kHeaderSize);
}

// Type code of an object, with codes outside the table treated as children of
// the root.
inline int parent_type(int type) {
  return type >= 0 && type < Vrisk_RTI_SIZE ? Vrisk_RTI[type] : Vrisk_T_ROOT;
}

// The body of an object when it is of exactly this type and has room for T,
// else null.
template <typename T>
T* body_if(void* handle, int type) {
  if (handle == nullptr) return nullptr;
  const ObjectHeader* header = header_of(handle);
  if (header->type != type || header->capacity < sizeof(T)) return nullptr;
  return static_cast<T*>(handle);
}

// An object image in the caller's own storage: reference count 1, the empty
// dispose hook, no context and a zeroed body. It is used in place and never
// handed to Vrisk_dispose.
template <size_t BodySize>
struct ObjectImage {
  ObjectHeader header;
  alignas(std::max_align_t) unsigned char body[BodySize];

  ObjectImage(int type, uint32_t capacity)
      : header{type, nullptr, capacity, 1, Vrisk__illegalDispose}, body{} {}
  void* handle() { return body; }
};

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_zero(void* memory, size_t size);

}  // namespace vrisk

#endif
