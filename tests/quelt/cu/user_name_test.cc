/*
 * Checks user id 0's login name and, for an unassigned id, its decimal digits.
 */
#include "quelt/cu/user_name.h"

#include <gtest/gtest.h>
#include <pwd.h>

TEST(UserName, IsTheLoginNameOrTheNumberWhenThereIsNone) {
  EXPECT_EQ(quelt_cu::userName(0), "root");
  uid_t unused = 4000000000u;
  while (getpwuid(unused)) ++unused;
  EXPECT_EQ(quelt_cu::userName(unused), std::to_string(unused));
}
