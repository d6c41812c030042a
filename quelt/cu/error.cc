/*
 * Builds, stores, copies and renders structured errors for C callers. An error holds its identity,
 * a printf-style default text and the argument values, and both constructors accept a text only if
 * message_format can parse it. One path reads the arguments from a va_list, the other rebuilds
 * them from their text forms. Each thread keeps one owned last error, which the set, get and clear
 * functions replace, copy out or drop. Rendering parses the stored text again and formats it with
 * the stored arguments into a malloc'd string.
 */
#include "quelt/cu/error.h"

#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "message_format.h"

namespace mf = quelt_cu::message_format;

// The members hold their own copies of the caller's texts, so an error outlives the strings it was
// made from.
struct cu_error {
  int32_t error_id = 0;
  // Empty optional means the caller passed null, which the accessors give back as null; an empty
  // string stays an empty string.
  std::optional<std::string> ffdc_id;
  std::optional<std::string> catalog;
  int32_t set = 0;
  int32_t msg_num = 0;
  std::string default_text;
  // Ordered by argument position, not by order of appearance: for "%2$s %1$d" the int comes first.
  std::vector<mf::Argument> arguments;
};

namespace {

// One per thread, so threads never see each other's errors. It owns its object, and each reset
// releases the previous one.
thread_local quelt_cu::ErrorPtr last_error;

std::optional<std::string> optionalText(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

const char* optionalCString(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// A malloc'd copy of a text, for results the caller frees.
char* mallocCopy(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  // The extra byte carries the terminator along.
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A new error object with its identity and text, no arguments yet.
std::unique_ptr<cu_error> newError(int32_t error_id, const char* ffdc_id, const char* catalog,
                                   int32_t set, int32_t msg_num, const char* default_text) {
  auto made = std::make_unique<cu_error>();
  made->error_id = error_id;
  made->ffdc_id = optionalText(ffdc_id);
  made->catalog = optionalText(catalog);
  made->set = set;
  made->msg_num = msg_num;
  // Must not be null here; both callers check before they get this far.
  made->default_text = default_text;
  return made;
}

// Reads an argument back from its text form; false when the text is not one
// the argument's type could have printed.
bool argumentFromText(mf::ReadType read, const char* text, mf::Argument* out) {
  out->read = read;
  out->text = text;
  const char* end = text + strlen(text);
  // Accepts a number only when it fits the type and uses up the text: "12" passes, while "12x", ""
  // and, for a 32-bit int, "3000000000" fail.
  auto whole = [&](std::from_chars_result result) {
    return result.ec == std::errc() && result.ptr == end && end != text;
  };
  switch (read) {
    case mf::ReadType::kInt: {
      // Parsed as int rather than straight into the wider field, so that a value beyond the int
      // range is refused.
      int value = 0;
      if (!whole(std::from_chars(text, end, value))) return false;
      out->signed_value = value;
      return true;
    }
    case mf::ReadType::kLongLong:
      return whole(std::from_chars(text, end, out->signed_value));
    case mf::ReadType::kUInt: {
      unsigned int value = 0;
      if (!whole(std::from_chars(text, end, value))) return false;
      out->unsigned_value = value;
      return true;
    }
    case mf::ReadType::kULongLong:
      return whole(std::from_chars(text, end, out->unsigned_value));
    case mf::ReadType::kDouble:
    case mf::ReadType::kLongDouble:
      return whole(std::from_chars(text, end, out->double_value));
    case mf::ReadType::kString:
      out->string_value = text;
      return true;
    case mf::ReadType::kPointer: {
      // The pointer of another process is only ever printed again.
      if (strcmp(text, "(nil)") == 0) return true;
      if (strncmp(text, "0x", 2) != 0) return false;
      uintptr_t value = 0;
      // from_chars takes no 0x prefix in base 16, so the digits start two characters in. A bare
      // "0x" fails because no digits follow.
      if (!whole(std::from_chars(text + 2, end, value, 16))) return false;
      out->pointer = reinterpret_cast<const void*>(value);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

int cu_vpkg_error_1(cu_error_t** err, int32_t error_id, const char* ffdc_id, const char* catalog,
                    int32_t set, int32_t msg_num, const char* default_text, va_list args) {
  if (!err) return 1;
  *err = nullptr;
  if (!default_text) return 1;
  // The types found in the text decide how the va_list is read, so a text that does not parse is
  // refused before an argument is touched.
  std::optional<mf::ParsedText> parsed = mf::parse(default_text);
  if (!parsed) return 1;
  try {
    // The unique_ptr frees the half-built error if reading the arguments throws; ownership passes
    // to the caller only at release.
    auto made = newError(error_id, ffdc_id, catalog, set, msg_num, default_text);
    made->arguments = mf::readArguments(*parsed, args);
    *err = made.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int cu_pkg_error_1(cu_error_t** err, int32_t error_id, const char* ffdc_id, const char* catalog,
                   int32_t set, int32_t msg_num, const char* default_text, ...) {
  va_list args;
  va_start(args, default_text);
  int rc = cu_vpkg_error_1(err, error_id, ffdc_id, catalog, set, msg_num, default_text, args);
  va_end(args);
  return rc;
}

// Rebuilds an error from printed arguments, such as those of another process. Returns null unless
// count, kinds and texts all agree with default_text: "%1$s: %2$d" needs exactly two arguments, a
// string kind and then an int kind.
cu_error_t* cu_make_error_1(int32_t error_id, const char* ffdc, const char* catalog, int32_t set,
                            int32_t msg_num, const char* default_text, const cu_arg_kind_t* kinds,
                            const char* const* arg_texts, int count) {
  if (!default_text || count < 0 || (count > 0 && (!kinds || !arg_texts))) return nullptr;
  std::optional<mf::ParsedText> parsed = mf::parse(default_text);
  if (!parsed || parsed->arguments.size() != static_cast<size_t>(count)) return nullptr;
  try {
    auto made = newError(error_id, ffdc, catalog, set, msg_num, default_text);
    made->arguments.resize(parsed->arguments.size());
    for (int i = 0; i < count; ++i) {
      mf::ReadType read = parsed->arguments[i];
      // The kind is checked as well as the text, because "12" would pass for a string, an int or a
      // double alike.
      if (!arg_texts[i] || kinds[i] != mf::kindOf(read)) return nullptr;
      if (!argumentFromText(read, arg_texts[i], &made->arguments[i])) return nullptr;
    }
    return made.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int cu_set_error_1(int32_t error_id, const char* ffdc_id, const char* catalog, int32_t set,
                   int32_t msg_num, const char* default_text, ...) {
  va_list args;
  va_start(args, default_text);
  cu_error_t* err = nullptr;
  int rc = cu_vpkg_error_1(&err, error_id, ffdc_id, catalog, set, msg_num, default_text, args);
  va_end(args);
  // On failure the thread's earlier last error stays in place.
  if (rc != 0) return rc;
  last_error.reset(err);
  return 0;
}

void cu_set_error_obj_1(const cu_error_t* err) {
  // Stores a copy, so the caller keeps ownership of err. A null err duplicates to null and thereby
  // clears the last error.
  last_error.reset(cu_dup_error_1(err));
}

// Hands out a copy that the caller releases with cu_rel_error_1. With no last error the result is
// null, and the call still returns 0.
int cu_get_error_1(cu_error_t** err) {
  if (!err) return 1;
  *err = cu_dup_error_1(last_error.get());
  return 0;
}

// Takes ownership of err without copying; the caller must not release it afterwards.
void cu_pset_error_1(cu_error_t* err) {
  last_error.reset(err);
}

void cu_clear_error_1(void) {
  last_error.reset();
}

int32_t cu_error_id(const cu_error_t* err) {
  return err ? err->error_id : 0;
}
// The strings returned by the accessors belong to err and are valid only while it lives.
const char* cu_error_ffdc_id(const cu_error_t* err) {
  return err ? optionalCString(err->ffdc_id) : nullptr;
}
const char* cu_error_catalog(const cu_error_t* err) {
  return err ? optionalCString(err->catalog) : nullptr;
}
int32_t cu_error_set(const cu_error_t* err) {
  return err ? err->set : 0;
}
int32_t cu_error_msg_num(const cu_error_t* err) {
  return err ? err->msg_num : 0;
}
const char* cu_error_default_text(const cu_error_t* err) {
  return err ? err->default_text.c_str() : nullptr;
}
int cu_error_arg_count(const cu_error_t* err) {
  return err ? static_cast<int>(err->arguments.size()) : 0;
}
cu_arg_kind_t cu_error_arg_kind(const cu_error_t* err, int index) {
  if (!err || index < 0 || static_cast<size_t>(index) >= err->arguments.size())
    return static_cast<cu_arg_kind_t>(0);
  return mf::kindOf(err->arguments[index].read);
}
const char* cu_error_arg_text(const cu_error_t* err, int index) {
  if (!err || index < 0 || static_cast<size_t>(index) >= err->arguments.size()) return nullptr;
  return err->arguments[index].text.c_str();
}

// On success the caller owns *msg and frees it with cu_rel_errmsg_1. An error with an empty
// default text has no message and gives 1.
int cu_get_errmsg_1(const cu_error_t* err, char** msg) {
  if (!msg) return 1;
  *msg = nullptr;
  if (!err || err->default_text.empty()) return 1;
  try {
    // The text parsed when the error was made, so it parses again here.
    std::optional<mf::ParsedText> parsed = mf::parse(err->default_text);
    if (!parsed) return 1;
    *msg = mallocCopy(mf::format(*parsed, err->arguments));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  // A null here means that malloc failed in mallocCopy.
  return *msg ? 0 : 1;
}

void cu_rel_errmsg_1(char* msg) {
  free(msg);
}

cu_error_t* cu_dup_error_1(const cu_error_t* err) {
  if (!err) return nullptr;
  try {
    return new cu_error(*err);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void cu_rel_error_1(cu_error_t* err) {
  delete err;
}

// Formats without making an error object. Returns null for a text that does not parse, else a
// malloc'd string the caller frees.
char* cu_format_message_1(const char* text, va_list args) {
  if (!text) return nullptr;
  try {
    std::optional<mf::ParsedText> parsed = mf::parse(text);
    if (!parsed) return nullptr;
    return mallocCopy(mf::format(*parsed, mf::readArguments(*parsed, args)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"

// Copies the C result into a string and releases the original; an error without a message gives an
// empty string.
std::string quelt_cu::errorMessage(const cu_error_t* err) {
  char* text = nullptr;
  if (cu_get_errmsg_1(err, &text) != 0) return std::string();
  std::string message = text;
  cu_rel_errmsg_1(text);
  return message;
}
