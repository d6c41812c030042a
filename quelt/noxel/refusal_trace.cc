/*
 * Formats each refusal and compares the text with the last one traced, so two refusals count as
 * the same only when their whole lines match.
 */
#include "refusal_trace.h"

#include <stdarg.h>
#include <stdio.h>

#include <bit>

#include "noxel_trace.h"

namespace qznoxel {

void RefusalTrace::refused(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  ++in_a_row_;
  if (line == last_) {
    ++repeats_;
    ++untraced_;
    // Repeats 1, 2 and 4 flush; if another refusal follows the fifth, untraced_ is 1 and the line
    // says 5 times.
    if (std::has_single_bit(repeats_)) flush();
    return;
  }
  // Must run before last_ and repeats_ change, as it reports both.
  flush();
  trace().recordString(kTraceErrors, "%s", line.c_str());
  last_ = std::move(line);
  repeats_ = 0;
}

void RefusalTrace::flush() {
  if (untraced_ == 0) return;
  trace().recordString(kTraceErrors, "%s (repeated %llu times)", last_.c_str(),
                       static_cast<unsigned long long>(repeats_));
  untraced_ = 0;
}

}  // namespace qznoxel
