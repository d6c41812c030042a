/*
 * Checks the C message formatter and the error objects built on it by comparing their results with
 * fixed texts. Helpers turn variadic calls into the va_list form and turn refusals and missing
 * messages into marker strings, so a failure can be compared like ordinary output. Errors are
 * built from live arguments, read back through the accessors, copied, and rebuilt from the kinds
 * and texts they report. The last-error tests share a slot that belongs to the calling thread, so
 * they clear it before relying on its being empty.
 */
#include "quelt/cu/error.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A null result from the formatter becomes "<refused>", so tests compare refusals and texts alike.
// The formatted text is a malloc buffer owned by the caller, hence the copy into a string before
// free.
std::string format(const char* text, ...) {
  va_list args;
  va_start(args, text);
  char* formatted = cu_format_message_1(text, args);
  va_end(args);
  if (!formatted) return "<refused>";
  std::string result = formatted;
  free(formatted);
  return result;
}

// Builds an error from a va_list and formats the same list again, as the
// daemon's error helpers do with their caller's arguments.
quelt_cu::ErrorPtr errorAndMessage(std::string* again, const char* text, ...) {
  // One va_start serves two readers. That only works if cu_vpkg_error_1 reads from a copy of the
  // list: where va_list is an array type, a callee that advanced it directly would leave the
  // second call starting past the last argument.
  va_list args;
  va_start(args, text);
  cu_error_t* err = nullptr;
  int rc = cu_vpkg_error_1(&err, 0x10b, nullptr, "Test.cat", 1, 47, text, args);
  char* formatted = cu_format_message_1(text, args);
  va_end(args);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function has
  // to return one.
  EXPECT_EQ(rc, 0);
  *again = formatted ? formatted : "<refused>";
  free(formatted);
  return quelt_cu::ErrorPtr(err);
}

std::string messageOf(const cu_error_t* err) {
  char* text = nullptr;
  if (cu_get_errmsg_1(err, &text) != 0) return "<none>";
  std::string result = text;
  cu_rel_errmsg_1(text);
  return result;
}

// Numbered conversions may come in any order, yet a va_list can only be read from the front. In
// "%3$llu/%1$s/%2$d" the formatter has to know the types of arguments 1 and 2 before it can reach
// the third.
TEST(MessageFormat, FormatsEachConversionWithItsArgument) {
  // Typed as const char* so that the variadic call passes the pointer type %s reads.
  const char* null_text = nullptr;
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {format("%1$s and %2$d", "abc", 42), "abc and 42"},
      {format("%2$s before %1$s", "first", "second"), "second before first"},
      {format("%1$d%% done", 50), "50% done"},
      {format("%3$llu/%1$s/%2$d", "a", -7, 18446744073709551615ULL), "18446744073709551615/a/-7"},
      {format("%1$d and again %1$d", 5), "5 and again 5"},
      {format("%s=%d", "key", 3), "key=3"},
      {format("[%5s|%-5s|%.2s]", "ab", "cd", "xyz"), "[   ab|cd   |xy]"},
      {format("%08.3f|%e", 3.14159, 1.5), "0003.142|1.500000e+00"},
      {format("%#x %X %o %u", 255u, 255u, 8u, 4000000000u), "0xff FF 10 4000000000"},
      {format("%hhd %hd", 300, 70000), "44 4464"},
      {format("%ld %zu %jd %lld", -1L, static_cast<size_t>(7), static_cast<intmax_t>(-9), -8LL),
       "-1 7 -9 -8"},
      {format("%+d|% d|%c", 5, 5, 'A'), "+5| 5|A"},
      {format("%1$s", null_text), "(null)"},
      // Text from outside, passed as an argument, is never read as a format.
      {format("got %1$s", "100%s %d %n%%"), "got 100%s %d %n%%"},
      {format("no conversions\n"), "no conversions\n"},
  };
  // The narrowing row follows from the lengths: 300 - 256 is 44 for %hhd, and 70000 - 65536 is
  // 4464 for %hd. In the width row "%.2s" cuts "xyz" to "xy".
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Refusals cover numbered and plain conversions in one text, a gap (with %3$s but no %2$ the type
// of argument 2 is unknown), one argument read as two types, and %n, which writes to memory. The
// loop passes no arguments, so a text wrongly accepted would read ones that were never given.
TEST(MessageFormat, RefusesTextsWhoseArgumentsCannotBeReadSafely) {
  const char* refused[] = {
      "%1$s %s", "%s %1$s", "%1$s %3$s", "%1$s %1$d", "%n",         "%*d",
      "%.*s",    "%ls",     "%lc",       "%Ld",       "%q",         "ends in %",
      "%0$s",    "%100$s",  "%5000d",    "%hs",       "%1$s %2$hn",
  };
  for (const char* text : refused) {
    cu_error_t* err = reinterpret_cast<cu_error_t*>(&refused);  // must be reset to NULL
    EXPECT_NE(cu_pkg_error_1(&err, 1, nullptr, "Test.cat", 1, 1, text), 0) << text;
    EXPECT_EQ(err, nullptr) << text;
    EXPECT_EQ(format(text), "<refused>") << text;
  }
  cu_error_t* err = nullptr;
  EXPECT_NE(cu_pkg_error_1(&err, 1, nullptr, "Test.cat", 1, 1, nullptr), 0);
}

TEST(ErrorObject, KeepsIdentityAndTypedArguments) {
  int marker = 0;
  cu_error_t* raw = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&raw, 0x10b, "ffdc-1", "Vorda.TESKRM.cat", 1, 49,
                           "%1$s %2$d %3$llu %4$u %5$f %6$p %7$ld\n", "fn", -3, 99ULL, 7u, 0.5,
                           static_cast<void*>(&marker), 123456789012L),
            0);
  quelt_cu::ErrorPtr err(raw);
  EXPECT_EQ(cu_error_id(raw), 0x10b);
  EXPECT_STREQ(cu_error_ffdc_id(raw), "ffdc-1");
  EXPECT_STREQ(cu_error_catalog(raw), "Vorda.TESKRM.cat");
  EXPECT_EQ(cu_error_set(raw), 1);
  EXPECT_EQ(cu_error_msg_num(raw), 49);
  EXPECT_STREQ(cu_error_default_text(raw), "%1$s %2$d %3$llu %4$u %5$f %6$p %7$ld\n");
  ASSERT_EQ(cu_error_arg_count(raw), 7);
  // The kind follows the conversion and its length: %2$d gives CU_ARG_INT, %4$u gives CU_ARG_UINT
  // and %3$llu gives CU_ARG_ULONG.
  const cu_arg_kind_t kinds[] = {CU_ARG_STRING, CU_ARG_INT,     CU_ARG_ULONG, CU_ARG_UINT,
                                 CU_ARG_DOUBLE, CU_ARG_POINTER, CU_ARG_LONG};
  // An argument's text is its value and not its formatted form: 0.5 stays "0.5" here while %f
  // prints 0.500000 in the message. The null entry stands for the pointer, whose text changes from
  // run to run, and the loop skips it.
  const char* texts[] = {"fn", "-3", "99", "7", "0.5", nullptr, "123456789012"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(cu_error_arg_kind(raw, i), kinds[i]) << i;
    if (texts[i]) {
      EXPECT_STREQ(cu_error_arg_text(raw, i), texts[i]) << i;
    }
  }
  // Valid indexes are 0 to 6; one past the end and a negative one both give null.
  EXPECT_EQ(cu_error_arg_text(raw, 7), nullptr);
  EXPECT_EQ(cu_error_arg_text(raw, -1), nullptr);

  char pointer_text[32];
  snprintf(pointer_text, sizeof pointer_text, "%p", static_cast<void*>(&marker));
  EXPECT_EQ(messageOf(raw), std::string("fn -3 99 7 0.500000 ") + pointer_text + " 123456789012\n");

  // A copy outlives its original and owns its own texts.
  quelt_cu::ErrorPtr copy(cu_dup_error_1(raw));
  // Released before the copy is read, so that texts shared between the two would be reads of freed
  // memory.
  err.reset();
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(cu_error_ffdc_id(copy.get()), "ffdc-1");
  EXPECT_STREQ(cu_error_arg_text(copy.get(), 0), "fn");
  EXPECT_EQ(messageOf(copy.get()).substr(0, 6), "fn -3 ");

  EXPECT_EQ(quelt_cu::errorMessage(copy.get()), messageOf(copy.get()));
  // Null is accepted by all three calls: no copy, no message from the C call, and an empty string
  // from the C++ one.
  EXPECT_EQ(cu_dup_error_1(nullptr), nullptr);
  EXPECT_EQ(messageOf(nullptr), "<none>");
  EXPECT_EQ(quelt_cu::errorMessage(nullptr), "");
}

// The arguments are an int and then a string, used in reverse order. Had building the error
// consumed the list, the second formatting would look for them beyond the end.
TEST(ErrorObject, LeavesTheCallersArgumentListForReuse) {
  std::string again;
  quelt_cu::ErrorPtr err = errorAndMessage(&again, "%2$s: rc %1$d\n", 5, "open");
  EXPECT_EQ(messageOf(err.get()), "open: rc 5\n");
  EXPECT_EQ(again, "open: rc 5\n");
}

TEST(LastError, IsPerThreadAndHandedOutAsCopies) {
  // The test runner's thread may still hold an error from an earlier test, and the check after the
  // joins needs an empty slot.
  cu_clear_error_1();
  auto work = [](int32_t id, int32_t* seen_id, std::string* seen_text) {
    // A failed ASSERT only leaves the lambda; the outputs then keep 0 and "", and the comparisons
    // after the joins fail.
    ASSERT_EQ(cu_set_error_1(id, nullptr, "Test.cat", 1, 2, "error %1$d\n", id), 0);
    // Gives the other thread a chance to set its own error between this set and the get. With one
    // shared slot, a thread could then read the other's id.
    std::this_thread::yield();
    cu_error_t* err = nullptr;
    ASSERT_EQ(cu_get_error_1(&err), 0);
    ASSERT_NE(err, nullptr);
    *seen_id = cu_error_id(err);
    *seen_text = messageOf(err);
    cu_rel_error_1(err);
  };
  int32_t id_a = 0, id_b = 0;
  std::string text_a, text_b;
  std::thread a(work, 11, &id_a, &text_a);
  std::thread b(work, 22, &id_b, &text_b);
  a.join();
  b.join();
  EXPECT_EQ(id_a, 11);
  EXPECT_EQ(text_a, "error 11\n");
  EXPECT_EQ(id_b, 22);
  EXPECT_EQ(text_b, "error 22\n");

  // Neither thread's error reached this one.
  cu_error_t* err = reinterpret_cast<cu_error_t*>(&id_a);
  ASSERT_EQ(cu_get_error_1(&err), 0);
  EXPECT_EQ(err, nullptr);

  // The copy handed out is the caller's; releasing it leaves the last error.
  ASSERT_EQ(cu_set_error_1(33, nullptr, "Test.cat", 1, 2, "three\n"), 0);
  ASSERT_EQ(cu_get_error_1(&err), 0);
  cu_rel_error_1(err);
  ASSERT_EQ(cu_get_error_1(&err), 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cu_error_id(err), 33);

  // A refused text leaves the last error as it was.
  EXPECT_NE(cu_set_error_1(44, nullptr, "Test.cat", 1, 2, "%1$s %3$s"), 0);
  // A second pointer, because err still holds the copy of error 33 that is handed in again below.
  cu_error_t* after_refused = nullptr;
  ASSERT_EQ(cu_get_error_1(&after_refused), 0);
  ASSERT_NE(after_refused, nullptr);
  EXPECT_EQ(cu_error_id(after_refused), 33);
  cu_rel_error_1(after_refused);

  // An error object of the caller's own becomes the last error as a copy.
  cu_clear_error_1();
  cu_set_error_obj_1(err);
  // Released before the next get, so a slot that had merely kept the pointer would now refer to
  // freed memory.
  cu_rel_error_1(err);
  ASSERT_EQ(cu_get_error_1(&err), 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(cu_error_id(err), 33);
  cu_rel_error_1(err);

  // Setting a null object empties the slot.
  cu_set_error_obj_1(nullptr);
  ASSERT_EQ(cu_get_error_1(&err), 0);
  EXPECT_EQ(err, nullptr);
}

}  // namespace

namespace {

// Rebuilds an error from the kinds and texts another error reports, as the
// link does for an error that crossed a process border.
quelt_cu::ErrorPtr rebuilt(const cu_error_t* err) {
  // The two vectors run in parallel, one entry per argument. The texts are borrowed from err,
  // which therefore has to stay alive until cu_make_error_1 returns.
  std::vector<cu_arg_kind_t> kinds;
  std::vector<const char*> texts;
  for (int i = 0; i < cu_error_arg_count(err); ++i) {
    kinds.push_back(cu_error_arg_kind(err, i));
    texts.push_back(cu_error_arg_text(err, i));
  }
  return quelt_cu::ErrorPtr(
      cu_make_error_1(cu_error_id(err), cu_error_ffdc_id(err), cu_error_catalog(err),
                      cu_error_set(err), cu_error_msg_num(err), cu_error_default_text(err),
                      kinds.data(), texts.data(), static_cast<int>(kinds.size())));
}

// The numbers are picked so that a wrong type on the way back changes them: 4000000000 does not
// fit an int, -9000000000 does not fit 32 bits, and 18446744073709551615 is the largest 64-bit
// value.
TEST(MakeError, RebuildsEveryArgumentKindFromItsText) {
  int marker = 0;
  cu_error_t* raw = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&raw, 0x10004, "ffdc-1", "Test.cat", 2, 9,
                           "%1$s|%2$d|%3$u|%4$lld|%5$llu|%6$.2f|%7$p|%8$x", "addr 10.0.0.1", -12,
                           4000000000u, -9000000000LL, 18446744073709551615ULL, 2.5,
                           static_cast<void*>(&marker), 255u),
            0);
  quelt_cu::ErrorPtr original(raw);
  quelt_cu::ErrorPtr copy = rebuilt(original.get());
  ASSERT_TRUE(copy);
  EXPECT_EQ(cu_error_id(copy.get()), 0x10004);
  EXPECT_STREQ(cu_error_ffdc_id(copy.get()), "ffdc-1");
  EXPECT_STREQ(cu_error_catalog(copy.get()), "Test.cat");
  EXPECT_EQ(cu_error_set(copy.get()), 2);
  EXPECT_EQ(cu_error_msg_num(copy.get()), 9);
  // Comparing whole messages checks the value of each argument at once, including the formatted
  // ones: 2.5 prints as 2.50 and 255 as ff.
  EXPECT_EQ(messageOf(copy.get()), messageOf(original.get()));
  EXPECT_EQ(cu_error_arg_count(copy.get()), 8);
}

// The kinds and texts come from outside the formatter, so each must be checked against the
// conversion that will read it. The later rows give too few arguments for the text, a forbidden
// conversion and no text at all.
TEST(MakeError, RefusesArgumentsThatDoNotFitTheText) {
  const cu_arg_kind_t string_kind[] = {CU_ARG_STRING};
  const cu_arg_kind_t int_kind[] = {CU_ARG_INT};
  const cu_arg_kind_t uint_kind[] = {CU_ARG_UINT};
  const char* word[] = {"word"};
  const char* too_big[] = {"99999999999"};
  const char* negative[] = {"-1"};
  struct Case {
    const char* text;
    const cu_arg_kind_t* kinds;
    const char* const* texts;
    int count;
  } cases[] = {
      {"%1$d", string_kind, word, 1},    // kind differs from the conversion
      {"%1$d", int_kind, word, 1},       // not a number
      {"%1$d", int_kind, too_big, 1},    // out of the int range
      {"%1$u", uint_kind, negative, 1},  // a sign where none can be
      {"%1$s %2$s", string_kind, word, 1}, {"%1$s", string_kind, word, 0},
      {"%n", nullptr, nullptr, 0},         {nullptr, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(cu_make_error_1(1, nullptr, nullptr, 1, 1, c.text, c.kinds, c.texts, c.count),
              nullptr);
  }
  // Null arrays are fine with a count of 0 when the text has no conversions, so the null-array
  // rows above are refused for their text alone.
  quelt_cu::ErrorPtr plain(
      cu_make_error_1(7, nullptr, nullptr, 1, 1, "no arguments\n", nullptr, nullptr, 0));
  ASSERT_TRUE(plain);
  EXPECT_EQ(messageOf(plain.get()), "no arguments\n");
}

}  // namespace
