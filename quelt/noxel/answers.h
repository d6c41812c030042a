// Building the daemon's answers: replies, error messages and error objects.
#ifndef QUELT_NOXEL_ANSWERS_H
#define QUELT_NOXEL_ANSWERS_H

#include <cstdint>
#include <optional>
#include <string>

#include "quelt/link/message.h"

namespace qznoxel {

// Common resource-manager error ids the daemon answers with.
constexpr int32_t kErrorNotProcessed = 0x10001;
constexpr int32_t kErrorNotValid = 0x10003;
constexpr int32_t kErrorClassNotSupported = 0x10004;
constexpr int32_t kErrorNotAuthorized = 0x10016;

// An error object of a common error id with a text of the daemon's own; the
// text names at most one argument ("%1$s"), which carries the outside value.
quelt_link::Value errorValue(int32_t error_id, const char* text,
                             std::optional<std::string> argument = std::nullopt);
// The same with a text that holds no conversion (its '%' signs are kept).
quelt_link::Value literalErrorValue(int32_t error_id, const std::string& text);

// The error a client gets instead of a message too large for one frame.
using quelt_link::frameLimitError;
using quelt_link::OverLimit;

// {"t":"reply","id","answers","error"}.
quelt_link::Value replyMessage(uint64_t id, quelt_link::Array answers,
                               quelt_link::Value error = quelt_link::Value());
// {"a":"simple","e":error}.
quelt_link::Value simpleAnswer(quelt_link::Value error = quelt_link::Value());
// {"t":"error","e":error} with the id of the request it concerns, if any.
quelt_link::Value errorMessage(quelt_link::Value error, std::optional<uint64_t> id = std::nullopt);

}  // namespace qznoxel

#endif
