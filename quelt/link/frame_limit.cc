// The error a request gets in place of what could not fit one frame: both
// the Noxel daemon and the resource managers answer it, so that a client
// learns the limit at once instead of waiting for a reply that never comes.
#include <string>

#include "quelt/cu/error.h"
#include "quelt/link/message.h"
#include "quelt/rm/common_errors.h"

namespace quelt_link {

namespace {

// The common "could not process the request" error.
constexpr int32_t kErrorNotProcessed = 0x10001;

}  // namespace

Value frameLimitError(OverLimit what) {
  const char* text =
      what == OverLimit::kAnswer
          ? "2640-101 The answer is larger than the link's frame limit of %1$s bytes.\n"
          : "2640-101 The request is larger than the link's frame limit of %1$s bytes once "
            "forwarded to its resource manager.\n";
  const std::string limit = std::to_string(kMaxFramePayload);
  cu_error_t* err = nullptr;
  if (cu_pkg_error_1(&err, kErrorNotProcessed, nullptr, RM_COMMON_CATALOG, 1,
                     kErrorNotProcessed & 0xffff, text, limit.c_str()) != 0)
    throw std::bad_alloc();
  quelt_cu::ErrorPtr owned(err);
  return fromError(owned.get());
}

}  // namespace quelt_link
