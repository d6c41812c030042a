// Status messages exchanged with the Noxel daemon. All integers are
// little-endian; offsets count from the start of the message data.
#ifndef KELMO_TESK_TESKRM_NOXELMESSAGES_H
#define KELMO_TESK_TESKRM_NOXELMESSAGES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Received: heartbeat status of network addresses.
constexpr int NOXEL_RM_MSG_IP_STATUS = 1;
// Sent: ask for the interface statuses again (answered with type 1).
constexpr int IpStatusRequest = 2;
// Received: heartbeat status of one managed node.
constexpr int NOXEL_RM_MSG_MANAGED_NODE_STATUS = 6;
// Sent: ask for the node statuses again (answered with type 6).
constexpr int NodeStatusRequest = 9;

// Type 1: {node id u64, count u32, unused u32, then per entry {status u32,
// offset u32 of a NUL-terminated address text}}.
constexpr size_t kIpStatusHeaderSize = 16;
constexpr size_t kIpStatusEntrySize = 8;
// Type 6: {node id u64, unused u32, status u32}.
constexpr size_t kManagedNodeStatusSize = 16;

struct IpStatusHeader {
  uint64_t node_id;
  uint32_t count;
};

struct ManagedNodeStatusMessage {
  uint64_t node_id;
  uint32_t status;
};

// What decoding a type 1 message found wrong, entry by entry.
enum class IpStatusFault {
  kEntryOutsideMessage,    // the entry's own 8 bytes do not fit
  kAddressOutsideMessage,  // the address offset does not point inside the message
  kAddressNotTerminated,   // no NUL between the offset and the end
};

// Decodes a type 1 message. Returns false, calling nothing, when the message
// is shorter than its header. Otherwise fills header and calls on_entry(status,
// address) for each well-formed entry in order, and on_fault(index, fault)
// for each entry that does not fit the message (entries past the end are
// reported once, as the first index that does not fit). Never reads outside
// the message.
bool decodeIpStatus(const unsigned char* data, size_t length, IpStatusHeader& header,
                    const std::function<void(uint32_t status, const char* address)>& on_entry,
                    const std::function<void(uint32_t index, IpStatusFault fault)>& on_fault);

// Decodes a type 6 message; false when it is shorter than 16 bytes.
bool decodeManagedNodeStatus(const unsigned char* data, size_t length,
                             ManagedNodeStatusMessage& message);

#endif
