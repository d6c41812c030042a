// Generator objects as far as contexts need them: making one, and the draw
// entry points with their object checks.
//
// The generator's block function and its entropy source are not part of this
// library yet, so every draw is refused with Vrisk_ERR_NO_RANDOMNESS, the
// answer the unseeded context gives for good.
#include <cstring>

#include "cipher/context_body.h"
#include "cipher/object_block.h"
#include "cipher/vrisk.h"

namespace {

// The generator behind an object: a software context's own, or a generator
// made in a software context. Null for anything else.
vrisk::GeneratorBody* generator_of(void* object) {
  if (object == nullptr) return nullptr;
  const vrisk::ObjectHeader* header = vrisk::header_of(object);
  if (header->type == Vrisk_T_SW_CONTEXT) {
    object = static_cast<vrisk::SoftwareContextBody*>(object)->generator;
    if (object == nullptr) return nullptr;
    header = vrisk::header_of(object);
  }
  if (header->type != Vrisk_T_RNG || header->context == nullptr ||
      Vrisk_getType(header->context) != Vrisk_T_SW_CONTEXT) {
    return nullptr;
  }
  return static_cast<vrisk::GeneratorBody*>(object);
}

}  // namespace

int Vrisk_rngNew(void** handle, void* context, int reseedInterval, int reseedPeriod) {
  if (context == nullptr || Vrisk_getType(context) != Vrisk_T_SW_CONTEXT) {
    return Vrisk_ERR_UNSUPPORTED;
  }
  auto* generator = static_cast<vrisk::GeneratorBody*>(
      Vrisk_new(handle, context, Vrisk_T_RNG, sizeof(vrisk::GeneratorBody)));
  if (generator == nullptr) return Vrisk_ERR_NO_MEMORY;
  std::memset(generator, 0, sizeof(*generator));
  generator->position = 21;  // the first draw makes a block
  generator->reseedInterval = reseedInterval < 0 ? 0 : reseedInterval;
  generator->reseedPeriod = reseedPeriod < 0 ? 0 : reseedPeriod;
  return 0;
}

int Vrisk_rng(void* object, unsigned char* out, int count, void*) {
  (void)out;
  (void)count;
  if (generator_of(object) == nullptr) return Vrisk_ERR_WRONG_TYPE;
  return Vrisk_ERR_NO_RANDOMNESS;
}

int Vrisk_rngByte(void* object) {
  unsigned char byte = 0;
  const int result = Vrisk_rng(object, &byte, 1, nullptr);
  return result < 0 ? result : byte;
}
