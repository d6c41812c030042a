// The node-group class in-process on the real framework, registry and a
// real node-table store: define and its refusals, expansion with nesting and
// exclusions, the set request and the actions, the managed-node callbacks,
// the delayed recomputation, and the Noxel node-group table kept in step.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "node_group_fixture.h"
#include "quelt/cu/root.h"
#include "support/registry_write_lock.h"
#include "tesk/teskrm/TESKRMRmcp.h"

namespace {

using kelmo_test::Kind;
using kelmo_test::kTestNodeId;
using kelmo_test::RecordingActionResponse;
using kelmo_test::RecordingHandleResponse;
using kelmo_test::RecordingValueResponse;
using kelmo_test::stringAttr;
using kelmo_test::Strings;
using kelmo_test::uint32Attr;

// Gives the tests a node-group class that is already running on the fixture's table store. Its
// helpers turn the trace and the pushed reports into plain counts and strings that can be compared
// in one expectation.
class NodeGroupTest : public kelmo_test::NodeGroupFixture {
 protected:
  // The base SetUp has to run first, as it installs the table store as the backend that the class
  // finds when startGroups creates it. NodeGroupDelayTest repeats these two steps itself in order
  // to get a clock in between.
  void SetUp() override {
    NodeGroupFixture::SetUp();
    startGroups();
  }

  // Waits (on the real clock) until the condition holds, at most 5 s.
  template <typename Condition>
  bool eventually(Condition condition) {
    // 500 polls with 10 ms of sleep give the 5 s, plus whatever the condition itself takes. A
    // condition that holds at once costs no sleep.
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, so that a change made during it still counts.
    return condition();
  }

  // Counts occurrences of the text anywhere in the trace, not whole lines, so a fragment of a
  // message is enough. The trace holds everything since the test began; a test that is interested
  // in one step takes the count before it and subtracts.
  int traceCount(const std::string& line) {
    const std::string all = trace();
    int n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

  // Starts monitoring both dynamic attributes of a group. The group must exist, as the result of
  // group() is used without a check.
  void monitorMembership(const std::string& name) {
    RecordingValueResponse response;
    const auto entries = kelmo_test::monitoring({kNGDynConfigChanged, kNGDynMembershipChanged});
    group(name)->startMonitoringResourceAttrs(&response, entries.data(),
                                              static_cast<uint32_t>(entries.size()));
    // Drops what was pushed up to here, the start of monitoring included, so that the next take
    // sees later changes alone.
    link_.clear();
  }

  // The MembershipChanged reports pushed since the last take, as
  // "added|deleted|current" with comma lists.
  Strings membershipReports() {
    // Taking the reports uses them up: ConfigChanged reports that arrive in between are skipped
    // here and are gone for a later take, so a test that wants both has to walk link_.take()
    // itself.
    Strings out;
    for (const auto& report : link_.take())
      for (const auto& [id, value] : report.attributes) {
        if (report.kind != Kind::kDynamicResourceAttrs || id != kNGDynMembershipChanged) continue;
        const qz_structured_data_t* sd = value.value().ptr_sd;
        // The text starts with the two counts, ahead of the lists. "1/0|gamma||alpha,gamma" reads:
        // one added, none deleted; added gamma; an empty deleted list; current members alpha and
        // gamma.
        std::string text = std::to_string(sd->elements[0].value.val_int32) + "/" +
                           std::to_string(sd->elements[1].value.val_int32);
        for (int i = 2; i < 5; ++i) {
          text += "|";
          const qz_array_t* list = sd->elements[i].value.ptr_array;
          // A null list and an empty one both leave the field between the bars empty.
          for (uint32_t j = 0; list && j < list->element_count; ++j)
            text += (j ? "," : "") + std::string(list->elements[j].ptr_char);
        }
        out.push_back(text);
      }
    return out;
  }
};

// Follows the defaults of a group through to the Noxel table, for a group with neither members nor
// selection and for one with a selection, and then tries a name that contains selection syntax.
TEST_F(NodeGroupTest, DefineStoresDefaultsAndEntersTheNoxelTable) {
  addNode({"alpha", 0x11});
  addNode({"beta", 0x12});
  ASSERT_EQ(define("plain").error.error_id, 0);
  EXPECT_EQ(expanded("plain"), Strings{});
  ColumnValues row({"ValidateNodes", "NodeIDs", "Variety"});
  row.readByHandle(groups_->resourceTable(), *group("plain")->getResourceHandle());
  // Without a selection ValidateNodes defaults to 0. The group "all" below, defined with a
  // selection and no ValidateNodes either, gets 1.
  EXPECT_EQ(row.value(0).val_uint32, 0u);
  ASSERT_EQ(row.value(1).ptr_array->element_count, 1u);
  // NodeIDs left out of the define is filled with the one ID of this node.
  EXPECT_EQ(row.value(1).ptr_array->elements[0].val_uint64, kTestNodeId);
  EXPECT_EQ(row.value(2).val_uint32, 1u);

  ASSERT_EQ(define("all", nullptr, "*").error.error_id, 0);
  ColumnValues validate({"ValidateNodes"});
  validate.readByHandle(groups_->resourceTable(), *group("all")->getResourceHandle());
  EXPECT_EQ(validate.value(0).val_uint32, 1u);
  EXPECT_EQ(expanded("all"), (Strings{"alpha", "beta"}));

  // A name that would end a raw selection literal names only itself.
  const std::string crafted = "plain\" || Name!=\"";
  // Pasted unescaped into Name=="...", this name would read Name=="plain" || Name!="" and match
  // every group that has a name. The lookups have to treat it as a single literal: the crafted
  // name exists, while its beginning, plain with a quote, does not.
  ASSERT_EQ(define(crafted).error.error_id, 0);
  EXPECT_EQ(groups_->ngExist(crafted.c_str(), nullptr), 1);
  EXPECT_EQ(groups_->ngExist("plain\"", nullptr), 0);
  const Strings nests_crafted = {"+" + crafted};
  ASSERT_EQ(define("outer", &nests_crafted).error.error_id, 0);
  // The nesting check has to match the whole name too: "outer" nests the crafted group, and
  // "plain", with which that name begins, must not count as nested.
  EXPECT_EQ(groups_->isMemberofOtherNG(crafted.c_str()), 1);
  EXPECT_EQ(groups_->isMemberofOtherNG("plain"), 0);

  const auto table = store_->groups();
  EXPECT_EQ(table.at("plain"), Strings{});
  EXPECT_EQ(table.at("all"), (Strings{"alpha", "beta"}));
  EXPECT_EQ(table.count(crafted), 1u);
}

// Goes through the refusals of define one by one and then counts what is stored, so that a refusal
// which left a row or a table entry behind shows up at the end.
TEST_F(NodeGroupTest, DefineRefusalsAnswerTheirMessagesAndStoreNothing) {
  addNode({"alpha", 0x11});
  ASSERT_EQ(define("taken").error.error_id, 0);
  const Strings twice = {"alpha", "alpha"};
  const Strings unknown_host = {"nosuchhost"};
  const Strings missing_group = {"+missing"};
  const Strings excluded_missing_group = {"-+missing"};
  const Strings hosts = {"alpha"};
  struct Case {
    const char* what;
    std::string name;
    const Strings* members;
    const char* selection;
    int validate;
    int error_id;
    int msg;
  };
  // A validate of -1 leaves ValidateNodes out of the request, so the default applies. Case g2 also
  // fixes an order: it has a selection and the value 2, and is answered with the range error 14,
  // not with 53 for a selection without validation.
  const std::vector<Case> cases = {
      {"selection without validation", "g1", nullptr, "*", 0, 0x18000, 53},
      {"validate out of range first", "g2", nullptr, "*", 2, 0x104, 14},
      {"both member list and selection", "g3", &hosts, "*", -1, 0x18000, 17},
      {"duplicate members", "g4", &twice, nullptr, 1, 0x105, 15},
      {"unknown host when validating", "g5", &unknown_host, nullptr, 1, 0x105, 22},
      {"missing nested group", "g6", &missing_group, nullptr, -1, 0x105, 56},
      {"missing excluded group", "g7", &excluded_missing_group, nullptr, -1, 0x105, 56},
      {"selection that cannot be evaluated", "g8", nullptr, "NoSuchColumn==1", 1, 0x106, 16},
      {"existing name", "taken", nullptr, nullptr, -1, 0x103, 13},
  };
  for (const Case& c : cases) {
    const auto defined = define(c.name, c.members, c.selection, c.validate);
    // Both numbers are compared, because several refusals share an error ID: 0x105 stands with
    // messages 15, 22 and 56.
    EXPECT_EQ(defined.error.error_id, c.error_id) << c.what;
    EXPECT_EQ(defined.error.msg_num, c.msg) << c.what;
  }
  // The same unknown host is stored when the group does not validate.
  EXPECT_EQ(define("loose", &unknown_host).error.error_id, 0);
  // An empty member list with a selection is accepted; a selection that
  // matches nothing too.
  const Strings none;
  // Compare case g3, where a member list that has an entry conflicts with the selection and is
  // refused with 17. It is the entries that conflict, not the presence of the attribute.
  EXPECT_EQ(define("empty-list", &none, "Hostname==\"zzz\"").error.error_id, 0);

  // Defines that the helper cannot express, so the attribute list is built by hand: the name given
  // twice, a value for the computed ExpMemberList, and no name at all.
  const auto repeated = defineWith({stringAttr(kNGName, "r"), stringAttr(kNGName, "r")});
  EXPECT_EQ(repeated.error.msg_num, 2);
  quelt_cu::OwnedValue list = quelt_cu::OwnedValue::ofStringArray({"alpha"});
  const auto computed =
      defineWith({stringAttr(kNGName, "e"),
                  rm_attribute_value_t{kNGExpMemberList, QZ_CHAR_PTR_ARRAY, list.value()}});
  EXPECT_EQ(computed.error.msg_num, 1);
  // A name that is absent answers 5; a name that is present but empty answers 35, as
  // GroupsWithoutANameAreRefused checks.
  EXPECT_EQ(defineWith({uint32Attr(kNGValidateNodes, 1)}).error.msg_num, 5);

  // The three are "taken", "loose" and "empty-list". The class and the table must agree on that
  // number.
  EXPECT_EQ(groups_->getRcpCount(), 3u);
  EXPECT_EQ(store_->groups().size(), 3u);
}

// An entry is a host, "+group" for a nested group, or either of them with a leading "-" for an
// exclusion. An exclusion works on the group that lists it and is not inherited by a group that
// nests it.
TEST_F(NodeGroupTest, ExpansionAppliesOwnExclusionsNotThoseOfNestedGroups) {
  const Strings b = {"h3", "-h4"};
  const Strings a = {"h1", "h2", "-h2"};
  const Strings nesting = {"h3", "+b", "h1"};
  const Strings strangers = {"h1", "-x", "-y"};
  ASSERT_EQ(define("b", &b).error.error_id, 0);
  ASSERT_EQ(define("a", &a).error.error_id, 0);
  ASSERT_EQ(define("nesting", &nesting).error.error_id, 0);
  ASSERT_EQ(define("strangers", &strangers).error.error_id, 0);
  // Here -h4 names a host that b does not list, so it changes nothing in b itself. In "nesting"
  // the same entry brings h4 in.
  EXPECT_EQ(expanded("b"), Strings{"h3"});
  // Listed and excluded in the same group: h2 goes, whatever the order of the two entries.
  EXPECT_EQ(expanded("a"), Strings{"h1"});
  // Own hosts first, then the nested group's hosts with its "-" mark
  // dropped; h3 is kept at its first place.
  EXPECT_EQ(expanded("nesting"), (Strings{"h3", "h1", "h4"}));
  // Exclusions that match no member are accepted and have no effect.
  EXPECT_EQ(expanded("strangers"), Strings{"h1"});
  EXPECT_EQ(store_->groups().at("nesting"), (Strings{"h3", "h1", "h4"}));
}

// Builds the chain c nests a nests b, then tries to close it into a cycle and to remove groups
// from its middle and its end.
TEST_F(NodeGroupTest, NestingRefusesCyclesAndNestedGroupsCannotBeUndefined) {
  addNode({"alpha", 0x11});
  const Strings b = {"alpha"};
  const Strings a = {"+b"};
  const Strings c = {"+a"};
  ASSERT_EQ(define("b", &b).error.error_id, 0);
  ASSERT_EQ(define("a", &a).error.error_id, 0);
  ASSERT_EQ(define("c", &c).error.error_id, 0);
  EXPECT_EQ(expanded("c"), Strings{"alpha"});

  quelt_cu::OwnedValue cyclic = quelt_cu::OwnedValue::ofStringArray({"+a"});
  // "+a" in b would make b contain a, which already contains b. The set is refused with 23 for
  // MemberList, and b keeps its list.
  EXPECT_EQ(set("b", {{kNGMemberList, QZ_CHAR_PTR_ARRAY, cyclic.value()}}),
            (std::vector<std::pair<int32_t, int32_t>>{{kNGMemberList, 23}}));
  // Excluding a is no nesting, so "-+a" is accepted where "+a" was not.
  quelt_cu::OwnedValue excluded = quelt_cu::OwnedValue::ofStringArray({"alpha", "-+a"});
  EXPECT_TRUE(set("b", {{kNGMemberList, QZ_CHAR_PTR_ARRAY, excluded.value()}}).empty());

  // A validating group may nest only validating groups.
  const Strings nests_b = {"+b"};
  // b was defined without ValidateNodes and so does not validate.
  EXPECT_EQ(define("strict", &nests_b, nullptr, 1).error.msg_num, 24);

  // b is nested by a (and a by c); the same request removes c.
  const qz_resource_handle_t unknown{1, 2, 3, 4, 5};
  // The order matters: b comes before c, and an unknown handle stands between them. One refusal
  // must not stop the handles after it, and b stays refused because a, which is not in the
  // request, still nests it.
  const qz_resource_handle_t handles[] = {*group("b")->getResourceHandle(), unknown,
                                          *group("c")->getResourceHandle()};
  RecordingHandleResponse response;
  groups_->undefineResources(&response, nullptr, handles, 3);
  // One answer per handle, in the order of the request, with error ID 0 for the one that
  // succeeded, and a single completion for the whole request.
  ASSERT_EQ(response.errors_.size(), 3u);
  EXPECT_EQ(response.errors_[0].msg_num, 19);
  EXPECT_EQ(response.errors_[1].error_id, kCommonUnknownHandle);
  EXPECT_EQ(response.errors_[2].error_id, 0);
  EXPECT_EQ(response.completions, 1);
  EXPECT_EQ(group("c"), nullptr);
  EXPECT_NE(group("b"), nullptr);
  // The table follows the outcome for each handle: the entry of c is gone, that of b is still
  // there.
  EXPECT_EQ(store_->groups().count("c"), 0u);
  EXPECT_EQ(store_->groups().count("b"), 1u);
}

// Calls the member actions on a member-list group, a selection group and an empty group, and after
// the calls on "g" compares the reports. A report is due when the expanded list changes, not when
// an action merely succeeds.
TEST_F(NodeGroupTest, ActionsCheckTheirInputAndReportMembershipChanges) {
  addNode({"alpha", 0x11});
  addNode({"beta", 0x12});
  const Strings start = {"alpha", "-beta"};
  ASSERT_EQ(define("g", &start).error.error_id, 0);
  ASSERT_EQ(define("sel", nullptr, "*").error.error_id, 0);
  const Strings empty;
  ASSERT_EQ(define("none", &empty).error.error_id, 0);

  RecordingActionResponse members;
  group("none")->invokeAction(&members, kNGGetMembers, nullptr);
  ASSERT_EQ(members.outputs_.size(), 1u);
  // A group with no members answers with a structure of no elements, not with one element that
  // holds an empty array. A caller has to check the count before reading element 0.
  EXPECT_EQ(members.outputs_[0].value().ptr_sd->element_count, 0u);

  monitorMembership("g");
  EXPECT_EQ(action("g", kNGAddMembers, {}), 0);
  // An entry the list already holds is refused on adding, while removing an unknown entry, even
  // one named twice, is accepted and does nothing.
  EXPECT_EQ(action("g", kNGAddMembers, {"alpha"}), 30);
  // The members of a selection group come from its selection, so both actions are refused with 26.
  EXPECT_EQ(action("sel", kNGAddMembers, {"gamma"}), 26);
  EXPECT_EQ(action("sel", kNGRemMembers, {"alpha"}), 26);
  EXPECT_EQ(action("g", kNGRemMembers, {"nobody", "nobody"}), 0);
  EXPECT_EQ(membershipReports(), Strings{});

  // Whole entries: "beta" is listed only as an exclusion.
  EXPECT_EQ(action("g", kNGAddMembers, {"beta", "gamma"}), 0);
  // "beta" and "-beta" are different entries, so the add is not a duplicate and both stand in the
  // list. The exclusion still wins in the expansion, which is why the report names gamma alone as
  // added.
  EXPECT_EQ(stored("g", "MemberList"), (Strings{"alpha", "-beta", "beta", "gamma"}));
  EXPECT_EQ(expanded("g"), (Strings{"alpha", "gamma"}));
  EXPECT_EQ(membershipReports(), Strings{"1/0|gamma||alpha,gamma"});
  EXPECT_EQ(store_->groups().at("g"), (Strings{"alpha", "gamma"}));

  // Removing the exclusion is what brings beta in. The entry "beta" was in MemberList all along,
  // so a single remove action reports one member added and one deleted.
  EXPECT_EQ(action("g", kNGRemMembers, {"-beta", "alpha"}), 0);
  EXPECT_EQ(expanded("g"), (Strings{"beta", "gamma"}));
  EXPECT_EQ(membershipReports(), Strings{"1/1|beta|alpha|beta,gamma"});

  RecordingActionResponse output;
  group("g")->invokeAction(&output, kNGGetMembers, nullptr);
  ASSERT_EQ(output.outputs_.size(), 1u);
  const qz_structured_data_t* sd = output.outputs_[0].value().ptr_sd;
  ASSERT_EQ(sd->element_count, 1u);
  EXPECT_EQ(sd->elements[0].value.ptr_array->element_count, 2u);

  // Input of the wrong shape.
  quelt_cu::OwnedValue two(QZ_SD_PTR, {});
  // The two member actions take exactly one element, which must be a string array. Two elements
  // answer 28, one element of another type answers 29, and the text names the action that was
  // called.
  two.value().ptr_sd = cu_new_sd(2);
  RecordingActionResponse wrong_count;
  group("g")->invokeAction(&wrong_count, kNGAddMembers, two.value().ptr_sd);
  ASSERT_EQ(wrong_count.errors_.size(), 1u);
  EXPECT_EQ(wrong_count.errors_[0].msg_num, 28);
  EXPECT_NE(wrong_count.errors_[0].text.find("AddMembers"), std::string::npos);
  quelt_cu::OwnedValue number(QZ_SD_PTR, {});
  number.value().ptr_sd = cu_new_sd(1);
  number.value().ptr_sd->elements[0].data_type = QZ_INT32;
  RecordingActionResponse wrong_type;
  group("g")->invokeAction(&wrong_type, kNGRemMembers, number.value().ptr_sd);
  ASSERT_EQ(wrong_type.errors_.size(), 1u);
  EXPECT_EQ(wrong_type.errors_[0].msg_num, 29);
  EXPECT_NE(wrong_type.errors_[0].text.find("RemoveMembers"), std::string::npos);
  RecordingActionResponse unknown;
  group("g")->invokeAction(&unknown, 3, nullptr);
  ASSERT_EQ(unknown.errors_.size(), 1u);
  EXPECT_EQ(unknown.errors_[0].error_id, kCommonUnknownAction);
}

// Checks what a set request refuses, what it applies in part, and how an applied change reaches
// the table and the nesting groups. The steps build on one another: "sel" changes from a selection
// group to a member-list group and is then renamed.
TEST_F(NodeGroupTest, SetKeepsGroupsConsistent) {
  addNode({"alpha", 0x11});
  const Strings hosts = {"alpha"};
  ASSERT_EQ(define("list", &hosts).error.error_id, 0);
  ASSERT_EQ(define("sel", nullptr, "*").error.error_id, 0);
  const Strings nests = {"+list"};
  ASSERT_EQ(define("outer", &nests).error.error_id, 0);
  using Answers = std::vector<std::pair<int32_t, int32_t>>;

  quelt_cu::OwnedValue list = quelt_cu::OwnedValue::ofStringArray({"alpha"});
  const rm_attribute_value_t member_list{kNGMemberList, QZ_CHAR_PTR_ARRAY, list.value()};
  EXPECT_EQ(set("sel", {member_list}), (Answers{{kNGMemberList, 26}}));
  // "list" does not validate, and a selection needs a validating group. The next line shows that
  // the text is judged before that: "Bad==" on the same group answers 16, not 53.
  EXPECT_EQ(set("list", {stringAttr(kNGSelectStr, "*")}), (Answers{{kNGSelectStr, 53}}));
  EXPECT_EQ(set("list", {stringAttr(kNGSelectStr, "Bad==")}), (Answers{{kNGSelectStr, 16}}));
  // "list" is nested by "outer", yet a name already in use answers 13 first. With a free name the
  // nesting decides, and 19 is the answer: "+list" in "outer" would no longer find its group.
  EXPECT_EQ(set("list", {stringAttr(kNGName, "sel")}), (Answers{{kNGName, 13}}));
  EXPECT_EQ(set("list", {stringAttr(kNGName, "renamed")}), (Answers{{kNGName, 19}}));
  for (int32_t id :
       {kNGValidateNodes, kNGExpMemberList, kNGNodeIDs, kNGResourceHandle, kNGVariety}) {
    // Indexing persResAttrs by the attribute ID gives the value its proper type, so that the
    // refusal is about setting the attribute at all and not about a wrong type.
    const rm_attribute_value_t value{id, node_group_tables::persResAttrs[id].dataType, {}};
    kelmo_test::RecordingIdResponse response;
    group("list")->setAttributeValues(&response, &value, 1);
    ASSERT_EQ(response.ids_.size(), 1u);
    EXPECT_EQ(response.ids_[0].id, id);
    EXPECT_EQ(response.ids_[0].error.error_id, 0x10005) << "attribute " << id;
  }
  // A member list with an empty selection turns the selection group into a
  // member-list group.
  EXPECT_TRUE(set("sel", {member_list, stringAttr(kNGSelectStr, "")}).empty());
  EXPECT_EQ(expanded("sel"), Strings{"alpha"});

  // Name refused, member list applied under the current name.
  addNode({"beta", 0x12});
  quelt_cu::OwnedValue two = quelt_cu::OwnedValue::ofStringArray({"alpha", "beta"});
  // A refused attribute does not hold back the others. The answer lists Name alone, and the table
  // shows the new members under "sel", the name that stayed. That MemberList is taken alone here
  // also shows that "sel" no longer counts as a selection group.
  EXPECT_EQ(
      set("sel", {stringAttr(kNGName, "list"), {kNGMemberList, QZ_CHAR_PTR_ARRAY, two.value()}}),
      (Answers{{kNGName, 13}}));
  EXPECT_EQ(store_->groups().at("sel"), (Strings{"alpha", "beta"}));
  // A repeated attribute: the first applies, the second is refused.
  EXPECT_EQ(set("sel", {stringAttr(kNGName, "s2"), stringAttr(kNGName, "s3")}),
            (Answers{{kNGName, 2}}));
  EXPECT_NE(group("s2"), nullptr);
  const auto table = store_->groups();
  // A rename has to take the old entry out of the table as well as add the new one, with the
  // members carried over.
  EXPECT_EQ(table.count("sel"), 0u);
  EXPECT_EQ(table.at("s2"), (Strings{"alpha", "beta"}));

  // A change of a nested group reaches the group that nests it.
  quelt_cu::OwnedValue beta = quelt_cu::OwnedValue::ofStringArray({"beta"});
  // "outer" holds just "+list", so its expansion moves from alpha to beta without a request of its
  // own, and the table entry moves with it.
  EXPECT_TRUE(set("list", {{kNGMemberList, QZ_CHAR_PTR_ARRAY, beta.value()}}).empty());
  EXPECT_EQ(expanded("outer"), Strings{"beta"});
  EXPECT_EQ(store_->groups().at("outer"), Strings{"beta"});
}

// Plays the callbacks that the managed-node class makes on a rename and on a removal. Validating
// groups follow the node; a group that does not validate keeps the names it was given, whether
// such nodes exist or not.
TEST_F(NodeGroupTest, NodeRenamesAndRemovalsRewriteValidatingGroups) {
  addNode({"alpha", 0x11});
  addNode({"beta", 0x12});
  const Strings members = {"alpha", "beta"};
  const Strings with_exclusion = {"beta", "-alpha"};
  ASSERT_EQ(define("strict", &members, nullptr, 1).error.error_id, 0);
  ASSERT_EQ(define("strict-excl", &with_exclusion, nullptr, 1).error.error_id, 0);
  ASSERT_EQ(define("loose", &members).error.error_id, 0);
  const Strings other = {"beta"};
  ASSERT_EQ(define("unrelated", &other, nullptr, 1).error.error_id, 0);
  monitorMembership("unrelated");

  groups_->nodeDelOrChangeCB("alpha", "alpha2");
  EXPECT_EQ(stored("strict", "MemberList"), (Strings{"alpha2", "beta"}));
  // The exclusion mark survives the rename. Were the entry left as "-alpha", the renamed node
  // would no longer be excluded.
  EXPECT_EQ(stored("strict-excl", "MemberList"), (Strings{"beta", "-alpha2"}));
  EXPECT_EQ(stored("loose", "MemberList"), (Strings{"alpha", "beta"}));
  EXPECT_EQ(expanded("strict"), (Strings{"alpha2", "beta"}));
  EXPECT_EQ(store_->groups().at("strict"), (Strings{"alpha2", "beta"}));
  // A validating group without the name is rewritten too and reports
  // ConfigChanged.
  bool config_changed = false;
  for (const auto& report : link_.take())
    for (const auto& [id, value] : report.attributes)
      config_changed |= report.kind == Kind::kDynamicResourceAttrs && id == kNGDynConfigChanged;
  EXPECT_TRUE(config_changed);

  // A rename onto a name the list holds keeps one entry.
  groups_->nodeDelOrChangeCB("alpha2", "beta");
  // alpha2, beta becomes beta, beta and is reduced to one beta, as a duplicate would be refused in
  // a member list given by a client.
  EXPECT_EQ(stored("strict", "MemberList"), Strings{"beta"});

  // A null new name means the node was removed.
  groups_->nodeDelOrChangeCB("beta", nullptr);
  EXPECT_EQ(stored("strict", "MemberList"), Strings{});
  // Removal drops the plain entry "beta" but leaves the exclusion "-beta", which the rename before
  // it had made out of "-alpha2".
  EXPECT_EQ(stored("strict-excl", "MemberList"), Strings{"-beta"});
  EXPECT_EQ(stored("loose", "MemberList"), (Strings{"alpha", "beta"}));
  EXPECT_EQ(store_->groups().at("strict"), Strings{});
}

// A clock at a fifth of real time: the 1 s delay is 200 ms, so that three
// node changes made one after another fall within it also on a loaded
// machine.
class NodeGroupDelayTest : public NodeGroupTest {
 protected:
  // Calls the SetUp of NodeGroupFixture and not that of NodeGroupTest, which would start the class
  // before this clock is installed.
  void SetUp() override {
    NodeGroupFixture::SetUp();
    quelt_cu::installClock(&slower_clock_);
    startGroups();
  }
  // A member, since installClock is given its address: the clock must outlive the class that runs
  // on it.
  quelt_cu::ScaledClock slower_clock_{0.2};
};

TEST_F(NodeGroupDelayTest, NodeChangesWithinTheDelayGiveOneRecomputation) {
  ASSERT_EQ(define("models", nullptr, "HWModel==\"m1\" && Mode==\"Managed\"").error.error_id, 0);
  monitorMembership("models");
  // The trace line of one recomputation. Counting it tells one recomputation from several, which
  // the final member list could not.
  const std::string recompute = "updateExpMemListAll Entered. genConfigChange=1";
  const int before = traceCount(recompute);
  // The node is added and given its model first, and the callback follows, so the recomputation
  // finds the finished row. beta has model m2 and must not be selected, though its callback falls
  // into the same delay.
  addModelNode("alpha", 0x11, "m1");
  groups_->nodeAddCB();
  addModelNode("beta", 0x12, "m2");
  groups_->nodeAddCB();
  addModelNode("gamma", 0x13, "m1");
  groups_->nodeAttrChangeCB();
  ASSERT_TRUE(eventually([&] { return expanded("models") == Strings{"alpha", "gamma"}; }));
  // 400 ms is twice the scaled delay, time enough for a second recomputation to show in the trace
  // if the later callbacks had started one.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(traceCount(recompute) - before, 1);
  // One report with both members, where a recomputation per callback would have given one for
  // alpha and another for gamma.
  EXPECT_EQ(membershipReports(), Strings{"2/0|alpha,gamma||alpha,gamma"});
  EXPECT_EQ(store_->groups().at("models"), (Strings{"alpha", "gamma"}));
}

// The managed-node class's selection lookup logs a selection it cannot
// evaluate and answers no node: the group's members go.
TEST_F(NodeGroupTest, ASelectionThatNoLongerEvaluatesMatchesNoNode) {
  addNode({"alpha", 0x11});
  ASSERT_EQ(define("sel", nullptr, "Hostname==\"alpha\"").error.error_id, 0);
  ASSERT_EQ(expanded("sel"), Strings{"alpha"});
  // A stored selection that no longer evaluates (as after a column change).
  quelt_cu::OwnedValue broken = quelt_cu::OwnedValue::ofString("NoSuchColumn==1");
  ColumnWrite write;
  write.add("SelectStr", QZ_CHAR_PTR, broken.value());
  // Written straight into the row, because a set request would refuse this selection with 16.
  groups_->resourceTable()->writeRowByHandle(*group("sel")->getResourceHandle(), write.names.data(),
                                             write.values.data(), write.types.data(),
                                             write.count());
  monitorMembership("sel");
  {
    // updateExpMemListAll is called directly here, with the class lock held around it.
    auto lock = groups_->lockRccp();
    groups_->updateExpMemListAll(1, 1, nullptr);
  }
  EXPECT_EQ(expanded("sel"), Strings{});
  // The loss of the last member is reported like any other change: none added, alpha deleted, and
  // an empty current list.
  EXPECT_EQ(membershipReports(), Strings{"0/1||alpha|"});
  EXPECT_EQ(store_->groups().at("sel"), Strings{});
}

TEST_F(NodeGroupTest, RefusedTableCallsAreRepairedByAWholeResend) {
  addNode({"alpha", 0x11});
  // With refuse_groups set the store answers every group offer and commit with this code.
  store_->refuse_groups = DI_RC_LOCKED;
  const Strings hosts = {"alpha"};
  // The define succeeds although the table refused the entry: the registry row decides the answer,
  // and the table catches up by the resend.
  ASSERT_EQ(define("g", &hosts).error.error_id, 0);
  EXPECT_EQ(store_->groups().count("g"), 0u);
  store_->refuse_groups = 0;
  ASSERT_TRUE(eventually([&] { return store_->groups().count("g") == 1; }));
  EXPECT_EQ(store_->groups().at("g"), Strings{"alpha"});

  // A group that the table lost is added again by the next member change.
  {
    // Takes the entry out of the table behind the class's back, while the group itself stays. The
    // add action below must then write the whole group, alpha included, not just the new member.
    auto lock = groups_->lockRccp();
    ASSERT_EQ(groups_->updateNoxelNGInfo(DI_TABLE_DELETE, "g", nullptr, 0), 0);
  }
  EXPECT_EQ(action("g", kNGAddMembers, {"beta"}), 0);
  EXPECT_EQ(store_->groups().at("g"), (Strings{"alpha", "beta"}));
}

// Two codes, two treatments: a locked table is worth another try, an invalid entry would be
// refused again just the same. Had "bad" stayed in the resend, it would keep the resends going for
// ever.
TEST_F(NodeGroupTest, AnEntryTheTableRefusesIsNotOfferedAgainUntilItChanges) {
  store_->refuseGroupNamed("bad", DI_RC_INVALID_ARGUMENT);
  store_->refuseGroupNamed("busy", DI_RC_LOCKED);
  const Strings hosts = {"alpha"};
  ASSERT_EQ(define("bad", &hosts).error.error_id, 0);
  ASSERT_EQ(define("busy", &hosts).error.error_id, 0);
  // offersOf counts refused offers too, so 1 is the offer made by the define.
  EXPECT_EQ(store_->offersOf("bad"), 1);
  // The busy group's resend comes and, once the table takes it, stops; the
  // refused group is not part of it.
  store_->allowGroupNamed("busy");
  ASSERT_TRUE(eventually([&] { return store_->groups().count("busy") == 1; }));
  EXPECT_EQ(store_->offersOf("bad"), 1);
  EXPECT_EQ(store_->groups().count("bad"), 0u);
  EXPECT_EQ(traceCount("failed for bad, rc = 46; the group is not sent again until it changes"), 1);
  // Nothing changed: the next push leaves it out too.
  {
    // The whole push returns 0 although "bad" is left out: an entry already known to be refused
    // does not make the push a failure.
    auto lock = groups_->lockRccp();
    EXPECT_EQ(groups_->sendAllNodeGroupsNoxelD(), 0);
  }
  EXPECT_EQ(store_->offersOf("bad"), 1);
  // A change is offered again, and taken once the table takes it.
  store_->allowGroupNamed("bad");
  // The member change clears the mark on the group. The entry then goes out with both hosts,
  // including the one the table had refused before.
  EXPECT_EQ(action("bad", kNGAddMembers, {"beta"}), 0);
  EXPECT_GT(store_->offersOf("bad"), 1);
  EXPECT_EQ(store_->groups().at("bad"), (Strings{"alpha", "beta"}));
}

TEST_F(NodeGroupTest, GroupsWithoutANameAreRefused) {
  EXPECT_EQ(define("").error.msg_num, 35);
  EXPECT_EQ(define("").error.error_id, 0x18000);
  ASSERT_EQ(define("g").error.error_id, 0);
  using Answers = std::vector<std::pair<int32_t, int32_t>>;
  EXPECT_EQ(set("g", {stringAttr(kNGName, "")}), (Answers{{kNGName, 35}}));
  EXPECT_EQ(store_->groups().count(""), 0u);
  EXPECT_EQ(store_->groups().count("g"), 1u);
}

TEST_F(NodeGroupTest, SelectionsTooLongOrTooDeepAreRefusedAndParsedOutsideTheClassLock) {
  addNode({"alpha", 0x11});
  // The literal alone has the maximum length; Hostname== and the two quotes put the text 12
  // characters over it.
  const std::string long_text =
      "Hostname==\"" + std::string(NodeGroupRccp::kMaxSelectStrLength, 'a') + "\"";
  // The parentheses balance and the expression inside is valid, so it is the depth of 300 that
  // gets this one refused.
  const std::string deep_text =
      std::string(300, '(') + "Hostname==\"alpha\"" + std::string(300, ')');
  for (const std::string& text : {long_text, deep_text}) {
    EXPECT_EQ(define("g", nullptr, text.c_str()).error.msg_num, 16) << text.substr(0, 20);
    EXPECT_EQ(group("g"), nullptr);
  }
  ASSERT_EQ(define("g", nullptr, "Hostname==\"alpha\"").error.error_id, 0);
  using Answers = std::vector<std::pair<int32_t, int32_t>>;
  EXPECT_EQ(set("g", {stringAttr(kNGSelectStr, long_text.c_str())}), (Answers{{kNGSelectStr, 16}}));
  EXPECT_EQ(expanded("g"), Strings{"alpha"});

  // While another thread holds the class lock, a selection that does not
  // parse is answered without waiting for it.
  std::promise<void> held, release;
  // The holder signals "held" once it has the lock and keeps it until "release" is set. Waiting on
  // "held" before the request starts rules out that the request gets in first.
  std::thread holder([&] {
    auto lock = groups_->lockRccp();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto answered = std::async(std::launch::async, [&] {
    kelmo_test::RecordingEnumResponse response;
    groups_->enumerateSelectResources(&response, deep_text.c_str());
    return response.errors_.size();
  });
  const bool in_time = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The lock is released before anything is asserted, whatever the outcome: otherwise join would
  // wait for ever, and a request stuck on the lock could not finish for the get below.
  release.set_value();
  holder.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(answered.get(), 1u);
}

TEST_F(NodeGroupTest, ARenameWhoseAddIsRefusedIsRepairedByTheResend) {
  addNode({"alpha", 0x11});
  const Strings hosts = {"alpha"};
  ASSERT_EQ(define("old", &hosts).error.error_id, 0);
  store_->refuseGroupNamed("new");
  // The rename itself is answered without an error, since a refusal by the table does not undo
  // what the class has stored.
  EXPECT_TRUE(set("old", {stringAttr(kNGName, "new")}).empty());
  // The old entry went; the new one was refused, by the single add and then
  // by the whole resend.
  EXPECT_EQ(store_->groups().count("old"), 0u);
  EXPECT_EQ(store_->groups().count("new"), 0u);
  // Two refused offers prove that a resend has already failed once, so the entry that appears
  // below comes from a further one: a failed resend must schedule the next.
  ASSERT_TRUE(eventually([&] { return store_->refused_offers >= 2; }));
  store_->refuseGroupNamed("");
  ASSERT_TRUE(eventually([&] { return store_->groups().count("new") == 1; }));
  EXPECT_EQ(store_->groups().at("new"), Strings{"alpha"});
  EXPECT_EQ(store_->groups().count("old"), 0u);
}

// With the registry locked against writes, define, set and undefine must each answer an error and
// leave the class, the stored row and the table as they were.
TEST_F(NodeGroupTest, FailedRegistrySyncsRollBackDefineUndefineAndSet) {
  addNode({"alpha", 0x11});
  addNode({"beta", 0x12});
  const Strings alpha = {"alpha"};
  ASSERT_EQ(define("kept", &alpha).error.error_id, 0);
  // A copy of the handle, not the pointer, so that it does not depend on the group object during
  // the undefine.
  const qz_resource_handle_t kept = *group("kept")->getResourceHandle();
  {
    kelmo_test::RegistryWriteLock lock(quelt_cu::rootPath(kLocalTreePath));
    const auto defined = define("lost", &alpha);
    EXPECT_NE(defined.error.error_id, 0);
    EXPECT_EQ(group("lost"), nullptr);
    EXPECT_EQ(store_->groups().count("lost"), 0u);
    EXPECT_EQ(groups_->getRcpCount(), 1u);

    quelt_cu::OwnedValue beta = quelt_cu::OwnedValue::ofStringArray({"beta"});
    const rm_attribute_value_t members{kNGMemberList, QZ_CHAR_PTR_ARRAY, beta.value()};
    kelmo_test::RecordingIdResponse set_response;
    // Called directly, as the set helper returns message numbers and this check needs the error
    // ID.
    group("kept")->setAttributeValues(&set_response, &members, 1);
    EXPECT_EQ(set_response.completions, 1);
    ASSERT_EQ(set_response.ids_.size(), 1u);
    EXPECT_EQ(set_response.ids_[0].id, kNGMemberList);
    EXPECT_NE(set_response.ids_[0].error.error_id, 0);
    EXPECT_EQ(stored("kept", "MemberList"), alpha);
    // Both the list and its expansion have to go back; a half-undone set would leave members
    // computed from a list that is not stored.
    EXPECT_EQ(expanded("kept"), alpha);

    RecordingHandleResponse undefined;
    groups_->undefineResources(&undefined, nullptr, &kept, 1);
    ASSERT_EQ(undefined.errors_.size(), 1u);
    EXPECT_NE(undefined.errors_[0].error_id, 0);
    EXPECT_EQ(undefined.completions, 1);
    EXPECT_NE(group("kept"), nullptr);
    EXPECT_EQ(store_->groups().at("kept"), alpha);
  }
  // Once the registry takes writes again, what it stores is what the answers
  // said: the one group, as it was.
  startGroups();
  EXPECT_EQ(groups_->getRcpCount(), 1u);
  EXPECT_EQ(group("lost"), nullptr);
  EXPECT_EQ(stored("kept", "MemberList"), alpha);
  EXPECT_EQ(store_->groups().at("kept"), alpha);
  EXPECT_EQ(store_->groups().count("lost"), 0u);
}

// A second startGroups stands for a restart of the daemon: groups are read back from the registry
// and their members recomputed from the nodes that exist now.
TEST_F(NodeGroupTest, StoredGroupsComeBackRecomputedWithoutReports) {
  addNode({"alpha", 0x11});
  addNode({"beta", 0x12});
  const Strings hosts = {"alpha"};
  ASSERT_EQ(define("list", &hosts).error.error_id, 0);
  ASSERT_EQ(define("sel", nullptr, "*").error.error_id, 0);
  // A node removed while the daemon was down.
  {
    cu_error_t* raw = nullptr;
    // Removes the row underneath the managed-node class, so the group class hears nothing of it
    // and has to find out at its next start.
    nodes_->deleteCacheRow("beta", &raw);
    quelt_cu::ErrorPtr err(raw);
    nodes_->resourceTable()->sync();
  }
  store_->refuse_groups = 0;
  startGroups();
  EXPECT_EQ(groups_->getRcpCount(), 2u);
  EXPECT_EQ(expanded("sel"), Strings{"alpha"});
  EXPECT_EQ(store_->groups().at("sel"), Strings{"alpha"});
  EXPECT_EQ(store_->groups().at("list"), Strings{"alpha"});
  // Recomputing at the start changes "sel" from two members to one, but it must not appear as a
  // change event.
  for (const auto& report : link_.take()) EXPECT_NE(report.kind, Kind::kDynamicResourceAttrs);
}

TEST_F(NodeGroupTest, DifferencePairsEqualNamesOneByOne) {
  // Names are matched as a multiset. The old list has "a" twice and the new one once: one pair
  // cancels out, the other "a" is deleted, and "d" is added. The order does not count.
  quelt_cu::OwnedValue old_list = quelt_cu::OwnedValue::ofStringArray({"a", "b", "a", "c"});
  quelt_cu::OwnedValue new_list = quelt_cu::OwnedValue::ofStringArray({"c", "a", "d", "b"});
  qz_array_t* added = nullptr;
  qz_array_t* deleted = nullptr;
  EXPECT_EQ(NodeGroupRcp::getDifference(old_list.value().ptr_array, new_list.value().ptr_array,
                                        &added, &deleted),
            1);
  qz_value_t a{}, d{};
  a.ptr_array = added;
  d.ptr_array = deleted;
  // The caller owns the two arrays; wrapping them at once frees them even if an assertion below
  // ends the test.
  quelt_cu::OwnedValue own_added(QZ_CHAR_PTR_ARRAY, a), own_deleted(QZ_CHAR_PTR_ARRAY, d);
  ASSERT_NE(added, nullptr);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(added->element_count, 1u);
  EXPECT_STREQ(added->elements[0].ptr_char, "d");
  EXPECT_EQ(deleted->element_count, 1u);
  EXPECT_STREQ(deleted->elements[0].ptr_char, "a");
  // The same four names in another order: the result is 0, and both outputs, which still point to
  // the earlier arrays, must be reset to null.
  quelt_cu::OwnedValue shuffled = quelt_cu::OwnedValue::ofStringArray({"c", "a", "b", "a"});
  EXPECT_EQ(NodeGroupRcp::getDifference(old_list.value().ptr_array, shuffled.value().ptr_array,
                                        &added, &deleted),
            0);
  EXPECT_EQ(added, nullptr);
  EXPECT_EQ(deleted, nullptr);
}

// Does not start the class in SetUp, because the node configuration has to be written before the
// class is made.
class NodeGroupPeerDomainTest : public kelmo_test::NodeGroupFixture {};

TEST_F(NodeGroupPeerDomainTest, ARowThatWouldVanishAtRestartIsRefused) {
  writeNodeConfig("pd1");
  startGroups();
  // A NodeIDs list without the ID of this node. Such a row would not be loaded here at the next
  // start, so the define is refused; the same list with this node's ID added is taken.
  quelt_cu::OwnedValue others = quelt_cu::OwnedValue::ofUint64Array({0x99});
  const auto refused =
      defineWith({stringAttr(kNGName, "g"),
                  rm_attribute_value_t{kNGNodeIDs, QZ_UINT64_ARRAY, others.value()}});
  EXPECT_EQ(refused.error.msg_num, 1);
  quelt_cu::OwnedValue with_own = quelt_cu::OwnedValue::ofUint64Array({0x99, kTestNodeId});
  EXPECT_EQ(defineWith({stringAttr(kNGName, "g"),
                        rm_attribute_value_t{kNGNodeIDs, QZ_UINT64_ARRAY, with_own.value()}})
                .error.error_id,
            0);
  // Starts the class once more to show that the accepted row does come back.
  startGroups();
  EXPECT_NE(group("g"), nullptr);
}

}  // namespace
