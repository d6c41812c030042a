// The catalog and error builders, and the connection object's creation of
// class control points by name.
#include <gtest/gtest.h>

#include <string>

#include "hw/svr/rm/BRAVIKRM.h"
#include "hw_class_fixture.h"

namespace hw_test {
namespace {

// Checks the numbered message texts and the errors pkg_error builds from them, then the trace
// lines written by e_handler and vexrminfo_trace, and last how createRCCP treats names it does not
// know. The trace tests share a fixture that points the process-wide trace manager at a file under
// a temporary root and reads that file back. The connection test works on the rmcp_ object that
// HWClassesFixture supplies.
TEST(BravikrmCatalog, TextsCarryTheirNumbersAndOutOfRangeIndicesTheBadIdText) {
  for (int index = 1; index <= 13; ++index) {
    char prefix[16];
    // %03d pads the index, so 1 gives "0000-001 " and 13 gives "0000-013 ": nine characters and
    // the terminator.
    std::snprintf(prefix, sizeof prefix, "0000-%03d ", index);
    const std::string text = bravikrm_msg_text(index);
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n') << index;
  }
  // 0 and 14 lie just outside the range 1 to 13. The text is replaced for them, but the error
  // still carries the index that was asked for.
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

// The daemon's trace component writing to a file under a temporary root.
class BravikrmTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pTrace = quelt_base::CTraceManager::newComponent(BRAVIKRM_TRACE_COMPONENT, traceCategories,
                                                     numberOfCategories);
    quelt_base::CTraceManager::setTraceSpec(BRAVIKRM_TRACE_SPEC);
    quelt_base::CTraceManager::setTraceFile(root_.at("/trace"));
  }
  // The trace manager outlives the test, so its file is unset here, while root_ still exists;
  // root_ goes only after TearDown.
  void TearDown() override {
    quelt_base::CTraceManager::setTraceFile("");
    pTrace = nullptr;
  }
  std::string trace() const { return root_.read("/trace"); }
  kelmo_test::TempRoot root_;
};

TEST_F(BravikrmTraceTest, EHandlerTracesTheLastPlatformErrorAsTheMessage) {
  ASSERT_EQ(cu_set_error_1(0x20001, nullptr, "qzmc.cat", 1, 9, "session refused by %s", "qznoxeld"),
            0);
  e_handler(nullptr, 8, 588, "mc_start_session()");
  const std::string text = trace();
  const std::string message =
      "0000-008 Resource Manager API error: mc_start_session(), line 588: session refused by "
      "qznoxeld";
  size_t first = text.find(message);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(message, first + 1), std::string::npos);  // written twice
  EXPECT_LT(text.find("point 30"), first);
  EXPECT_GT(text.find("point 31"), first);
}

TEST_F(BravikrmTraceTest, InformationLinesFollowTheInfoLevel) {
  vexrminfo_trace("set_manager_configured: vMC.val_uint32 = %d, found = %d", 0, 1);
  EXPECT_NE(trace().find("_BKD:Info set_manager_configured: vMC.val_uint32 = 0, found = 1"),
            std::string::npos)
      << trace();
  quelt_base::CTraceManager::setTraceSpec("*:Errors=255,_BKD:Info=0");
  vexrminfo_trace("not %s", "written");
  EXPECT_EQ(trace().find("not written"), std::string::npos);
}

class BravikrmConnectionTest : public HWClassesFixture {};

TEST_F(BravikrmConnectionTest, CreateRccpMatchesTheClassNameExactly) {
  // One name each for wrong case at the start, wrong case later on, a trailing blank and a mere
  // prefix of a class name.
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
  // The count also shows that the refused names above added nothing to the list.
  EXPECT_EQ(rmcp_->getRccps().size(), 4u);
}

}  // namespace
}  // namespace hw_test
