/*
 * Builds integers from message bytes one at a time, so neither buffer alignment nor host byte
 * order matters. Both decoders check the length before reading and leave the output struct
 * untouched when they return false. Entries and faults go straight to the caller's callbacks
 * during the walk, and nothing is stored.
 */
#include "tesk/teskrm/NoxelMessages.h"

#include <cstring>

namespace {

uint32_t readU32(const unsigned char* p) {
  // Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t readU64(const unsigned char* p) {
  return static_cast<uint64_t>(readU32(p)) | static_cast<uint64_t>(readU32(p + 4)) << 32;
}

}  // namespace

bool decodeIpStatus(const unsigned char* data, size_t length, IpStatusHeader& header,
                    const std::function<void(uint32_t, const char*)>& on_entry,
                    const std::function<void(uint32_t, IpStatusFault)>& on_fault) {
  if (!data || length < kIpStatusHeaderSize) return false;
  header.node_id = readU64(data);
  header.count = readU32(data + 8);
  // The length check above keeps this subtraction from wrapping. With length 30 and count 3, (30 -
  // 16) / 8 = 1: entry 0 is decoded, index 1 is reported and the loop ends, however large count
  // is.
  const size_t fitting = (length - kIpStatusHeaderSize) / kIpStatusEntrySize;
  for (uint32_t i = 0; i < header.count; ++i) {
    if (i >= fitting) {
      on_fault(i, IpStatusFault::kEntryOutsideMessage);
      break;
    }
    const unsigned char* entry = data + kIpStatusHeaderSize + kIpStatusEntrySize * i;
    const uint32_t status = readU32(entry);
    const uint32_t offset = readU32(entry + 4);
    if (offset >= length) {
      on_fault(i, IpStatusFault::kAddressOutsideMessage);
      continue;
    }
    const void* terminator = std::memchr(data + offset, '\0', length - offset);
    if (!terminator) {
      on_fault(i, IpStatusFault::kAddressNotTerminated);
      continue;
    }
    // The address points into data, so it lives only as long as that buffer.
    on_entry(status, reinterpret_cast<const char*>(data + offset));
  }
  // True even if entries were faulted; only on_fault tells.
  return true;
}

bool decodeManagedNodeStatus(const unsigned char* data, size_t length,
                             ManagedNodeStatusMessage& message) {
  if (!data || length < kManagedNodeStatusSize) return false;
  message.node_id = readU64(data);
  message.status = readU32(data + 12);
  return true;
}
