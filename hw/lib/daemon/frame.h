// The framed big-endian messages between the library and the hardware-control
// daemon (see PROTOCOL.md beside this file). Pure functions over byte
// buffers, shared by the command road, the event thread, the stand-in daemon
// and the fuzz target.
#ifndef KELMO_HW_LIB_DAEMON_FRAME_H
#define KELMO_HW_LIB_DAEMON_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

constexpr uint8_t kFrameStart = 0x29;
constexpr size_t kFrameBufferSize = 65538;
constexpr size_t kFrameHeaderSize = 3;  // start byte and length
constexpr size_t kReplyRecordsOffset = 7;

// Socket and frame result codes.
enum SocketResult {
  kSockCreate = -1,
  kSockRecv = -2,
  kSockSend = -3,
  kSockConnectTimeout = -4,
  kSockIoctl = -5,
  kSockClosed = -6,
  kSockNoAddress = -7,
  kSockReplyTimeout = -8,
  kSockSendTimeout = -9,
  kFrameBadStart = -11,
  kFrameTooShort = -12,
  kFrameAckSet = -13,
  kFrameBadLength = -14,
};

inline unsigned read_be16(const uint8_t* p) {
  return (unsigned(p[0]) << 8) | p[1];
}
inline void write_be16(uint8_t* p, unsigned value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// Checks a whole reply message (its L+3 bytes): the header, then every
// record walked within the length. Returns L+3, or -12, -13 or -14 (the
// start byte is checked by the reader before the rest is read); *reached
// receives the offset the walk came to.
int check_reply_frame(const uint8_t* message, size_t length, size_t* reached);

// One reply record as it lies in a checked message.
struct ReplyRecord {
  int return_code;
  std::string_view node_id;
  std::string_view text;  // raw bytes, may hold NUL
};

// Walks the records of a checked message. Call next() until it gives false.
class ReplyRecordReader {
 public:
  ReplyRecordReader(const uint8_t* message, size_t length)
      : message_(message), length_(length), offset_(kReplyRecordsOffset) {}
  bool next(ReplyRecord* record);
  size_t offset() const { return offset_; }

 private:
  const uint8_t* message_;
  size_t length_;
  size_t offset_;
};

inline unsigned reply_record_count(const uint8_t* message) {
  return read_be16(message + 5);
}
inline bool reply_more_flag(const uint8_t* message) {
  return message[4] != 0;
}

#endif
