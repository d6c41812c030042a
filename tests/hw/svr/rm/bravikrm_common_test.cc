// The catalog and error builders, and the connection object's creation of
// class control points by name.
#include <gtest/gtest.h>

#include <string>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw_class_fixture.h"

namespace hw_test {
namespace {

TEST(BravikrmCatalog, TextsCarryTheirNumbersAndOutOfRangeIndicesTheBadIdText) {
  for (int index = 1; index <= 13; ++index) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "0000-%03d ", index);
    const std::string text = bravikrm_msg_text(index);
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n') << index;
  }
  for (int index : {0, 14, -1}) {
    quelt_cu::ErrorPtr err(pkg_error(0x18031, index, "test", nullptr));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(cu_error_default_text(err.get()), "Bad message id for message set BRAVIKRM_set");
    EXPECT_EQ(cu_error_msg_num(err.get()), index);
  }
}

TEST(BravikrmCatalog, PkgErrorBuildsTheCatalogMessageWithItsArguments) {
  quelt_cu::ErrorPtr err(pkg_error(0x18031, 13, "f", nullptr, "place()", 191, "detail"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cu_error_id(err.get()), 0x18031);
  EXPECT_STREQ(cu_error_catalog(err.get()), "Vorda.BRAVIKRM.cat");
  EXPECT_EQ(cu_error_set(err.get()), 1);
  EXPECT_EQ(quelt_cu::errorMessage(err.get()),
            "0000-013 Operation error: place(), line 191: detail\n");
}

class BravikrmConnectionTest : public HWClassesFixture {};

TEST_F(BravikrmConnectionTest, CreateRccpMatchesTheClassNameExactly) {
  for (const char* name : {"vorda.hw_element", "Vorda.HW_Frame", "Vorda.hw_domain ", "Vorda.hw"}) {
    cu_error_t* err = nullptr;
    EXPECT_EQ(rmcp_->createRCCP(name, &err), nullptr) << name;
    quelt_cu::ErrorPtr owner(err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(cu_error_id(err), 0x10007);
    EXPECT_EQ(cu_error_msg_num(err), 3);
    EXPECT_EQ(quelt_cu::errorMessage(err), std::string("0000-003 Class name ") + name +
                                               " is not recognized by this resource manager.\n");
  }
  // The classes of the table are all there, each once.
  for (const HWResourceClass& row : resourceClasses) EXPECT_NE(rccp(row.name), nullptr);
  EXPECT_EQ(rmcp_->getRccps().size(), 4u);
}

}  // namespace
}  // namespace hw_test
