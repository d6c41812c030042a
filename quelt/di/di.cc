// The C calls of di.h: argument checks that need the caller's pointers, the
// open-handle table, and the thread's last error; everything else is the
// backend's.
#include "quelt/di/di.h"

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/di/node_table_backend.h"

// What an open handle stands for: the backend that opened the transaction and the id it has there.
// The backend is kept with the id so that later calls reach the one that knows it, even if
// installBackend has changed the current one since.
struct di_table_txn {
  quelt_di::NodeTableBackend* backend;
  quelt_di::TransactionId id;
};

namespace {

using quelt_di::Result;

constexpr const char* kCatalog = "qzdi.cat";
constexpr int32_t kCatalogSet = 1;

// The %1$s in each text is filled by answer with the result's detail. A code without a case of its
// own gets the general refusal text, so a new code still yields a message.
const char* messageText(int code) {
  switch (code) {
    case DI_RC_LOCKED:
      return "The node table is held by another writer: %1$s.\n";
    case DI_RC_DUPLICATE_ADDRESS:
      return "The address %1$s is held by more than one node.\n";
    case DI_RC_NO_SUCH_ENTRY:
      return "The table holds no %1$s to modify.\n";
    case DI_RC_NO_DAEMON:
      return "The Noxel daemon cannot be reached: %1$s.\n";
    case DI_RC_STORE_FAILURE:
      return "The node tables cannot be kept: %1$s.\n";
    default:
      return "The node-table call was refused: %1$s.\n";
  }
}

// Returns the result's code, after making a failure the thread's last error.
int answer(const Result& result) {
  // A success leaves the thread's last error as it was, so callers must go by the returned code.
  if (!result.ok())
    cu_set_error_1(result.code, nullptr, kCatalog, kCatalogSet, result.code,
                   messageText(result.code), result.detail.c_str());
  return result.code;
}

// Runs a call body, turning an exception into a result: none may cross the C
// border.
template <typename Body>
int guarded(Body body) {
  try {
    return answer(body());
  } catch (const std::bad_alloc&) {
    // This handler has to come before the next one, since bad_alloc is itself a std::exception and
    // would otherwise be answered as DI_RC_STORE_FAILURE.
    return answer(Result::failure(DI_RC_NO_MEMORY, "memory ran out"));
  } catch (const std::exception& error) {
    return answer(Result::failure(DI_RC_STORE_FAILURE, error.what()));
  }
}

// The open handles. A handle is valid from di_init_table_1 until
// di_free_table_1; anything else (NULL, freed twice, never made) is refused.
class HandleTable {
 public:
  // The key is the address of the struct the table owns, so it is distinct among open handles. It
  // must be read before the move empties the pointer.
  di_table_handle_t add(std::unique_ptr<di_table_txn> handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    di_table_handle_t key = handle.get();
    handles_.emplace(key, std::move(handle));
    return key;
  }
  // Copies the open handle into *out; false when it is not open.
  bool find(di_table_handle_t key, di_table_txn* out) {
    // The lock covers only the lookup and the copy. The backend call then runs on the copy,
    // without the lock, so a slow call holds up no other handle and a free on another thread
    // cannot pull the struct from under it.
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = handles_.find(key);
    // The caller's pointer is only compared with the keys, not followed, until it is known to be
    // open.
    if (found == handles_.end()) return false;
    *out = *found->second;
    return true;
  }
  // As find, and the handle is closed.
  bool remove(di_table_handle_t key, di_table_txn* out) {
    // Lookup and erase share one lock, so when two threads free the same handle just one of them
    // gets true and goes on to release the transaction.
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = handles_.find(key);
    if (found == handles_.end()) return false;
    *out = *found->second;
    // This destroys the struct, so the copy into *out has to come first.
    handles_.erase(found);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<di_table_handle_t, std::unique_ptr<di_table_txn>> handles_;
};

HandleTable& openHandles() {
  static HandleTable table;
  return table;
}

Result unknownHandle() {
  return Result::failure(DI_RC_INVALID_HANDLE, "not an open transaction");
}

// Runs a call on the backend and transaction of an open handle.
template <typename Call>
int onHandle(di_table_handle_t handle, Call call) {
  return guarded([&] {
    di_table_txn transaction;
    if (!openHandles().find(handle, &transaction)) return unknownHandle();
    return call(*transaction.backend, transaction.id);
  });
}

// Copies a caller's list of texts, checking it first.
Result copyTexts(const char* const* texts, uint32_t count, size_t most, const char* what,
                 std::vector<std::string>* out) {
  // The count is checked before the list is touched, so an excessive one costs no reads and no
  // reserve.
  if (count > most)
    return Result::failure(DI_RC_TOO_MANY, std::to_string(count) + " " + what + "s");
  // A NULL list with a count of 0 is accepted and gives an empty *out.
  if (count > 0 && !texts)
    return Result::failure(DI_RC_INVALID_ARGUMENT, std::string("a NULL ") + what + " list");
  out->clear();
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!texts[i]) return Result::failure(DI_RC_INVALID_ARGUMENT, std::string("a NULL ") + what);
    out->emplace_back(texts[i]);
  }
  return Result::success();
}

// A missing text goes to the backend as an empty one, which leaves the judgement of it to the
// backend's own checks.
std::string textOrEmpty(const char* text) {
  return text ? text : "";
}

// The block comes from calloc, so it must go back through free, not delete.
struct FreeMemory {
  void operator()(void* memory) const { free(memory); }
};

// Lays a snapshot out in one malloc'd block, so the caller frees it with a
// single call: the table header, its entries, the arrays of text pointers,
// then the text bytes.
template <typename Table, typename Entry>
class SnapshotBlock {
 public:
  // The counts fix the block's size for good. With a 16-byte header, two 40-byte entries and three
  // 8-byte pointers, the entries start at 16, the pointers at 96 and the texts at 120. The texts
  // are chars and need no alignment.
  SnapshotBlock(size_t entry_count, size_t pointer_count, size_t text_bytes)
      : entries_offset_(alignUp(sizeof(Table), alignof(Entry))),
        pointers_offset_(
            alignUp(entries_offset_ + entry_count * sizeof(Entry), alignof(const char*))),
        texts_offset_(pointers_offset_ + pointer_count * sizeof(const char*)),
        memory_(static_cast<char*>(calloc(1, texts_offset_ + text_bytes))) {
    // Thrown inside guarded, this becomes DI_RC_NO_MEMORY.
    if (!memory_) throw std::bad_alloc();
    table()->entries = entries();
    table()->count = static_cast<uint32_t>(entry_count);
    // Two cursors move through the block independently, one over the pointer slots and one over
    // the text bytes.
    next_pointer_ = reinterpret_cast<const char**>(memory_.get() + pointers_offset_);
    next_text_ = memory_.get() + texts_offset_;
  }

  Table* table() { return reinterpret_cast<Table*>(memory_.get()); }
  Entry* entries() { return reinterpret_cast<Entry*>(memory_.get() + entries_offset_); }

  // Nothing here checks the room left: the caller must have counted size() + 1 bytes for each text
  // it copies.
  const char* copyText(const std::string& text) {
    char* copy = next_text_;
    memcpy(copy, text.c_str(), text.size() + 1);
    next_text_ += text.size() + 1;
    return copy;
  }
  // Returns the first slot of the list. An empty list uses no slot and still returns a non-NULL
  // pointer, so readers must go by the count stored beside it.
  const char* const* copyList(const std::vector<std::string>& texts) {
    const char** list = next_pointer_;
    for (const std::string& text : texts) *next_pointer_++ = copyText(text);
    return list;
  }
  // Ownership passes to the caller, and the block object must not be used afterwards.
  Table* release() { return reinterpret_cast<Table*>(memory_.release()); }

  // The text bytes a list needs, terminators included.
  static size_t textBytes(const std::vector<std::string>& texts) {
    // For example, {"ab", "c"} needs 3 + 2 = 5 bytes.
    size_t bytes = 0;
    for (const std::string& text : texts) bytes += text.size() + 1;
    return bytes;
  }

 private:
  static size_t alignUp(size_t offset, size_t alignment) {
    // Rounds up to a multiple of the alignment: 13 with 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
    return (offset + alignment - 1) / alignment * alignment;
  }

  // The members are initialized in this order, each offset from the one before it and memory_ from
  // the last, so they must not be reordered.
  size_t entries_offset_;
  size_t pointers_offset_;
  size_t texts_offset_;
  std::unique_ptr<char, FreeMemory> memory_;
  const char** next_pointer_;
  char* next_text_;
};

}  // namespace

extern "C" {

int di_init_table_1(di_table_op_t kind, di_table_handle_t* handle) {
  return guarded([&] {
    if (!handle) return Result::failure(DI_RC_INVALID_HANDLE, "a NULL handle pointer");
    *handle = nullptr;
    quelt_di::NodeTableBackend& backend = quelt_di::currentBackend();
    auto transaction = std::make_unique<di_table_txn>(di_table_txn{&backend, 0});
    Result opened = backend.openTransaction(kind, &transaction->id);
    if (!opened.ok()) return opened;
    // Copied out because the move into add may already have consumed the struct when the handler
    // below needs the id.
    quelt_di::TransactionId id = transaction->id;
    try {
      *handle = openHandles().add(std::move(transaction));
    } catch (...) {
      backend.release(id);  // no handle names it: give it back at once
      throw;
    }
    return opened;
  });
}

int di_mn_null_table_1(di_table_handle_t handle) {
  return onHandle(handle, [](quelt_di::NodeTableBackend& backend, quelt_di::TransactionId id) {
    return backend.emptyTable(id, quelt_di::TableKind::kManagedNode);
  });
}

int di_ngn_null_table_1(di_table_handle_t handle) {
  return onHandle(handle, [](quelt_di::NodeTableBackend& backend, quelt_di::TransactionId id) {
    return backend.emptyTable(id, quelt_di::TableKind::kNodeGroup);
  });
}

int di_mn_table_entry_1(di_table_handle_t handle, uint64_t node_id, const char* host_name,
                        const char* const* names, uint32_t name_count, const char* const* addresses,
                        uint32_t address_count) {
  return onHandle(handle, [&](quelt_di::NodeTableBackend& backend, quelt_di::TransactionId id) {
    quelt_di::ManagedNodeEntry entry;
    entry.node_id = node_id;
    entry.host_name = textOrEmpty(host_name);
    Result copied = copyTexts(names, name_count, DI_MAX_NODE_LIST, "name", &entry.names);
    if (copied.ok())
      copied = copyTexts(addresses, address_count, DI_MAX_NODE_LIST, "address", &entry.addresses);
    // The backend sees the entry only when both lists were copied; otherwise the first failure is
    // the answer.
    return copied.ok() ? backend.offerManagedNode(id, entry) : copied;
  });
}

int di_ngn_table_entry_1(di_table_handle_t handle, const char* group_name,
                         const char* const* members, uint32_t member_count) {
  return onHandle(handle, [&](quelt_di::NodeTableBackend& backend, quelt_di::TransactionId id) {
    quelt_di::NodeGroupEntry entry;
    entry.name = textOrEmpty(group_name);
    // This limit cannot be exceeded by a uint32_t count, so the number of members is left to the
    // backend.
    Result copied = copyTexts(members, member_count, UINT32_MAX, "member", &entry.members);
    return copied.ok() ? backend.offerNodeGroup(id, entry) : copied;
  });
}

int di_refresh_table_1(di_table_handle_t handle) {
  return onHandle(handle, [](quelt_di::NodeTableBackend& backend, quelt_di::TransactionId id) {
    // The handle stays in the table after a commit, so the caller still has to free it.
    return backend.commit(id);
  });
}

int di_free_table_1(di_table_handle_t handle) {
  return guarded([&] {
    di_table_txn transaction;
    // The handle is closed before the backend is asked, so it stays closed even if the release
    // fails.
    if (!openHandles().remove(handle, &transaction)) return unknownHandle();
    return transaction.backend->release(transaction.id);
  });
}

int di_set_dd_1(void) {
  return guarded([] { return quelt_di::currentBackend().setDistinguished(); });
}

int di_tune_heartbeat_1(uint32_t frequency, uint32_t sensitivity) {
  return guarded([&] { return quelt_di::currentBackend().tuneHeartbeat(frequency, sensitivity); });
}

int di_get_mn_table_1(di_mn_table_t** table) {
  return guarded([&] {
    if (!table) return Result::failure(DI_RC_INVALID_HANDLE, "a NULL table pointer");
    *table = nullptr;
    std::vector<quelt_di::ManagedNodeEntry> nodes;
    Result read = quelt_di::currentBackend().managedNodes(&nodes);
    if (!read.ok()) return read;

    using Block = SnapshotBlock<di_mn_table_t, di_mn_entry_t>;
    // First pass: the totals must match exactly what the second pass copies. A node with host
    // "h1", names {"a"} and addresses {"x", "yz"} takes 3 pointers and 3 + 2 + 5 = 10 bytes.
    size_t pointers = 0, bytes = 0;
    for (const auto& node : nodes) {
      pointers += node.names.size() + node.addresses.size();
      bytes += node.host_name.size() + 1 + Block::textBytes(node.names) +
               Block::textBytes(node.addresses);
    }
    Block block(nodes.size(), pointers, bytes);
    for (size_t i = 0; i < nodes.size(); ++i) {
      di_mn_entry_t& entry = block.entries()[i];
      entry.node_id = nodes[i].node_id;
      entry.host_name = block.copyText(nodes[i].host_name);
      entry.names = block.copyList(nodes[i].names);
      entry.name_count = static_cast<uint32_t>(nodes[i].names.size());
      entry.addresses = block.copyList(nodes[i].addresses);
      entry.address_count = static_cast<uint32_t>(nodes[i].addresses.size());
    }
    *table = block.release();
    return read;
  });
}

// Entries, lists and texts lie in the same block, so they all end with this call. NULL is
// accepted.
void di_free_mn_table_1(di_mn_table_t* table) {
  free(table);
}

int di_get_ngn_table_1(di_ngn_table_t** table) {
  return guarded([&] {
    if (!table) return Result::failure(DI_RC_INVALID_HANDLE, "a NULL table pointer");
    *table = nullptr;
    std::vector<quelt_di::NodeGroupEntry> groups;
    Result read = quelt_di::currentBackend().nodeGroups(&groups);
    if (!read.ok()) return read;

    using Block = SnapshotBlock<di_ngn_table_t, di_ngn_entry_t>;
    // Same two passes as di_get_mn_table_1, with one list per entry: each member takes a pointer
    // slot, and the group name takes only text bytes.
    size_t pointers = 0, bytes = 0;
    for (const auto& group : groups) {
      pointers += group.members.size();
      bytes += group.name.size() + 1 + Block::textBytes(group.members);
    }
    Block block(groups.size(), pointers, bytes);
    for (size_t i = 0; i < groups.size(); ++i) {
      di_ngn_entry_t& entry = block.entries()[i];
      entry.group_name = block.copyText(groups[i].name);
      entry.members = block.copyList(groups[i].members);
      entry.member_count = static_cast<uint32_t>(groups[i].members.size());
    }
    *table = block.release();
    return read;
  });
}

void di_free_ngn_table_1(di_ngn_table_t* table) {
  free(table);
}

int di_get_dd_1(int* is_distinguished) {
  return guarded([&] {
    if (!is_distinguished) return Result::failure(DI_RC_INVALID_HANDLE, "a NULL flag pointer");
    // A failed read is reported as 0 in the caller's flag, so the code alone tells it from a plain
    // "no".
    bool flag = false;
    Result read = quelt_di::currentBackend().distinguished(&flag);
    *is_distinguished = read.ok() && flag ? 1 : 0;
    return read;
  });
}

int di_get_heartbeat_1(uint32_t* frequency, uint32_t* sensitivity) {
  return guarded([&] {
    // Both pointers are checked before anything is read, so a refused call writes neither value.
    if (!frequency || !sensitivity)
      return Result::failure(DI_RC_INVALID_HANDLE, "a NULL value pointer");
    quelt_di::HeartbeatTuning tuning;
    Result read = quelt_di::currentBackend().heartbeat(&tuning);
    *frequency = tuning.frequency;
    *sensitivity = tuning.sensitivity;
    return read;
  });
}

}  // extern "C"
