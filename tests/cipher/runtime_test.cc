// The object runtime: making, reusing and disposing of blocks, reference
// counts, the type table, contexts, options, labels and the formatter. Run
// under AddressSanitizer, these tests also show that every block and every
// array the runtime hands out is freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "cipher/context_body.h"
#include "cipher/object_block.h"
#include "cipher/vrisk.h"

namespace {

// The hook's signature has no room for test state, so the count is global. A test that uses
// counting_hook sets it to 0 first, or it would see calls left over from an earlier test.
int hook_calls = 0;
void counting_hook(void*) {
  ++hook_calls;
}

// Owns a handle for the length of a test.
struct Handle {
  void* value = nullptr;
  // Vrisk_dispose sets the pointer to null when the last reference goes, so the loop drops all
  // references still on the block, including those behind other pointers to it. A Handle must not
  // be copied, since both copies would dispose the same block.
  ~Handle() {
    while (value != nullptr) Vrisk_dispose(&value);
  }
};

uint32_t capacity_of(void* handle) {
  return vrisk::header_of(handle)->capacity;
}

TEST(ObjectRuntime, DisposeDropsOneReferenceAndRunsTheHookAtZero) {
  hook_calls = 0;
  void* handle = Vrisk_new(nullptr, nullptr, Vrisk_T_SHA1, 28);
  ASSERT_NE(handle, nullptr);
  vrisk::header_of(handle)->hook = counting_hook;
  void* copy = handle;
  // The link raises the count from 1 to 2. The first dispose then returns 1 and leaves copy set
  // without running the hook; the second returns 0, sets handle to null and runs it. The return
  // value is thus the number of references left.
  EXPECT_EQ(Vrisk_link(handle), handle);
  EXPECT_EQ(Vrisk_dispose(&copy), 1);
  EXPECT_EQ(copy, handle) << "the handle stays set while references remain";
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(Vrisk_dispose(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(hook_calls, 1);

  EXPECT_EQ(Vrisk_dispose(nullptr), 0);
  EXPECT_EQ(Vrisk_dispose(&handle), 0);
  EXPECT_EQ(Vrisk_new(nullptr, nullptr, 1, -1), nullptr);
}

TEST(ObjectRuntime, MakeReusesASingleReferenceBlockThatIsLargeEnough) {
  hook_calls = 0;
  Handle context;
  ASSERT_EQ(Vrisk_getUnseededSwContext(&context.value), 0);
  Handle object;
  void* body = Vrisk_new(&object.value, context.value, Vrisk_T_AES_KEY, 100);
  ASSERT_EQ(body, object.value);
  vrisk::header_of(body)->hook = counting_hook;

  // 60 bytes fit: the same block, the new type, the old hook run and gone,
  // the capacity and the context kept.
  EXPECT_EQ(Vrisk_new(&object.value, nullptr, Vrisk_T_SHA256, 60), body);
  // The hook belonged to the contents as an AES key, so it has to run before the block changes
  // type and then be cleared; otherwise it would run again on the digest at disposal.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(Vrisk_getType(body), Vrisk_T_SHA256);
  EXPECT_EQ(capacity_of(body), 100u);
  EXPECT_EQ(vrisk::header_of(body)->context, context.value);
  EXPECT_EQ(vrisk::header_of(body)->hook, nullptr);
  EXPECT_EQ(vrisk::header_of(body)->references, 1);

  // 200 bytes do not: the old block goes and a new one takes its context.
  void* larger = Vrisk_new(&object.value, nullptr, Vrisk_T_SHA512, 200);
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(object.value, larger);
  EXPECT_EQ(capacity_of(larger), 200u);
  EXPECT_EQ(vrisk::header_of(larger)->context, context.value);

  // A shared block is never reused: one reference is dropped instead.
  void* other = Vrisk_link(larger);
  // Eight bytes would fit in 200, so it is the second reference alone that prevents reuse. object
  // gives up its reference and gets a new block; other keeps the old one with a count of 1, which
  // is why the last dispose returns 0.
  void* fresh = Vrisk_new(&object.value, nullptr, Vrisk_T_MD5, 8);
  EXPECT_NE(fresh, other);
  EXPECT_EQ(Vrisk_getType(other), Vrisk_T_SHA512);
  EXPECT_EQ(vrisk::header_of(other)->references, 1);
  EXPECT_EQ(Vrisk_dispose(&other), 0);
}

TEST(ObjectRuntime, CallerStorageImage) {
  // The header and the 28 byte body lie inside image, so the runtime has nothing to free. The hook
  // is Vrisk__illegalDispose, and the handle is not put into a Handle, whose destructor would
  // dispose it.
  vrisk::ObjectImage<28> image(Vrisk_T_SHA1, 28);
  EXPECT_EQ(Vrisk_getType(image.handle()), Vrisk_T_SHA1);
  EXPECT_EQ(capacity_of(image.handle()), 28u);
  EXPECT_EQ(vrisk::header_of(image.handle())->hook, Vrisk__illegalDispose);
  EXPECT_EQ(Vrisk_isA(image.handle(), Vrisk_T_DIGEST), Vrisk_T_SHA1);
}

// The parent of every code whose parent is not the root.
const std::map<int, int> kParents = {
    {2, 1},   {86, 1},  {7, 6},   {8, 7},   {9, 7},   {10, 6},  {11, 10}, {12, 10}, {13, 10},
    {14, 6},  {15, 14}, {16, 14}, {17, 14}, {27, 26}, {28, 26}, {29, 26}, {30, 26}, {31, 26},
    {32, 26}, {33, 26}, {89, 26}, {90, 26}, {39, 38}, {40, 38}, {41, 38}, {42, 38}, {43, 38},
    {44, 38}, {54, 53}, {56, 53}, {59, 53}, {60, 53}, {61, 53}, {62, 53}, {63, 53}, {64, 53},
    {65, 53}, {66, 53}, {67, 53}, {68, 53}, {80, 79}, {81, 79},
};

// A code missing from kParents hangs directly under the root, 0. The root is missing too and so is
// its own parent, which is why a climb must stop at 0: 9 gives 7, then 6, then 0.
int parent_of(int code) {
  const auto found = kParents.find(code);
  return found == kParents.end() ? 0 : found->second;
}

TEST(TypeTable, IsAOverEveryCode) {
  for (int code = 0; code < Vrisk_RTI_SIZE; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Vrisk_RTI[code], parent_of(code));
    Handle object;
    ASSERT_NE(Vrisk_new(&object.value, nullptr, code, 0), nullptr);
    std::vector<int> ancestors{code};
    while (ancestors.back() != 0) ancestors.push_back(parent_of(ancestors.back()));
    for (int other = 0; other < Vrisk_RTI_SIZE; ++other) {
      const bool ancestor = std::find(ancestors.begin(), ancestors.end(), other) != ancestors.end();
      // A match returns the object's own code, not the one asked for. For an object of code 0 a
      // match is therefore 0, so callers must compare with -1 and not test for nonzero.
      EXPECT_EQ(Vrisk_isA(object.value, other), ancestor ? code : -1) << "code " << other;
    }
    // A negative argument climbs that many levels and stays at the root once there: for code 9, -1
    // gives 7, -2 gives 6, and both -3 and -4 give 0. The longest chains in kParents need three
    // steps, so four goes past the root for all codes.
    for (int steps = 1; steps <= 4; ++steps) {
      const int reached = ancestors[std::min<size_t>(steps, ancestors.size() - 1)];
      EXPECT_EQ(Vrisk_isA(object.value, -steps), reached);
    }
  }
  Handle rsa;
  Vrisk_new(&rsa.value, nullptr, Vrisk_T_RSA_PUBLIC, 0);
  EXPECT_EQ(Vrisk_isA(rsa.value, 6), 8);
  EXPECT_EQ(Vrisk_isA(rsa.value, 10), -1);
  EXPECT_EQ(Vrisk_isA(rsa.value, -2), 6);
  EXPECT_EQ(Vrisk_isA(nullptr, 0), -1);
  EXPECT_EQ(Vrisk_getType(nullptr), Vrisk_ERR_BAD_ARGUMENT);
}

TEST(Contexts, SoftwareContextsOwnAGeneratorSeededUnlessMarked) {
  for (int flags : {0, 1}) {
    SCOPED_TRACE(flags);
    Handle context;
    ASSERT_EQ(Vrisk_internalGetDefaultContext(&context.value, flags), 0);
    EXPECT_EQ(Vrisk_getType(context.value), Vrisk_T_SW_CONTEXT);
    auto* body = static_cast<vrisk::SoftwareContextBody*>(context.value);
    // Seeding takes 20 entropy bytes: three collections of 8.
    EXPECT_EQ(body->entropy.count, flags == 1 ? 0 : 4);
    EXPECT_EQ(body->entropy.target == 0u, flags == 1);
    ASSERT_NE(body->generator, nullptr);
    EXPECT_EQ(Vrisk_getType(body->generator), Vrisk_T_RNG);
    EXPECT_EQ(vrisk::header_of(body->generator)->context, context.value);
    auto* generator = static_cast<vrisk::GeneratorBody*>(body->generator);
    EXPECT_EQ(generator->position, 21u);
    EXPECT_EQ(generator->reseedInterval, 128);
    EXPECT_EQ(generator->reseedPeriod, 30);
    EXPECT_EQ(generator->seeded, flags == 1 ? 0u : 1u);
    const bool marked = std::memcmp(generator, vrisk::kUnseededMarker, 43) == 0;
    EXPECT_EQ(marked, flags == 1);

    unsigned char out[4] = {1, 2, 3, 4};
    if (flags == 1) {
      EXPECT_EQ(Vrisk_rng(context.value, out, 4, nullptr), Vrisk_ERR_NO_RANDOMNESS);
      EXPECT_EQ(Vrisk_rng(body->generator, out, 4, nullptr), Vrisk_ERR_NO_RANDOMNESS);
      EXPECT_EQ(Vrisk_rngByte(context.value), Vrisk_ERR_NO_RANDOMNESS);
      EXPECT_EQ(out[0], 1);
    } else {
      EXPECT_EQ(Vrisk_rng(context.value, out, 4, nullptr), 4);
      EXPECT_EQ(Vrisk_rng(body->generator, out, 4, nullptr), 4);
      // The byte comes back as the return value, so 0 is a good result and a negative one is an
      // error.
      EXPECT_GE(Vrisk_rngByte(context.value), 0);
    }

    // Made again on the same handle, the block is reused and the old
    // generator released.
    void* first = context.value;
    // flags ^ 1 swaps 0 and 1, so the two passes cover the change from seeded to unseeded and
    // back.
    ASSERT_EQ(Vrisk_internalGetDefaultContext(&context.value, flags ^ 1), 0);
    EXPECT_EQ(context.value, first);
  }
}

TEST(Contexts, GeneratorsNeedASoftwareContext) {
  Handle coprocessor;
  ASSERT_EQ(Vrisk_getHobraContext(&coprocessor.value), 0);
  EXPECT_EQ(Vrisk_isA(coprocessor.value, Vrisk_T_CONTEXT), Vrisk_T_HOBRA_CONTEXT);
  EXPECT_NE(static_cast<vrisk::HobraContextBody*>(coprocessor.value)->block, nullptr);

  Handle generator;
  // A coprocessor context counts as a context for Vrisk_isA but cannot carry a generator, and a
  // null context is refused in the same way. Asking either for random bytes fails by type instead.
  EXPECT_EQ(Vrisk_rngNew(&generator.value, coprocessor.value, 1, 1), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_rngNew(&generator.value, nullptr, 1, 1), Vrisk_ERR_UNSUPPORTED);
  EXPECT_EQ(Vrisk_rng(coprocessor.value, nullptr, 1, nullptr), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_rngByte(nullptr), Vrisk_ERR_WRONG_TYPE);

  Handle context;
  ASSERT_EQ(Vrisk_getDefaultContext(&context.value), 0);
  ASSERT_EQ(Vrisk_rngNew(&generator.value, context.value, -5, -1), 0);
  auto* body = static_cast<vrisk::GeneratorBody*>(generator.value);
  EXPECT_EQ(body->reseedInterval, 0);
  EXPECT_EQ(body->reseedPeriod, 0);
}

TEST(Options, FlagAndValuedOptions) {
  Handle key;
  ASSERT_NE(Vrisk_new(&key.value, nullptr, Vrisk_T_DES_KEY, 512), nullptr);
  // The body must be cleared before the first option is set; clearing it later would lose the list
  // and leak its entries.
  std::memset(key.value, 0, 512);
  const int flag = Vrisk_FLAG_OPTION_LIMIT + 1;

  EXPECT_EQ(Vrisk_getOption(key.value, flag, 0), Vrisk_ERR_NOT_FOUND);
  EXPECT_EQ(Vrisk_setOption(key.value, flag, 1), 0);
  // Ids above the limit collect flags. The first set of an id returns 0, later ones the resulting
  // value: 1 and then 4 combine to 5. Unsetting 1 returns what is left, 4, and keeps the entry.
  EXPECT_EQ(Vrisk_setOption(key.value, flag, 4), 5);
  EXPECT_EQ(Vrisk_getOption(key.value, flag, 0), 5);
  EXPECT_EQ(Vrisk_unsetOption(key.value, flag, 1), 4);

  const int valued = Vrisk_FLAG_OPTION_LIMIT;  // the limit itself is valued
  EXPECT_EQ(Vrisk_setOption(key.value, valued, 10), 0);
  EXPECT_EQ(Vrisk_setOption(key.value, 7, 0), 0);
  // Reading with a value asks whether it is the stored one, 1 for yes and 0 for no; reading with
  // -1 returns the stored value, here 10.
  EXPECT_EQ(Vrisk_getOption(key.value, valued, 10), 1);
  EXPECT_EQ(Vrisk_getOption(key.value, valued, 11), 0);
  EXPECT_EQ(Vrisk_getOption(key.value, valued, -1), 10);
  EXPECT_EQ(Vrisk_setOption(key.value, valued, 12), 12);
  EXPECT_EQ(Vrisk_unsetOption(key.value, valued, 11), 0) << "no match, nothing removed";
  EXPECT_EQ(Vrisk_getOption(key.value, valued, -1), 12);
  EXPECT_EQ(Vrisk_unsetOption(key.value, 7, -1), 0) << "-1 with a stored 0 removes nothing";
  EXPECT_EQ(Vrisk_unsetOption(key.value, valued, 12), 1);
  EXPECT_EQ(Vrisk_getOption(key.value, valued, -1), Vrisk_ERR_NOT_FOUND);
  EXPECT_EQ(Vrisk_getOption(key.value, flag, 0), 4) << "other entries stay";
  // A stored 0 is still an entry: it reads as 0 and not as Vrisk_ERR_NOT_FOUND until it is unset
  // with its exact value.
  EXPECT_EQ(Vrisk_getOption(key.value, 7, -1), 0);
  EXPECT_EQ(Vrisk_unsetOption(key.value, 7, 0), 1);
  EXPECT_EQ(Vrisk_unsetOption(key.value, 7, 0), Vrisk_ERR_NOT_FOUND);
}

TEST(Options, OnlyOptionHoldingTypesHaveThem) {
  Handle digest;
  Vrisk_new(&digest.value, nullptr, Vrisk_T_SHA1, 28);
  EXPECT_EQ(Vrisk_setOption(digest.value, 1, 1), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_getOption(digest.value, 1, 1), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_unsetOption(digest.value, 1, 1), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_setOption(nullptr, 1, 1), Vrisk_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Vrisk_getOption(nullptr, 1, 1), Vrisk_ERR_BAD_ARGUMENT);

  // Each holder keeps its own list; all of them are freed with their block,
  // also when the block is reused for another type.
  for (int type : {Vrisk_T_AES_KEY, Vrisk_T_OPTIONS_67, Vrisk_T_OPTIONS_68}) {
    Handle holder;
    ASSERT_NE(Vrisk_new(&holder.value, nullptr, type, 1024), nullptr);
    std::memset(holder.value, 0, 1024);
    for (int id = 0; id < 40; ++id) EXPECT_EQ(Vrisk_setOption(holder.value, id, id), 0);
    EXPECT_EQ(Vrisk_getOption(holder.value, 39, -1), 39);
    // The smaller digest fits, so the block is reused. The list has to be freed here: at the final
    // dispose the type is a digest, which tells the runtime of no list to free.
    if (type == Vrisk_T_OPTIONS_68) Vrisk_new(&holder.value, nullptr, Vrisk_T_SHA1, 28);
  }
  // A body too small for the list is treated as having none.
  Handle tiny;
  Vrisk_new(&tiny.value, nullptr, Vrisk_T_AES_KEY, 8);
  EXPECT_EQ(Vrisk_setOption(tiny.value, 1, 1), Vrisk_ERR_WRONG_TYPE);
}

// Bodies are not cleared when made, but the option list and the label are
// freed by the runtime, so they must start empty even in a block that held
// other bytes: a reused block, and a fresh one from memory that malloc hands
// back uncleared.
TEST(ObjectRuntime, NewObjectsStartWithoutOptionsOrLabels) {
  constexpr int kBody = 256;
  for (int type : {Vrisk_T_OPTIONS_67, Vrisk_T_OPTIONS_68, Vrisk_T_KEY_ENTRY, Vrisk_T_CERTIFICATE,
                   Vrisk_T_BLOB}) {
    SCOPED_TRACE(type);
    Handle reused;
    ASSERT_NE(Vrisk_new(&reused.value, nullptr, Vrisk_T_BYTES, kBody), nullptr);
    std::memset(reused.value, 0xA5, kBody);
    // The freed memory has the size of a header plus body, so malloc is likely to hand it to the
    // next Vrisk_new. That is not certain: AddressSanitizer holds freed memory back for a while,
    // and the check then runs on other memory.
    void* fresh_memory = std::malloc(vrisk::kHeaderSize + kBody);
    ASSERT_NE(fresh_memory, nullptr);
    std::memset(fresh_memory, 0x5A, vrisk::kHeaderSize + kBody);
    std::free(fresh_memory);
    Handle fresh;
    ASSERT_NE(Vrisk_new(&fresh.value, nullptr, type, kBody), nullptr);
    const void* old_body = reused.value;
    // The size is the same and there is one reference, so the old body comes back. A list or label
    // pointer not reset would be made of 0xA5 bytes, to be followed on lookup or freed on
    // disposal.
    ASSERT_EQ(Vrisk_new(&reused.value, nullptr, type, kBody), old_body);
    for (void* object : {fresh.value, reused.value}) {
      if (type == Vrisk_T_OPTIONS_67 || type == Vrisk_T_OPTIONS_68) {
        EXPECT_EQ(Vrisk_getOption(object, 3, -1), Vrisk_ERR_NOT_FOUND);
        EXPECT_EQ(Vrisk_setOption(object, 3, 9), 0);
        EXPECT_EQ(Vrisk_getOption(object, 3, -1), 9);
      } else {
        EXPECT_EQ(Vrisk_label_utf8(object), nullptr);
        EXPECT_EQ(Vrisk_setLabel_utf8(object, "entry"), 0);
      }
    }
  }  // disposing frees exactly what was set
}

TEST(Labels, LabelledTypesCopyAndReplaceTheirText) {
  for (int type : {Vrisk_T_KEY_ENTRY, Vrisk_T_CERTIFICATE, Vrisk_T_BLOB}) {
    Handle object;
    ASSERT_NE(Vrisk_new(&object.value, nullptr, type, 256), nullptr);
    std::memset(object.value, 0, 256);
    EXPECT_EQ(Vrisk_label_utf8(object.value), nullptr);
    EXPECT_EQ(Vrisk__label_address(object.value), static_cast<char**>(object.value));
    char text[] = "first";
    EXPECT_EQ(Vrisk_setLabel_utf8(object.value, text), 0);
    text[0] = 'F';
    EXPECT_STREQ(Vrisk_label_utf8(object.value), "first") << "a copy, not the caller's text";
    EXPECT_EQ(Vrisk_setLabel_utf8(object.value, "second \xc3\xa9"), 0);
    EXPECT_STREQ(Vrisk_label_utf8(object.value), "second \xc3\xa9");
  }
  Handle other;
  Vrisk_new(&other.value, nullptr, Vrisk_T_CRL, 64);
  EXPECT_EQ(Vrisk_setLabel_utf8(other.value, "x"), Vrisk_ERR_WRONG_TYPE);
  EXPECT_EQ(Vrisk_label_utf8(other.value), nullptr);
  EXPECT_EQ(Vrisk__label_address(other.value), nullptr);
}

TEST(Snprintf, StoresWhatFitsAndReportsOverflow) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof(buffer));
  // Unlike the C function, an overflow returns -1 and not the length needed. The size counts the
  // ending zero: abcd needs 5 bytes, so 4 stores abc and returns -1, while 5 stores it whole and
  // returns 4. Size 0 writes nothing.
  EXPECT_EQ(Vrisk_snprintf(buffer, 0, "%s", "abc"), -1);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(Vrisk_snprintf(buffer, 4, "%s", "abcd"), -1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(Vrisk_snprintf(buffer, 5, "%s", "abcd"), 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(Vrisk_snprintf(buffer, 8, "%d-%x", 12, 255), 5);
  EXPECT_STREQ(buffer, "12-ff");
}

}  // namespace
