// Bodies of the option-holding objects: symmetric keys and types 67, 68.
#ifndef KELMO_CIPHER_SYMMETRIC_BODIES_H
#define KELMO_CIPHER_SYMMETRIC_BODIES_H

#include <cstdint>

namespace vrisk {

struct OptionEntry {
  int32_t id;
  int32_t value;
};

// Heap array of entries owned by the object; the runtime frees it when the
// block is released or reused, so type hooks leave it alone.
struct OptionList {
  OptionEntry* entries;
  int32_t count;
};

inline constexpr int kAesMaxScheduleWords = 120;

// AES key (type 56).
struct AesKeyBody {
  int32_t blockLength;  // 16, 24 or 32
  int32_t scheduleWords;
  uint32_t encryptSchedule[kAesMaxScheduleWords];
  uint32_t decryptSchedule[kAesMaxScheduleWords];
  OptionList options;
};

// DES or triple-DES key (type 54), block length 8.
struct DesKeyBody {
  int32_t keyCount;  // 1, 2 or 3
  uint32_t roundKeys[3][16][2];
  OptionList options;
};

// Types 67 and 68 have no constructor; their option list opens the body.
struct OptionHolderBody {
  OptionList options;
};

// The option list of an object of one of the option-holding types, or null
// for other types and for bodies too small to hold one.
OptionList* option_list_of(void* handle);
// Frees the option array and empties the list.
void release_options(OptionList* list);

}  // namespace vrisk

#endif
