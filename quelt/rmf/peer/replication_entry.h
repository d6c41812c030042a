// The byte format of a replicated log entry and of a snapshot (see
// PEERDOMAIN.md). Both begin with a magic word and a version; a reader
// refuses a version it does not know instead of guessing.
#ifndef QUELT_RMF_PEER_REPLICATION_ENTRY_H
#define QUELT_RMF_PEER_REPLICATION_ENTRY_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/rmf/RMVerUpdGbl.h"

namespace quelt_rmf_peer {

constexpr uint32_t kEntryMagic = 0x51524531;     // "QRE1"
constexpr uint32_t kSnapshotMagic = 0x51525331;  // "QRS1"
constexpr uint16_t kFormatVersion = 1;

class EntryFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An entry holds the transactions of the commits that were waiting together
// (each applied, or refused, on its own).
using Transaction = std::vector<quelt_rmf2v::RMReplicatedChange>;
std::string encodeEntry(const std::vector<Transaction>& transactions);
// Throws EntryFormatError for bytes that are not a whole entry of a known
// version.
std::vector<Transaction> decodeEntry(std::string_view bytes);

// A snapshot: every row of every replicated table, as add-row changes (the
// class rows as write-class changes).
std::string encodeSnapshot(const std::vector<quelt_rmf2v::RMReplicatedChange>& rows);
std::vector<quelt_rmf2v::RMReplicatedChange> decodeSnapshot(std::string_view bytes);

}  // namespace quelt_rmf_peer

#endif
