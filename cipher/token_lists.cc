// Tokens (types 80 and 81): their five lists of items, released with the
// token, and the queries and deletion over them.
#include <cstdlib>

#include "cipher/pki_internal.h"

namespace {

// Slots added each time a list is full, so capacities run 0, 32, 64 and so on.
constexpr int kGrowth = 32;

// The lists in the order a token releases them.
constexpr vrisk::TokenList vrisk::TokenBody::*kLists[] = {
    &vrisk::TokenBody::certificates, &vrisk::TokenBody::crls, &vrisk::TokenBody::keys,
    &vrisk::TokenBody::signerInfos, &vrisk::TokenBody::blobs};

// Returns the full count even when fewer handles were copied: 40 items with capacity 10 fill 10
// places and return 40, so a caller can measure first with a null array and capacity 0. The copied
// handles carry no new references.
int copy_list(void* token, vrisk::TokenList vrisk::TokenBody::*member, void** array, int capacity) {
  vrisk::TokenBody* body = vrisk::token_of(token);
  if (body == nullptr) return Vrisk_ERR_WRONG_TYPE;
  if (capacity < 0 || (array == nullptr && capacity != 0)) return Vrisk_ERR_UNSUPPORTED;
  const vrisk::TokenList& list = body->*member;
  for (int i = 0; i < list.count && i < capacity; ++i) array[i] = list.items[i];
  return list.count;
}

}  // namespace

namespace vrisk {

// Stores the pointer only; taking a reference and setting the item's token field is up to the
// caller. When it fails, the list is unchanged.
int token_list_append(TokenList* list, void* item) {
  if (list->count == list->capacity) {
    if (list->capacity > 0x7FFFFFFF - kGrowth) return Vrisk_ERR_NO_MEMORY;
    const int capacity = list->capacity + kGrowth;
    // The first growth passes a null pointer, which realloc treats as malloc. The result goes to a
    // separate variable because the old array stays valid, and must stay reachable, if realloc
    // fails.
    void* grown = std::realloc(list->items, sizeof(void*) * static_cast<size_t>(capacity));
    if (grown == nullptr) return Vrisk_ERR_NO_MEMORY;
    list->items = static_cast<void**>(grown);
    list->capacity = capacity;
  }
  list->items[list->count++] = item;
  return 0;
}

// Compares addresses, not contents, so an equal but separate object is not found.
int token_list_find(const TokenList& list, const void* item) {
  for (int i = list.count - 1; i >= 0; --i) {
    if (list.items[i] == item) return i;
  }
  return -1;
}

// The index must be below the count; it is not checked. The last item fills the gap, so order is
// not kept: removing index 1 from A, B, C, D leaves A, D, C.
void token_list_remove_at(TokenList* list, int index) {
  void* item = list->items[index];
  list->items[index] = list->items[--list->count];
  list->items[list->count] = nullptr;
  // Cleared before the reference is dropped, since the item may live on through other references
  // and must then be free to join another token.
  if (void** field = token_field_of(item)) *field = nullptr;
  // Clears only the local variable. Handles held elsewhere are untouched and dangle if this was
  // the last reference.
  Vrisk_dispose(&item);
}

}  // namespace vrisk

void token_disposeHook(void* body) {
  auto* token = static_cast<vrisk::TokenBody*>(body);
  for (vrisk::TokenList vrisk::TokenBody::*member : kLists) {
    vrisk::TokenList& list = token->*member;
    while (list.count > 0) vrisk::token_list_remove_at(&list, list.count - 1);
    // Frees just the pointer array, as the items were released above. The list is then reset to
    // empty, so running the hook again would release nothing twice.
    std::free(list.items);
    list = vrisk::TokenList{0, 0, nullptr};
  }
}

namespace vrisk {

// The caller chooses bodySize, which must cover at least a TokenBody, as the hook walks all five
// lists.
TokenBody* token_new(void** handle, void* context, int type, size_t bodySize) {
  forget_listed_item(handle);
  auto* body =
      static_cast<TokenBody*>(Vrisk_new(handle, context, type, static_cast<int>(bodySize)));
  if (body == nullptr) return nullptr;
  // Vrisk_new does not clear the body. Zeroing all of bodySize gives empty lists before the hook
  // is installed, and also clears whatever a larger body holds beyond them.
  std::memset(static_cast<void*>(body), 0, bodySize);
  header_of(body)->hook = token_disposeHook;
  return body;
}

}  // namespace vrisk

int Vrisk_token_certs(void* token, void** array, int capacity) {
  return copy_list(token, &vrisk::TokenBody::certificates, array, capacity);
}
int Vrisk_token_crls(void* token, void** array, int capacity) {
  return copy_list(token, &vrisk::TokenBody::crls, array, capacity);
}
int Vrisk_token_keys(void* token, void** array, int capacity) {
  return copy_list(token, &vrisk::TokenBody::keys, array, capacity);
}
int Vrisk_token_signerInfos(void* token, void** array, int capacity) {
  return copy_list(token, &vrisk::TokenBody::signerInfos, array, capacity);
}
int Vrisk_token_blobs(void* token, void** array, int capacity) {
  return copy_list(token, &vrisk::TokenBody::blobs, array, capacity);
}

// CRLs and signer infos record their token too, but get null here.
void* Vrisk_inToken(void* item) {
  switch (Vrisk_getType(item)) {
    case Vrisk_T_KEY_ENTRY:
    case Vrisk_T_CERTIFICATE:
    case Vrisk_T_BLOB: {
      void** field = vrisk::token_field_of(item);
      return field != nullptr ? *field : nullptr;
    }
    default:
      return nullptr;
  }
}

int Vrisk_token_delete(void* token, void* item) {
  vrisk::TokenBody* body = vrisk::token_of(token);
  void** field = vrisk::token_field_of(item);
  if (body == nullptr || field == nullptr) return Vrisk_ERR_WRONG_TYPE;
  // The item's own back pointer decides membership, so this also refuses an item that is in no
  // token, whose field is null.
  if (*field != token) return Vrisk_ERR_TOKEN_MEMBERSHIP;
  vrisk::TokenList* list = nullptr;
  switch (Vrisk_getType(item)) {
    case Vrisk_T_CERTIFICATE:
      // Signer infos only borrow their certificate.
      for (int i = 0; i < body->signerInfos.count; ++i) {
        vrisk::SignerInfoBody* signer = vrisk::signer_info_of(body->signerInfos.items[i]);
        // Must happen before the removal below, which may free the certificate.
        if (signer != nullptr && signer->certificate == item) signer->certificate = nullptr;
      }
      list = &body->certificates;
      break;
    case Vrisk_T_CRL:
      list = &body->crls;
      break;
    case Vrisk_T_KEY_ENTRY:
      list = &body->keys;
      break;
    case Vrisk_T_SIGNER_INFO:
      list = &body->signerInfos;
      break;
    default:
      list = &body->blobs;
      break;
  }
  *field = nullptr;
  const int index = vrisk::token_list_find(*list, item);
  // The item may be freed here, so it must not be used afterwards unless the caller holds a
  // reference of its own.
  if (index >= 0) vrisk::token_list_remove_at(list, index);
  return 0;
}
