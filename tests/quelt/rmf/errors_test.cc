/*
 * Checks how common error ids and C++ exceptions become cu_error_t objects. Those objects belong
 * to the caller, so the tests hand them to an ErrorPtr, which releases them.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "quelt/rm/common_errors.h"
#include "quelt/rmf/RMErrors.h"
#include "support/recording_responses.h"

namespace {

TEST(CommonErrorsTest, TheDaemonsCommonIdsAreKnown) {
  for (int id : {0x10005, 0x10006, 0x10007, 0x10008, 0x1000e, 0x10014, 0x10015}) {
    const char* catalog = nullptr;
    const char* text = nullptr;
    int32_t set = 0, number = 0;
    ASSERT_EQ(rm_get_common_error(id, &catalog, &set, &number, &text), 0) << std::hex << id;
    EXPECT_STREQ(catalog, RM_COMMON_CATALOG);
    // The low 16 bits of an id are its message number: 0x10008 gives 8.
    EXPECT_EQ(number, id & 0xffff);
    cu_error_t* err = nullptr;
    quelt_rmf::RMPkgCommonError(id, "someFunction", &err);
    quelt_cu::ErrorPtr owner(err);
    auto answered = kelmo_test::describe(err);
    EXPECT_EQ(answered.error_id, id);
    EXPECT_EQ(answered.text, text);
  }
  EXPECT_NE(rm_get_common_error(0x1ffff, nullptr, nullptr, nullptr, nullptr), 0);
  // A non-null start value, never dereferenced, proves that an unknown id makes the call store
  // nullptr instead of leaving the pointer untouched.
  cu_error_t* err = reinterpret_cast<cu_error_t*>(1);
  quelt_rmf::RMPkgCommonError(0x1ffff, nullptr, &err);
  EXPECT_EQ(err, nullptr);
}

TEST(MapExceptionTest, ExceptionsBecomeErrorObjects) {
  std::runtime_error plain("disk %s full");
  quelt_cu::ErrorPtr mapped(quelt_rmf::RMMapExceptionToError(plain));
  auto answered = kelmo_test::describe(mapped.get());
  EXPECT_EQ(answered.error_id, 0x10001);
  // The exception's text is an argument, never a format.
  EXPECT_NE(answered.text.find("disk %s full"), std::string::npos);

  // Running out of memory has an id of its own, apart from the general 0x10001 above.
  quelt_cu::ErrorPtr no_memory(quelt_rmf::RMMapExceptionToError(std::bad_alloc()));
  EXPECT_EQ(cu_error_id(no_memory.get()), 0x10002);

  cu_error_t* carried = nullptr;
  cu_pkg_error_1(&carried, 0x18001, nullptr, "Other.cat", 1, 4, "carried %1$s\n", "text");
  quelt_cu::ErrorPtr carried_owner(carried);
  quelt_base::CErrorException with_error("failed", 3, carried);
  // Both carried_owner and from_carried release what they hold, so the mapping must return an
  // error its caller owns separately.
  quelt_cu::ErrorPtr from_carried(quelt_rmf::RMMapExceptionToError(with_error));
  EXPECT_EQ(kelmo_test::describe(from_carried.get()).text, "carried text\n");
}

}  // namespace
