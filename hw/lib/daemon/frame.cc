/*
 * Validates one daemon reply and then walks its records. check_reply_frame proves that the header
 * and the records fill the declared length exactly; ReplyRecordReader then steps through the same
 * layout and hands out views into the caller's buffer, not copies, so the buffer must outlive
 * them.
 */
#include "frame.h"

int check_reply_frame(const uint8_t* message, size_t length, size_t* reached) {
  *reached = 0;
  if (length < kFrameHeaderSize) return kFrameTooShort;
  size_t declared = read_be16(message + 1);
  if (declared <= 3 || length < declared + kFrameHeaderSize) return kFrameTooShort;
  size_t end = declared + kFrameHeaderSize;
  if (message[3] != 0) return kFrameAckSet;
  // Header bytes 4 to 6 (more flag, count) lie within the message: L > 3.
  unsigned count = reply_record_count(message);
  size_t offset = kReplyRecordsOffset;
  bool inside = offset <= end;
  for (unsigned i = 0; i < count && inside; ++i) {
    // return code, id length
    if (offset + 2 > end) {
      inside = false;
      break;
    }
    size_t id_length = message[offset + 1];
    offset += 2 + id_length;
    if (offset + 2 > end) {
      inside = false;
      break;
    }
    size_t text_length = read_be16(message + offset);
    offset += 2 + text_length;
    if (offset > end) inside = false;
  }
  *reached = offset;
  // The walk must land exactly on the end: L is 4 with no records, and 8 with one record whose id
  // and text are empty.
  if (!inside || offset != end) return kFrameBadLength;
  return static_cast<int>(end);
}

// A false return leaves both the record and the offset untouched. The end is found from the bytes
// left, not from the record count.
bool ReplyRecordReader::next(ReplyRecord* record) {
  if (offset_ + 2 > length_) return false;
  size_t id_length = message_[offset_ + 1];
  size_t text_at = offset_ + 2 + id_length;
  if (text_at + 2 > length_) return false;
  size_t text_length = read_be16(message_ + text_at);
  if (text_at + 2 + text_length > length_) return false;
  record->return_code = message_[offset_];
  record->node_id =
      std::string_view(reinterpret_cast<const char*>(message_ + offset_ + 2), id_length);
  record->text =
      std::string_view(reinterpret_cast<const char*>(message_ + text_at + 2), text_length);
  offset_ = text_at + 2 + text_length;
  return true;
}
