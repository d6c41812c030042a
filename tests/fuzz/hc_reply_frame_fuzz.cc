// Fuzz target: the hardware-control library's reply-frame check and record
// decoder, over any bytes as one received message.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kFrameBufferSize) return 0;
  size_t reached = 0;
  int checked = check_reply_frame(data, size, &reached);
  if (checked < 0) return 0;
  // A checked message decodes into exactly its records, ending at its end.
  size_t end = static_cast<size_t>(checked);
  ReplyRecordReader reader(data, end);
  ReplyRecord record;
  unsigned count = 0;
  std::string copied;
  while (reader.next(&record)) {
    copied.assign(record.node_id);
    copied.assign(record.text);
    ++count;
  }
  if (count != reply_record_count(data) || reader.offset() != end) abort();
  return 0;
}
