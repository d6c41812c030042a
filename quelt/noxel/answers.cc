/*
 * Packs error texts into error objects and shapes the maps that carry them and other answers to
 * peers. Both error builders go through cu_pkg_error_1 and convert the object they get into a
 * Value, while the message builders only fill in fields and move their arguments.
 */
#include "answers.h"

#include "quelt/cu/error.h"
#include "quelt/rm/common_errors.h"

namespace qznoxel {

using quelt_link::Value;

Value errorValue(int32_t error_id, const char* text, std::optional<std::string> argument) {
  cu_error_t* err = nullptr;
  // The argument is passed on as a C string because the call is variadic. The low 16 bits of the
  // id go along as well: 0x10016 gives 0x16.
  int rc = argument ? cu_pkg_error_1(&err, error_id, nullptr, RM_COMMON_CATALOG, 1,
                                     error_id & 0xffff, text, argument->c_str())
                    : cu_pkg_error_1(&err, error_id, nullptr, RM_COMMON_CATALOG, 1,
                                     error_id & 0xffff, text);
  // If packing fails, the text is tried once more as plain words, with a "%1$s" in it left as it
  // stands.
  if (rc != 0) return literalErrorValue(error_id, text);
  quelt_cu::ErrorPtr owned(err);
  return quelt_link::fromError(owned.get());
}

Value literalErrorValue(int32_t error_id, const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    // The text is used as a format, so "50% full" is passed as "50%% full" and comes out with one
    // sign again.
    if (c == '%') escaped += '%';
  }
  cu_error_t* err = nullptr;
  if (cu_pkg_error_1(&err, error_id, nullptr, RM_COMMON_CATALOG, 1, error_id & 0xffff,
                     escaped.c_str()) != 0)
    return Value();
  quelt_cu::ErrorPtr owned(err);
  return quelt_link::fromError(owned.get());
}

Value replyMessage(uint64_t id, quelt_link::Array answers, Value error) {
  Value reply = quelt_link::newMessage("reply");
  reply["id"] = Value(id);
  reply["answers"] = Value(std::move(answers));
  reply["error"] = std::move(error);
  return reply;
}

Value simpleAnswer(Value error) {
  Value answer(quelt_link::Map{});
  answer["a"] = Value("simple");
  answer["e"] = std::move(error);
  return answer;
}

Value errorMessage(Value error, std::optional<uint64_t> id) {
  Value message = quelt_link::newMessage("error");
  message["e"] = std::move(error);
  if (id) message["id"] = Value(*id);
  return message;
}

}  // namespace qznoxel
