// The define and modify rules of the element class, as one table of cases
// with the answers the rules give (message, place, line and detail), and
// the frame links that define and modify make.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "hw/svr/rm/hw_element.h"
#include "hw/svr/rm/hw_frame.h"
#include "hw_class_fixture.h"

namespace hw_test {
namespace {

// Checks which defines and modifies of an element are accepted, what a refusal answers, and how
// frames and links follow from the accepted ones. Cases that need just an answer are rows of
// ruleCases(), and gtest runs ElementRuleCaseTest once for each row. A row's existing elements are
// defined first, then its request runs as a define or as a modify of the first of them. The tests
// on ElementRulesTest look at stored state instead: they list the frames, which come back in the
// order they were created, and compare them with the handle kept on each element.
constexpr const char* kElement = "Vorda.hw_element";
constexpr const char* kFrame = "Vorda.hw_frame";

Attrs element(const std::string& kind, const std::string& ip, const std::string& mtms,
              const std::string& slot) {
  Attrs attrs;
  attrs.str(kElementTypeId, kind)
      .str(kElementIpAId, ip)
      .str(kElementIpBId, ip + "b")
      .str(kElementMtmsId, mtms)
      .str(kElementSlotId, slot);
  return attrs;
}

// One case: elements defined first, then a define or a modify of the first
// of them, and the answer: message 0 for success, else the message number,
// its error id and its full text.
struct RuleCase {
  // Also the source of the gtest name, see caseName(), so it must stay unique after punctuation
  // and spaces become underscores.
  const char* name;
  // Each must be accepted by itself, in this order. A modify acts on the first; a duplicate define
  // is expected to answer the handle of the last.
  std::vector<Attrs> existing;
  bool modify;
  Attrs request;
  // A value of -1 marks a refusal without a message number to compare; error_id is still checked.
  int msg;
  int32_t error_id;
  // Left empty, the text is not compared, as in the row for a frame id of the wrong type.
  std::string text;
};

std::vector<RuleCase> ruleCases() {
  // Shared by two rows, because a missing kind is answered like a wrong one and not with message
  // 5, which other missing attributes get. The texts in this table include the place and line
  // number that the rules put into their messages, so they must match character for character.
  const std::string bad_kind =
      "0000-012 Parameter error: hw_elementRccp::defineResource(), line 306: Vorda.hw_element "
      "Element_Type is not \"DARV\", \"MARDO\" or \"IB_SWITCH\"\n";
  return {
      {"kind in lower case",
       {},
       false,
       element("darv", "10.0.0.1", "M1", "A"),
       12,
       0x18031,
       bad_kind},
      {"kind missing",
       {},
       false,
       Attrs()
           .str(kElementIpAId, "1")
           .str(kElementIpBId, "2")
           .str(kElementMtmsId, "M")
           .str(kElementSlotId, "A"),
       12,
       0x18031,
       bad_kind},
      {"second DARV of one serial and slot",
       {element("DARV", "10.0.0.1", "M1", "A")},
       false,
       element("DARV", "10.0.0.2", "M1", "A"),
       6,
       0x18031,
       "0000-006 An object with resource \"Element_Type=DARV,Element_MTMS=M1,Element_Slot=A\" "
       "already exists in resource class \"Vorda.hw_element\".\n"},
      {"DARV of one serial in another slot",
       {element("DARV", "10.0.0.1", "M1", "A")},
       false,
       element("DARV", "10.0.0.1", "M1", "B"),
       0,
       0,
       ""},
      {"switches in one slot with other addresses",
       {element("IB_SWITCH", "10.0.0.1", "S", "1")},
       false,
       element("IB_SWITCH", "10.0.0.2", "S", "1"),
       0,
       0,
       ""},
      {"switch of a known address",
       {element("IB_SWITCH", "10.0.0.1", "S", "1")},
       false,
       element("IB_SWITCH", "10.0.0.1", "T", "2"),
       6,
       0x18031,
       "0000-006 An object with resource \"Element_Type=IB_SWITCH,Element_IP_A=10.0.0.1\" already "
       "exists in resource class \"Vorda.hw_element\".\n"},
      {"must-carry attribute missing",
       {},
       false,
       Attrs()
           .str(kElementTypeId, "MARDO")
           .str(kElementIpAId, "1")
           .str(kElementIpBId, "2")
           .str(kElementSlotId, "A"),
       5,
       0x18031,
       "0000-005 Attribute \"Element_MTMS\" must be specified when defining a new resource.\n"},
      {"may-not-carry attribute given",
       {},
       false,
       element("MARDO", "1", "M", "A").u32(kHWVarietyId, 1),
       1,
       0x18031,
       "0000-001 Attribute \"Variety\" cannot be specified when defining a new resource.\n"},
      {"switch modified without its address",
       {element("IB_SWITCH", "10.0.0.1", "S", "1")},
       true,
       Attrs().str(kElementCecNameId, "cec"),
       12,
       0x18031,
       "0000-012 Parameter error: hw_elementRcp::setAttributeValues(), line 894: You must include "
       "Element_IP_A when modifying \"Vorda.hw_element=IB_SWITCH\"\n"},
      {"switch keeps its own address",
       {element("IB_SWITCH", "10.0.0.1", "S", "1")},
       true,
       Attrs().str(kElementIpAId, "10.0.0.1"),
       0,
       0,
       ""},
      {"switch takes another switch's address",
       {element("IB_SWITCH", "10.0.0.1", "S", "1"), element("IB_SWITCH", "10.0.0.2", "S", "2")},
       true,
       Attrs().str(kElementIpAId, "10.0.0.2"),
       6,
       0x18031,
       "0000-006 An object with resource \"Element_Type=IB_SWITCH,Element_IP_A=10.0.0.2\" already "
       "exists in resource class \"Vorda.hw_element\".\n"},
      {"service processor given a frame id and a frame serial",
       {element("MARDO", "10.0.0.1", "M1", "A")},
       true,
       Attrs().u32(kElementFrameIdId, 3).str(kElementDarvMtmsId, "D1"),
       13,
       0x18031,
       "0000-013 Operation error: hw_elementRcp::setAttributeValues(), line 946: You can not "
       "specify both \"Element_DARV_MTMS\" and \"Element_Frame_ID\" when modifying "
       "\"Vorda.hw_element=MARDO\"\n"},
      {"service processor moved onto another's slot",
       {element("MARDO", "10.0.0.1", "M1", "A"), element("MARDO", "10.0.0.2", "M1", "B")},
       true,
       Attrs().str(kElementSlotId, "B"),
       6,
       0x18031,
       "0000-006 An object with resource \"Element_Type=MARDO,Element_MTMS=M1,Element_Slot=B\" "
       "already exists in resource class \"Vorda.hw_element\".\n"},
      {"kind changed",
       {element("DARV", "10.0.0.1", "M1", "A")},
       true,
       Attrs().str(kElementTypeId, "MARDO"),
       12,
       0x18031,
       "0000-012 Parameter error: hw_elementRcp::setAttributeValues(), line 880: You can not "
       "change \"Element_Type\" when modifying \"Vorda.hw_element\"\n"},
      {"kind given unchanged",
       {element("DARV", "10.0.0.1", "M1", "A")},
       true,
       Attrs().str(kElementTypeId, "DARV").str(kElementCecNameId, "c"),
       0,
       0,
       ""},
      {"frame id of the wrong type",
       {element("DARV", "10.0.0.1", "M1", "A")},
       true,
       Attrs().str(kElementFrameIdId, "5"),
       -1,
       0x10014,
       ""},
  };
}

class ElementRulesTest : public HWClassesFixture {};
// WithParamInterface supplies GetParam() without a second ::testing::Test base, which
// TestWithParam would bring in beside the one from the fixture.
class ElementRuleCaseTest : public HWClassesFixture,
                            public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ElementRuleCaseTest, AnswersItsMessage) {
  const RuleCase& rule = GetParam();
  {
    std::vector<qz_resource_handle_t> existing;
    // A failed setup define stops the test here, so a later refusal can be put down to the request
    // itself.
    for (const Attrs& attrs : rule.existing) {
      Defined made = define(kElement, attrs);
      ASSERT_TRUE(made.ok) << made.error.text;
      existing.push_back(made.handle);
    }
    // Counted after the setup, so that a refused define can be shown to add no row.
    const size_t rows_before = resources(kElement).size();
    if (!rule.modify) {
      Defined answer = define(kElement, rule.request);
      if (rule.msg == 0) {
        EXPECT_TRUE(answer.ok) << answer.error.text;
        return;
      }
      EXPECT_EQ(answer.error.error_id, rule.error_id);
      if (rule.msg > 0) {
        EXPECT_EQ(answer.error.msg_num, rule.msg);
      }
      if (!rule.text.empty()) {
        EXPECT_EQ(answer.error.text, rule.text);
      }
      // A duplicate answers the existing element's handle, a bad kind none.
      EXPECT_EQ(answer.has_handle, rule.msg == 6);
      // The rows with a duplicate define have one existing element, so the last one is the element
      // it collides with.
      if (rule.msg == 6) {
        EXPECT_TRUE(sameHandle(answer.handle, existing.back()));
      }
      EXPECT_EQ(resources(kElement).size(), rows_before);
      return;
    }
    // Kept to show that a refused modify stores nothing. The row that modifies a switch without
    // its address sends the CEC name "cec", which must not appear afterwards.
    const std::string cec_before = storedString(kElement, existing.front(), kElementCecNameId);
    kelmo_test::RecordingIdResponse answer = modify(kElement, existing.front(), rule.request);
    // An empty answer would otherwise pass the success loop below without a single check.
    ASSERT_FALSE(answer.ids_.empty());
    if (rule.msg == 0) {
      for (const kelmo_test::AnsweredId& id : answer.ids_) EXPECT_FALSE(id.failed) << id.error.text;
      return;
    }
    // A refusal by the rules is answered once for the whole request: the row with both a frame id
    // and a frame serial sends two attributes and gets one answer.
    ASSERT_EQ(answer.ids_.size(), 1u);
    EXPECT_TRUE(answer.ids_[0].failed);
    EXPECT_EQ(answer.ids_[0].error.error_id, rule.error_id);
    if (rule.msg > 0) {
      EXPECT_EQ(answer.ids_[0].id, kElementTypeId);  // whatever attribute caused it
      EXPECT_EQ(answer.ids_[0].error.msg_num, rule.msg);
    }
    if (!rule.text.empty()) {
      EXPECT_EQ(answer.ids_[0].error.text, rule.text);
    }
    EXPECT_EQ(storedString(kElement, existing.front(), kElementCecNameId), cec_before);
  }
}

// Gtest accepts only letters, digits and underscores here, so "may-not-carry attribute given"
// becomes "may_not_carry_attribute_given". The cast matters because isalnum is undefined for
// negative char values.
std::string caseName(const ::testing::TestParamInfo<RuleCase>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// The table is built while gtest registers the tests, before a fixture exists. That works because
// the requests own their values and need neither the root nor the classes.
INSTANTIATE_TEST_SUITE_P(DefineAndModify, ElementRuleCaseTest, ::testing::ValuesIn(ruleCases()),
                         caseName);

TEST_F(ElementRulesTest, DefineCreatesAndLinksTheFrameOfTheBulkPowerUnit) {
  Defined with_id = define(kElement, element("DARV", "1", "D7", "A").u32(kElementFrameIdId, 7));
  ASSERT_TRUE(with_id.ok) << with_id.error.text;
  // A frame id of 0 is accepted and still creates a frame for the serial D0.
  Defined without_id = define(kElement, element("DARV", "2", "D0", "A").u32(kElementFrameIdId, 0));
  ASSERT_TRUE(without_id.ok) << without_id.error.text;
  std::vector<qz_resource_handle_t> frames = resources(kFrame);
  // One frame for each serial, in the order of the defines: frames[0] belongs to D7 and frames[1]
  // to D0.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(storedString(kFrame, frames[0], kFrameDarvMtmsId), "D7");
  EXPECT_EQ(storedUint32(kFrame, frames[0], kFrameIdId), 7u);
  EXPECT_EQ(storedUint32(kFrame, frames[1], kFrameIdId), 0u);
  quelt_cu::OwnedValue link = stored(kElement, with_id.handle, kElementFrameRHId);
  ASSERT_EQ(link.type(), QZ_RSRC_HANDLE_PTR);
  EXPECT_TRUE(sameHandle(*link.value().ptr_rsrc_handle, frames[0]));

  // A service processor of that frame links to it and creates none; the
  // handle a client gives for the link gives way to the frame's.
  qz_resource_handle_t bogus{1, 2, 3, 4, 5};
  // The frame is found through the DARV serial D7, not through the processor's own serial P1.
  Defined processor = define(kElement, element("MARDO", "3", "P1", "A")
                                           .str(kElementDarvMtmsId, "D7")
                                           .handle(kElementFrameRHId, bogus));
  ASSERT_TRUE(processor.ok) << processor.error.text;
  EXPECT_EQ(resources(kFrame).size(), 2u);
  link = stored(kElement, processor.handle, kElementFrameRHId);
  ASSERT_EQ(link.type(), QZ_RSRC_HANDLE_PTR);
  EXPECT_TRUE(sameHandle(*link.value().ptr_rsrc_handle, frames[0]));
}

TEST_F(ElementRulesTest, ElementsWithoutAFrameKeyAreNotLinked) {
  Defined processor =
      define(kElement, element("MARDO", "1", "P1", "A").str(kElementDarvMtmsId, ""));
  Defined a_switch = define(kElement, element("IB_SWITCH", "2", "S1", "A"));
  // With both defines known to have succeeded, the QZ_NONE below means a missing link and not a
  // missing element.
  ASSERT_TRUE(processor.ok && a_switch.ok);
  EXPECT_TRUE(resources(kFrame).empty());
  EXPECT_EQ(stored(kElement, processor.handle, kElementFrameRHId).type(), QZ_NONE);
}

TEST_F(ElementRulesTest, ModifySetsFrameIdsAndRelinks) {
  Defined unit = define(kElement, element("DARV", "1", "D1", "A"));
  // Slot B matters for the last step: there the first unit takes the serial D2 while keeping slot
  // A, and equal slots would make the two units duplicates.
  Defined other_unit = define(kElement, element("DARV", "2", "D2", "B").u32(kElementFrameIdId, 9));
  Defined processor =
      define(kElement, element("MARDO", "3", "P1", "A").str(kElementDarvMtmsId, "D1"));
  ASSERT_TRUE(unit.ok && other_unit.ok && processor.ok);
  std::vector<qz_resource_handle_t> frames = resources(kFrame);
  // The two units made one frame each and the processor none. From here on frames[0] is the frame
  // of D1 and frames[1] that of D2, which carries id 9. The handles stay valid for the whole test,
  // as later steps change values of the frames and not the frames themselves.
  ASSERT_EQ(frames.size(), 2u);
  // The handle is copied out because link owns its storage and ends with the call. An element
  // without a link gives an all-zero handle, so the comparison with a real frame fails instead of
  // reading through a wrong pointer.
  auto linkOf = [&](const qz_resource_handle_t& element_handle) {
    quelt_cu::OwnedValue link = stored(kElement, element_handle, kElementFrameRHId);
    return link.type() == QZ_RSRC_HANDLE_PTR ? *link.value().ptr_rsrc_handle
                                             : qz_resource_handle_t{};
  };

  // A bulk power unit given only a frame id sets it on its own frame.
  modify(kElement, unit.handle, Attrs().u32(kElementFrameIdId, 5));
  EXPECT_EQ(storedUint32(kFrame, frames[0], kFrameIdId), 5u);
  EXPECT_TRUE(sameHandle(linkOf(unit.handle), frames[0]));

  // A service processor relinks by frame id, and by serial with frame id 0.
  modify(kElement, processor.handle, Attrs().u32(kElementFrameIdId, 9));
  // Id 9 belongs to the frame of D2, so the processor leaves frames[0], to which its serial D1 had
  // tied it.
  EXPECT_TRUE(sameHandle(linkOf(processor.handle), frames[1]));
  // An id of 0 does not count as a choice of frame, so the serial decides. A nonzero id together
  // with a serial is refused with message 13, as the table shows for 3 and "D1".
  modify(kElement, processor.handle,
         Attrs().u32(kElementFrameIdId, 0).str(kElementDarvMtmsId, "D1"));
  EXPECT_TRUE(sameHandle(linkOf(processor.handle), frames[0]));

  // A frame id that no frame carries changes no link and is no error.
  kelmo_test::RecordingIdResponse answer =
      modify(kElement, processor.handle, Attrs().u32(kElementFrameIdId, 42));
  for (const kelmo_test::AnsweredId& id : answer.ids_) EXPECT_FALSE(id.failed);
  EXPECT_TRUE(sameHandle(linkOf(processor.handle), frames[0]));
  // The id is stored on the element although no frame matched, so an element's own frame id can
  // differ from its frame's: 42 here, while the linked frame carries 5.
  EXPECT_EQ(storedUint32(kElement, processor.handle, kElementFrameIdId), 42u);

  // A bulk power unit given a new serial and a frame id: the frame of the
  // new serial gets the id and the unit moves to it.
  modify(kElement, unit.handle, Attrs().str(kElementMtmsId, "D2").u32(kElementFrameIdId, 11));
  // The id is written to the frame of the new serial, replacing the 9 it had from its own unit;
  // the frame of D1 is not the one that gets 11.
  EXPECT_EQ(storedUint32(kFrame, frames[1], kFrameIdId), 11u);
  EXPECT_TRUE(sameHandle(linkOf(unit.handle), frames[1]));
}

}  // namespace
}  // namespace hw_test
