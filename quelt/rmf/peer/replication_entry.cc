/*
 * Packs replicated changes into bytes and unpacks them, either as an entry of several transactions
 * or as a snapshot with a single list of rows. Both forms hold a magic number, a version, counted
 * lists and zero padding. Integers are stored lowest byte first on any host, and byte strings
 * follow their 32-bit length. Decoding consumes the fields from the front in the order they were
 * written, so the put and get sequences must change together. Malformed input ends in
 * EntryFormatError.
 */
#include "replication_entry.h"

#include <algorithm>
#include <cstring>

namespace quelt_rmf_peer {

namespace {

using quelt_rmf2v::RMReplicatedChange;

// Most changes and columns one entry may hold; a longer count is garbage.
constexpr uint32_t kMostChanges = 1u << 20;
constexpr uint32_t kMostColumns = 4096;

template <typename T>
void put(std::string& out, T value) {
  // Shifting makes the layout independent of the host's byte order: a uint16_t of 0x0102 becomes
  // 02 01.
  for (size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The length in front lets the bytes hold any value, zeros included.
void putBytes(std::string& out, std::string_view bytes) {
  put<uint32_t>(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// Reads from a view it does not own, so the buffer must outlive the reader and the views getBytes
// returns.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  T get() {
    need(sizeof(T));
    T value = 0;
    // The step through unsigned char prevents sign extension; a byte of 0x80 would otherwise set
    // all the higher bits too.
    for (size_t i = 0; i < sizeof(T); ++i)
      value |= static_cast<T>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(sizeof(T));
    return value;
  }
  std::string_view getBytes() {
    const uint32_t length = get<uint32_t>();
    // Needed because substr would quietly return a shorter part when the input ends early.
    need(length);
    std::string_view part = bytes_.substr(0, length);
    bytes_.remove_prefix(length);
    return part;
  }
  // Only the zero padding to a multiple of 8 bytes may follow.
  bool done() const {
    // Padding is at most 7 bytes, so 8 or more left over are refused even if they are zero.
    return bytes_.size() < 8 &&
           std::all_of(bytes_.begin(), bytes_.end(), [](char c) { return c == 0; });
  }

 private:
  void need(size_t length) {
    if (bytes_.size() < length) throw EntryFormatError("replicated entry is truncated");
  }
  std::string_view bytes_;
};

void putHeader(std::string& out, uint32_t magic) {
  put<uint32_t>(out, magic);
  put<uint16_t>(out, kFormatVersion);
}

// names and values run in parallel, so change.values needs an element for each name. Before its
// columns a change takes 41 bytes: 1 for the kind, 4 for the object number, 32 for the handle and
// 4 for the column count.
void putChangeList(std::string& out, const std::vector<RMReplicatedChange>& changes) {
  put<uint32_t>(out, static_cast<uint32_t>(changes.size()));
  for (const RMReplicatedChange& change : changes) {
    put<uint8_t>(out, static_cast<uint8_t>(change.kind));
    put<uint32_t>(out, change.object_number);
    put<uint32_t>(out, change.handle.header);
    put<uint32_t>(out, change.handle.class_id);
    put<uint64_t>(out, change.handle.node_id);
    put<uint64_t>(out, change.handle.serial);
    put<uint64_t>(out, change.handle.stamp);
    put<uint32_t>(out, static_cast<uint32_t>(change.names.size()));
    for (size_t i = 0; i < change.names.size(); ++i) {
      putBytes(out, change.names[i]);
      const auto& value = change.values[i];
      putBytes(out, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
  }
}

// The engine sends entries of a batch back to back at 8-byte boundaries
// and hands a follower the padded length, so an entry fills its padding.
void putPadding(std::string& out) {
  // With 13 bytes, 3 zeros are added. With 16, the inner result is 8 and the outer modulo makes it
  // 0. It depends on the total size, so it has to come last.
  out.append((8 - out.size() % 8) % 8, '\0');
}

void getHeader(Reader& in, uint32_t magic) {
  if (in.get<uint32_t>() != magic) throw EntryFormatError("not a replicated entry");
  const uint16_t version = in.get<uint16_t>();
  if (version != kFormatVersion)
    throw EntryFormatError("replicated entry of unknown version " + std::to_string(version));
}

std::vector<RMReplicatedChange> getChangeList(Reader& in) {
  const uint32_t count = in.get<uint32_t>();
  // Tested before reserve, so that a garbage count cannot ask for a huge allocation.
  if (count > kMostChanges) throw EntryFormatError("replicated entry holds too many changes");
  std::vector<RMReplicatedChange> changes;
  changes.reserve(count);
  for (uint32_t c = 0; c < count; ++c) {
    RMReplicatedChange change;
    const uint8_t kind = in.get<uint8_t>();
    // Checked on the raw byte, before the cast could produce a Kind outside the known range.
    if (kind < 1 || kind > 4) throw EntryFormatError("replicated change of unknown kind");
    change.kind = static_cast<RMReplicatedChange::Kind>(kind);
    change.object_number = in.get<uint32_t>();
    change.handle.header = in.get<uint32_t>();
    change.handle.class_id = in.get<uint32_t>();
    change.handle.node_id = in.get<uint64_t>();
    change.handle.serial = in.get<uint64_t>();
    change.handle.stamp = in.get<uint64_t>();
    const uint32_t columns = in.get<uint32_t>();
    if (columns > kMostColumns) throw EntryFormatError("replicated change holds too many columns");
    for (uint32_t i = 0; i < columns; ++i) {
      // emplace_back copies name and value out of the input, in pairs, so the two vectors end up
      // equally long.
      change.names.emplace_back(in.getBytes());
      std::string_view value = in.getBytes();
      change.values.emplace_back(value.begin(), value.end());
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

void expectEnd(const Reader& in) {
  if (!in.done()) throw EntryFormatError("replicated entry has trailing bytes");
}

}  // namespace

// Keeps the order of the transactions and of the changes within them. With no transactions the
// header and count take 10 bytes, padded to 16.
std::string encodeEntry(const std::vector<std::vector<RMReplicatedChange>>& transactions) {
  std::string out;
  putHeader(out, kEntryMagic);
  put<uint32_t>(out, static_cast<uint32_t>(transactions.size()));
  for (const auto& changes : transactions) putChangeList(out, changes);
  putPadding(out);
  return out;
}

std::vector<std::vector<RMReplicatedChange>> decodeEntry(std::string_view bytes) {
  Reader in(bytes);
  getHeader(in, kEntryMagic);
  const uint32_t count = in.get<uint32_t>();
  if (count > kMostChanges) throw EntryFormatError("replicated entry holds too many changes");
  std::vector<std::vector<RMReplicatedChange>> transactions;
  // Grows as it reads, so a count larger than the data ends in the truncation error.
  for (uint32_t i = 0; i < count; ++i) transactions.push_back(getChangeList(in));
  expectEnd(in);
  return transactions;
}

// Unlike an entry, a snapshot has no transaction count: its one list follows the header directly.
std::string encodeSnapshot(const std::vector<RMReplicatedChange>& rows) {
  std::string out;
  putHeader(out, kSnapshotMagic);
  putChangeList(out, rows);
  putPadding(out);
  return out;
}

std::vector<RMReplicatedChange> decodeSnapshot(std::string_view bytes) {
  Reader in(bytes);
  // The separate magic number keeps an entry from being read as a snapshot.
  getHeader(in, kSnapshotMagic);
  std::vector<RMReplicatedChange> rows = getChangeList(in);
  expectEnd(in);
  return rows;
}

}  // namespace quelt_rmf_peer
