// Token key entries (type 73): a label, the token and one key reference.
#include "cipher/object_block.h"
#include "cipher/pki_bodies.h"

void* Vrisk_key_privateKey(void* entry) {
  auto* body = vrisk::body_if<vrisk::KeyEntryBody>(entry, Vrisk_T_KEY_ENTRY);
  return body != nullptr ? body->key : nullptr;
}

void key_disposeHook(void* body) {
  auto* entry = static_cast<vrisk::KeyEntryBody*>(body);
  vrisk::release_label(body);
  Vrisk_dispose(&entry->key);
}
