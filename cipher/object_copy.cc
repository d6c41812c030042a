// Cloning of digest states.
#include <cstring>

#include "cipher/object_block.h"
#include "cipher/vrisk.h"

int Vrisk_copy(void** target, void* source) {
  if (target == nullptr || source == nullptr) return Vrisk_ERR_WRONG_TYPE;
  const vrisk::ObjectHeader* from = vrisk::header_of(source);
  // The pair state holds two inner handles, which a byte copy would share.
  if (vrisk::parent_type(from->type) != Vrisk_T_DIGEST || from->type == Vrisk_T_MD5_SHA1) {
    return Vrisk_ERR_WRONG_TYPE;
  }
  // The source stays alive while the target is replaced: a target that holds
  // the source itself either is reused in place or keeps its other reference.
  const int type = from->type;
  const Vrisk_disposeHook hook = from->hook;
  const uint32_t capacity = from->capacity;
  if (*target == source && from->references == 1) return 0;
  void* body = Vrisk_new(target, from->context, type, static_cast<int>(capacity));
  if (body == nullptr) return Vrisk_ERR_NO_MEMORY;
  vrisk::header_of(body)->hook = hook;
  std::memmove(body, source, capacity);
  return 0;
}
