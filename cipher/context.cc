// Software contexts (with their generator) and the coprocessor placeholder.
#include <cstdlib>
#include <cstring>

#include "cipher/context_body.h"
#include "cipher/object_block.h"
#include "cipher/vrisk.h"

namespace vrisk {

void defaultContext_disposeHook(void* body) {
  Vrisk_dispose(&static_cast<SoftwareContextBody*>(body)->generator);
}

// Wipes the block before freeing it. The block is null when its allocation failed, so the wipe is
// guarded, while free accepts null.
void hobraContext_disposeHook(void* body) {
  HobraContextBody* context = static_cast<HobraContextBody*>(body);
  if (context->block != nullptr) secure_zero(context->block, kHobraBlockSize);
  std::free(context->block);
  context->block = nullptr;
}

}  // namespace vrisk

using vrisk::GeneratorBody;
using vrisk::SoftwareContextBody;

// Creates the context and its generator. Bit 0 of flags leaves the generator unseeded and marked;
// otherwise the result is that of the seeding.
int Vrisk_internalGetDefaultContext(void** handle, int flags) {
  auto* context = static_cast<SoftwareContextBody*>(
      Vrisk_new(handle, nullptr, Vrisk_T_SW_CONTEXT, sizeof(SoftwareContextBody)));
  if (context == nullptr) return Vrisk_ERR_NO_MEMORY;
  // The hook and a null generator must be in place before Vrisk_rngNew, because its failure
  // disposes the context and so runs the hook on this field.
  vrisk::header_of(context)->hook = vrisk::defaultContext_disposeHook;
  context->generator = nullptr;
  context->entropy.count = 0;
  context->entropy.target = 0;

  const int made = Vrisk_rngNew(&context->generator, context, 128, 30);
  if (made < 0) {
    Vrisk_dispose(handle);
    return made;
  }
  if (flags & 1) {
    auto* generator = static_cast<GeneratorBody*>(context->generator);
    generator->seeded = 0;
    // The 43 marker bytes cover spare (4), x (20) and the first 19 bytes of xkey; seeded lies
    // beyond them, at offset 84, and keeps the 0 just set.
    std::memcpy(generator, vrisk::kUnseededMarker, sizeof(vrisk::kUnseededMarker));
    return 0;
  }
  return Vrisk_rngSeed(context->generator, nullptr, 20);
}

int Vrisk_getDefaultContext(void** handle) {
  return Vrisk_internalGetDefaultContext(handle, 0);
}

int Vrisk_getUnseededSwContext(void** handle) {
  return Vrisk_internalGetDefaultContext(handle, 1);
}

int Vrisk_getHobraContext(void** handle) {
  auto* context = static_cast<vrisk::HobraContextBody*>(
      Vrisk_new(handle, nullptr, Vrisk_T_HOBRA_CONTEXT, sizeof(vrisk::HobraContextBody)));
  if (context == nullptr) return Vrisk_ERR_NO_MEMORY;
  // Cleared before the hook is installed, so that disposing after a failed calloc finds null and
  // not an indeterminate pointer.
  context->block = nullptr;
  vrisk::header_of(context)->hook = vrisk::hobraContext_disposeHook;
  context->block = static_cast<unsigned char*>(std::calloc(1, vrisk::kHobraBlockSize));
  if (context->block == nullptr) {
    Vrisk_dispose(handle);
    return Vrisk_ERR_NO_MEMORY;
  }
  return 0;
}
