/*
 * Drives the trace library through its C++ classes and its C functions, and compares the lines
 * that reach the trace file. A specification sets the levels of the categories of each component,
 * and a record is written to the current trace file when its category's level is not zero.
 * Specification and file belong to the whole process, so the fixture sets both before a test and
 * resets them after it. The closing tests cover level bytes that the library keeps up to date for
 * a C caller, and the saving and restoring of a thread's last error.
 */
#include "quelt/tr/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.h"

namespace {

using quelt_base::CTraceComponent;
using quelt_base::CTraceManager;
using quelt_base::parseTraceSpec;

// Numbers and positions agree here, so 0 means Errors and 1 means Info throughout the tests.
const tr_category_t kCategories[] = {{0, "Errors"}, {1, "Info"}};

// The components of this process outlive every test, so each test makes its
// own names; a test's trace goes to a file under its own root.
class TraceTest : public ::testing::Test {
 protected:
  // Clearing the specification first lets the test's components start with their levels at zero,
  // whatever an earlier test had set.
  void SetUp() override {
    CTraceManager::setTraceSpec("");
    CTraceManager::setTraceFile(root_.at("/trace/test.trace"));
  }
  // Runs before root_ is destroyed, so the process stops naming a file under this root while the
  // root still exists.
  void TearDown() override {
    CTraceManager::setTraceFile("");
    CTraceManager::setTraceSpec("");
  }

  // The count of 2 must match kCategories. EXPECT does not end the test, so a null would go on to
  // the caller.
  CTraceComponent* component(const std::string& name) {
    CTraceComponent* made = CTraceManager::newComponent(name.c_str(), kCategories, 2);
    EXPECT_NE(made, nullptr);
    return made;
  }
  // Reads the file afresh at each call, so a test can look at it both before and after a record.
  // The path is the one seen inside the root.
  std::vector<std::string> lines(const std::string& absolute = "/trace/test.trace") {
    std::vector<std::string> result;
    std::istringstream in(root_.read(absolute));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // The part of a line after its time and thread id.
  static std::string body(const std::string& line) {
    // Static because compiling a regular expression is slow and the thread test matches 1600
    // lines. A line without the prefix is returned marked as malformed, so that the failing
    // comparison shows the line itself.
    static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[\d+\] (.*)$)");
    std::smatch match;
    if (!std::regex_match(line, match, prefix)) return "<malformed: " + line + ">";
    return match[1];
  }

  kelmo_test::TempRoot root_;
};

// The attribute lets the compiler check the arguments against the format; 2 and 3 are the
// positions of the format and of the first variable argument. It sits on a separate declaration
// because GCC does not take it in this place on a definition.
void textRecord(const char* component, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int textRecordResult(const char* component, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Hands the return code back unchecked, for the caller that expects a failure.
int textRecordResult(const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = tr_record_vfmt_string_1(component, format, args);
  va_end(args);
  return rc;
}

// Expects success from the same call. A record held back by its level also returns 0, so this
// serves for the hidden records too.
void textRecord(const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  EXPECT_EQ(tr_record_vfmt_string_1(component, format, args), 0);
  va_end(args);
}

TEST(TraceSpec, ParsesItemsStrictly) {
  // The blank after the first comma is part of the test: it is accepted before an item, while the
  // list below refuses one inside a name or a number.
  auto items = parseTraceSpec("*:Errors=255, _RMF:Info=2,_TKD:Info=1");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].component, "*");
  EXPECT_EQ(items[0].category, "Errors");
  EXPECT_EQ(items[0].level, 255);
  EXPECT_EQ(items[1].component, "_RMF");
  EXPECT_EQ(items[2].level, 1);
  EXPECT_TRUE(parseTraceSpec("").empty());
  EXPECT_EQ(parseTraceSpec("*:*=0")[0].level, 0);

  // Levels run from 0 to 255, so 256 is the first one out of range, and 99999999999 does not fit a
  // 32-bit integer either. A sign is refused even in +1. The item _T*:x=1 shows that a star stands
  // for a whole name and not for part of one.
  const char* malformed[] = {
      "x",       "a:b",    "a:b=",    "a:b=x",   "a:b=1,,c:d=2", "a:b=1,",
      ",a:b=1",  "a:b=-1", "a:b=256", "a:b=+1",  ":b=1",         "a:=1",
      "a:b:c=1", "a=1:b",  "a b:c=1", "_T*:x=1", "a:b=1 2",      "a:b=99999999999",
  };
  for (const char* spec : malformed)
    EXPECT_THROW(parseTraceSpec(spec), std::invalid_argument) << spec;
}

TEST_F(TraceTest, LaterItemsOverrideAndReachLaterComponents) {
  CTraceComponent* tkd = component("_TKD");
  CTraceComponent* rmf = component("_RMF");
  CTraceComponent* other = component("Other.spec");
  // The star item gives Errors 255 on all three components. Info comes from the items that name a
  // component, so it is 1 for _TKD and 2 for _RMF.
  CTraceManager::setTraceSpec("*:Errors=255,_RMF:Info=2,_TKD:Info=1");
  EXPECT_EQ(CTraceManager::getTraceSpec(), "*:Errors=255,_RMF:Info=2,_TKD:Info=1");
  EXPECT_EQ(tkd->getCategoryLevel(0), 255);
  EXPECT_EQ(tkd->getCategoryLevel(1), 1);
  EXPECT_EQ(rmf->getCategoryLevel(1), 2);
  EXPECT_EQ(other->getCategoryLevel(0), 255);
  EXPECT_EQ(other->getCategoryLevel(1), 0);  // named by no item

  // Made after the specification was set, so its levels can only come from the stored
  // specification.
  CTraceComponent* later = component("Later.spec");
  EXPECT_EQ(later->getCategoryLevel(0), 255);
  EXPECT_EQ(later->getCategoryLevel(1), 0);

  CTraceManager::setTraceSpec("*:*=255");
  for (CTraceComponent* c : {tkd, rmf, other, later}) {
    EXPECT_EQ(c->getCategoryLevel(0), 255) << c->getName();
    EXPECT_EQ(c->getCategoryLevel(1), 255) << c->getName();
  }

  // Both items cover Info of Later.spec, and the one further right wins: 255 is replaced by 0
  // there and stays on the others.
  CTraceManager::setTraceSpec("*:*=255,Later.spec:Info=0");
  EXPECT_EQ(later->getCategoryLevel(1), 0);
  EXPECT_EQ(tkd->getCategoryLevel(1), 255);

  // A malformed specification changes nothing.
  EXPECT_THROW(CTraceManager::setTraceSpec("*:*=9,bad"), std::invalid_argument);
  // The bad item follows a good one, so a level of 9 here would mean that items were applied
  // before the whole text had been parsed.
  EXPECT_EQ(tkd->getCategoryLevel(1), 255);
  EXPECT_EQ(CTraceManager::getTraceSpec(), "*:*=255,Later.spec:Info=0");
}

TEST_F(TraceTest, ComponentsAreFoundByNameAndCategoriesByTraceId) {
  CTraceComponent* first = component("Names.one");
  // A known name returns the existing component, and the smaller count of 1 does not shrink it:
  // category 1 still has its name below.
  EXPECT_EQ(CTraceManager::newComponent("Names.one", kCategories, 1), first);
  EXPECT_EQ(CTraceManager::findComponent("Names.one"), first);
  EXPECT_EQ(CTraceManager::findComponent("Names.none"), nullptr);
  EXPECT_STREQ(first->getCategoryName(1), "Info");
  EXPECT_EQ(first->getCategoryName(7), nullptr);
  EXPECT_EQ(first->getCategoryNumber(1), 1);
  EXPECT_EQ(first->getCategoryNumber(2), -1);

  CTraceComponent* second = component("Names.two");
  std::vector<uint32_t> ids = {first->getCategoryTraceId(0), first->getCategoryTraceId(1),
                               second->getCategoryTraceId(0), second->getCategoryTraceId(1)};
  // Compares each id with those before it, which covers each pair once. The ids must differ
  // between components too, since tr_ms_record_error_1 finds both component and category from the
  // id alone.
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }

  const tr_category_t duplicate[] = {{0, "A"}, {0, "B"}};
  const tr_category_t unnamed[] = {{0, nullptr}};
  EXPECT_EQ(CTraceManager::newComponent(nullptr, kCategories, 2), nullptr);
  EXPECT_EQ(CTraceManager::newComponent("", kCategories, 2), nullptr);
  EXPECT_EQ(CTraceManager::newComponent("Names.bad", kCategories, 0), nullptr);
  EXPECT_EQ(CTraceManager::newComponent("Names.bad", nullptr, 2), nullptr);
  EXPECT_EQ(CTraceManager::newComponent("Names.bad", duplicate, 2), nullptr);
  EXPECT_EQ(CTraceManager::newComponent("Names.bad", unnamed, 1), nullptr);
  // The refused calls must not leave a half-made component behind under the name.
  EXPECT_EQ(CTraceManager::findComponent("Names.bad"), nullptr);
}

TEST_F(TraceTest, WritesRecordsOnlyWhenTheLevelIsNotZero) {
  CTraceComponent* c = component("Rec.levels");
  c->recordId(1, 4);
  c->recordString(1, "hidden %d", 1);
  textRecord("Rec.levels", "hidden %s", "too");
  EXPECT_TRUE(lines().empty());

  CTraceManager::setTraceSpec("Rec.levels:Info=1");
  c->recordId(1, 4);
  c->recordData(1, 5, {1, 0xff, 0xdeadbeefcafeull});
  // The newline that ends this format must not add an empty line to the file; the count of four
  // lines below would show it.
  c->recordString(1, "node %s has %d addresses\n", "n1", 3);
  c->recordString(0, "errors are still off");
  // This function takes no category and uses the first one, Errors, which is still at 0 here. Once
  // the next specification raises it to 3, the same call writes its line.
  textRecord("Rec.levels", "first category is %s", "Errors, off");
  CTraceManager::setTraceSpec("Rec.levels:*=3");
  textRecord("Rec.levels", "now %s", "on");
  EXPECT_EQ(textRecordResult("Rec.missing", "x"), 1);

  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(body(got[0]), "Rec.levels:Info point 4");
  EXPECT_EQ(body(got[1]), "Rec.levels:Info point 5 0x1 0xff 0xdeadbeefcafe");
  EXPECT_EQ(body(got[2]), "Rec.levels:Info node n1 has 3 addresses");
  EXPECT_EQ(body(got[3]), "Rec.levels:Errors now on");
}

TEST_F(TraceTest, ErrorRecordNamesWhereAndWhat) {
  CTraceComponent* c = component("Rec.errors");
  cu_error_t* raw = nullptr;
  // The arguments are positional: %1$d takes the 5 and %2$s the text no space. The newline at the
  // end of the message does not appear in the record expected below.
  ASSERT_EQ(cu_pkg_error_1(&raw, 0x10b, nullptr, "Vorda.TESKRM.cat", 1, 47,
                           "2655-047 The return code was %1$d and the error message was %2$s.\n", 5,
                           "no space"),
            0);
  quelt_cu::ErrorPtr err(raw);
  uint32_t errors_id = c->getCategoryTraceId(0);

  // A category that is off is no failure: the call returns 0 and writes nothing. An id that
  // belongs to no category returns 1, as the call with 0xFFFFFFF0 shows.
  EXPECT_EQ(tr_ms_record_error_1(errors_id, "TESKRM main", "main.cc", 88, raw), 0);
  EXPECT_TRUE(lines().empty());  // Errors is off

  CTraceManager::setTraceSpec("*:Errors=255");
  EXPECT_EQ(tr_ms_record_error_1(errors_id, "TESKRM main", "main.cc", 88, raw), 0);
  // A null error still makes a record, which keeps the place and says that there was no error
  // object.
  c->recordError(0, "fn", "x.cc", 3, nullptr);
  EXPECT_EQ(tr_ms_record_error_1(0xFFFFFFF0u, "f", "x.cc", 1, raw), 1);

  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(body(got[0]),
            "Rec.errors:Errors error in TESKRM main at main.cc:88: id 0x10b msg 47: 2655-047 The "
            "return code was 5 and the error message was no space.");
  EXPECT_EQ(body(got[1]), "Rec.errors:Errors error in fn at x.cc:3: no error object");
}

TEST_F(TraceTest, SwitchesFilesAndDefaultsToTheProgramFileUnderTheRoot) {
  CTraceComponent* c = component("Rec.files");
  CTraceManager::setTraceSpec("Rec.files:*=1");
  c->recordString(1, "to the first");
  CTraceManager::setTraceFile(root_.at("/other/dir/second.trace"));
  EXPECT_EQ(CTraceManager::getTraceFile(), root_.at("/other/dir/second.trace"));
  c->recordString(1, "to the second");
  CTraceManager::flush();

  // One line in each file shows that the switch neither copied the first record nor sent the
  // second to the old file.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(body(lines()[0]), "Rec.files:Info to the first");
  ASSERT_EQ(lines("/other/dir/second.trace").size(), 1u);
  EXPECT_EQ(body(lines("/other/dir/second.trace")[0]), "Rec.files:Info to the second");

  CTraceManager::setTraceFile("");
  // The file is named after the running program, tr_test, and lies under the current root.
  const std::string default_file = "/var/qz/log/trace/tr_test.trace";
  EXPECT_EQ(CTraceManager::getTraceFile(), root_.at(default_file));
  c->recordString(1, "to the default");
  ASSERT_EQ(lines(default_file).size(), 1u);
  EXPECT_EQ(body(lines(default_file)[0]), "Rec.files:Info to the default");

  // The default file follows the root.
  kelmo_test::TempRoot next_root;
  // No call names the file again. The new root alone moves the record, so the default path has to
  // be worked out at the time of writing and not when the file was set.
  c->recordString(1, "under the next root");
  EXPECT_NE(next_root.read(default_file).find("under the next root"), std::string::npos);
  EXPECT_EQ(lines(default_file).size(), 1u);
}

TEST_F(TraceTest, RecordsOfManyThreadsStayWholeLines) {
  CTraceComponent* c = component("Rec.threads");
  CTraceManager::setTraceSpec("Rec.threads:Info=1");
  // Must stay below 11, because the pattern further down allows a single digit for the thread
  // number.
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  // The lambda copies t, since the loop changes it while earlier threads are already running.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([c, t] {
      for (int i = 0; i < kRecords; ++i)
        c->recordString(1, "thread %d record %d %s", t, i, std::string(100, 'x').c_str());
    });
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kRecords));
  // The count above shows that no record was lost; this pattern shows that none was cut or mixed
  // with another.
  const std::regex shape(R"(Rec\.threads:Info thread \d record \d+ x{100})");
  for (const std::string& line : got) ASSERT_TRUE(std::regex_match(body(line), shape)) << line;
}

// Outside text cannot make a record without bound, and the file keeps to its
// size limit by rotation, at mode 0600.
TEST_F(TraceTest, RecordsAreBoundedAndTheFileRotatesAtItsLimit) {
  CTraceComponent* c = component("Rec.bounded");
  CTraceManager::setTraceSpec("Rec.bounded:Info=1");
  // The text is 16 MiB long. The line has to end near kMostTraceTextBytes, with 100 bytes allowed
  // for the prefix and for the note on how many bytes were left out.
  c->recordString(1, "name %s", std::string(16 << 20, 'n').c_str());
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LT(got[0].size(), quelt_base::kMostTraceTextBytes + 100);
  EXPECT_NE(got[0].find("more bytes)"), std::string::npos);

  CTraceManager::setTraceFileLimit(4000);
  EXPECT_EQ(CTraceManager::getTraceFileLimit(), 4000u);
  // The 200 records carry 80 filler bytes each, 16000 in all and four times the limit before
  // prefixes are counted, so the file has to rotate.
  for (int i = 0; i < 200; ++i) c->recordString(1, "record %d %s", i, std::string(80, 'x').c_str());
  // The limit belongs to the whole process. It is put back before the checks, because a failing
  // ASSERT leaves the test early and would pass the limit of 4000 on to later tests.
  CTraceManager::setTraceFileLimit(0);
  std::string file = root_.at("/trace/test.trace");
  EXPECT_LE(std::filesystem::file_size(file), 4000u);
  EXPECT_LE(std::filesystem::file_size(file + ".1"), 4000u);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> newest = lines();
  ASSERT_FALSE(newest.empty());
  // The newest record must be in the current file and not in the rotated one that ends in .1.
  EXPECT_NE(newest.back().find("record 199 "), std::string::npos);
  EXPECT_EQ(CTraceManager::lastWriteError(), 0);
}

}  // namespace

namespace {

TEST_F(TraceTest, RegisteredLevelBytesFollowSpecificationsUntilUnregistered) {
  // Filled with 9 so that the zeros below prove that registering wrote to both bytes.
  unsigned char levels[2] = {9, 9};
  ASSERT_EQ(tr_register_component_1("_CT1", kCategories, 2, levels), 0);
  EXPECT_EQ(levels[0], 0);
  EXPECT_EQ(levels[1], 0);
  // The star item comes last, yet Info keeps its 8, because that item names Errors alone.
  CTraceManager::setTraceSpec("_CT1:Info=8,*:Errors=1");
  EXPECT_EQ(levels[0], 1);
  EXPECT_EQ(levels[1], 8);
  // A level above the range of a byte is held at 255; wrapping would have left 44.
  CTraceManager::findComponent("_CT1")->setCategoryLevel(0, 300);
  EXPECT_EQ(levels[0], 255);

  const uint32_t value = 0x40;
  const char name[] = "ab";
  EXPECT_EQ(tr_record_id_1("_CT1", 1, 7), 0);
  // After the count of 2 come pairs of address and length. The four-byte integer is printed as the
  // number 0x40, the three bytes of name as hex text, 616200, with the closing null included.
  EXPECT_EQ(tr_record_data_1("_CT1", 1, 8, 2, &value, 4u, name, 3u), 0);
  EXPECT_EQ(tr_record_strings_1("_CT1", 0, 9, 2, "x y", "z"), 0);
  EXPECT_EQ(tr_record_id_1("_CT1", 5, 7), 1);
  EXPECT_EQ(tr_record_id_1("_NONE", 0, 7), 1);
  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(body(written[0]), "_CT1:Info point 7");
  EXPECT_EQ(body(written[1]), "_CT1:Info point 8 0x40 616200");
  EXPECT_EQ(body(written[2]), "_CT1:Errors point 9 \"x y\" \"z\"");

  // Unregistering clears the bytes and cuts the tie to them: the specification that follows would
  // otherwise set both to 3.
  EXPECT_EQ(tr_unregister_component_1("_CT1"), 0);
  EXPECT_EQ(levels[0], 0);
  EXPECT_EQ(levels[1], 0);
  CTraceManager::setTraceSpec("*:*=3");
  EXPECT_EQ(levels[1], 0);
  EXPECT_EQ(tr_unregister_component_1("_CT1"), 1);
  EXPECT_EQ(tr_register_component_1("_CT2", kCategories, 2, nullptr), 1);
}

TEST(SavedError, IsPutBackAsTheThreadsLastError) {
  ASSERT_EQ(cu_set_error_1(5, nullptr, "Test.cat", 1, 3, "saved %1$s\n", "one"), 0);
  cu_error_t* saved = nullptr;
  ASSERT_EQ(cu_get_error_1(&saved), 0);
  // Replaces the thread's last error, so that finding id 5 again below can only come from putting
  // the saved one back.
  ASSERT_EQ(cu_set_error_1(6, nullptr, "Test.cat", 1, 4, "other\n"), 0);
  cu_pset_error_1(saved);
  cu_error_t* now = nullptr;
  ASSERT_EQ(cu_get_error_1(&now), 0);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(cu_error_id(now), 5);
  EXPECT_EQ(quelt_cu::errorMessage(now), "saved one\n");
  cu_rel_error_1(now);
  // A null clears the last error. Asking for it then still succeeds with 0 and gives a null
  // pointer.
  cu_pset_error_1(nullptr);
  ASSERT_EQ(cu_get_error_1(&now), 0);
  EXPECT_EQ(now, nullptr);
}

}  // namespace
