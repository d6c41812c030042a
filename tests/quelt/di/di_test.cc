// The node-table C calls against the in-process store (installed in place of
// the default link backend), each test under a fresh state root.
#include "quelt/di/di.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/di/node_table_backend.h"
#include "support/temp_root.h"

namespace quelt_di {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of the
// entry types. Without it a failed comparison of node tables would show raw bytes instead of names
// and addresses.
void PrintTo(const ManagedNodeEntry& node, std::ostream* out) {
  *out << "{" << node.node_id << " " << node.host_name << " names:";
  for (const auto& name : node.names) *out << " " << name;
  *out << " addresses:";
  for (const auto& address : node.addresses) *out << " " << address;
  *out << "}";
}
// Prints a group as, for example, {kept: n2 n3}.
void PrintTo(const NodeGroupEntry& group, std::ostream* out) {
  *out << "{" << group.name << ":";
  for (const auto& member : group.members) *out << " " << member;
  *out << "}";
}
}  // namespace quelt_di

namespace {

using quelt_di::ManagedNodeEntry;
using quelt_di::NodeGroupEntry;
using Nodes = std::vector<ManagedNodeEntry>;
using Groups = std::vector<NodeGroupEntry>;

// The path as the store knows it, relative to the state root. root_.read() and root_.write() take
// it as it stands; root_.at() gives the real location on disk.
constexpr const char* kTableFile = "/var/qz/noxel/node_tables";

// Borrows the text of the strings: the result is good only while texts lives and is not changed.
// An empty list gives an empty vector, whose data() may be null, and the callers pass it on with a
// count of 0.
std::vector<const char*> pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  for (const auto& text : texts) out.push_back(text.c_str());
  return out;
}

// One transaction, freed when it goes out of scope unless freed before.
class Transaction {
 public:
  // handle_ is already null when the body runs, so if the open fails without setting a handle, the
  // destructor has nothing to free. The return code is kept for openResult() instead of being
  // checked here.
  explicit Transaction(di_table_op_t kind) { open_rc_ = di_init_table_1(kind, &handle_); }
  // Runs after a commit too, because commit() leaves handle_ set. It also lets go of a held table
  // when a failed ASSERT leaves the test early; otherwise later writers would get DI_RC_LOCKED.
  ~Transaction() {
    if (handle_) di_free_table_1(handle_);
  }
  // Two copies would free the same handle twice.
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int openResult() const { return open_rc_; }
  di_table_handle_t handle() const { return handle_; }
  // The pointer arrays are gone when this returns, and so are the strings of a temporary node. A
  // later commit() can therefore rely only on what the call itself has kept.
  int offer(const ManagedNodeEntry& node) {
    auto names = pointers(node.names);
    auto addresses = pointers(node.addresses);
    return di_mn_table_entry_1(handle_, node.node_id, node.host_name.c_str(), names.data(),
                               static_cast<uint32_t>(names.size()), addresses.data(),
                               static_cast<uint32_t>(addresses.size()));
  }
  int offer(const NodeGroupEntry& group) {
    auto members = pointers(group.members);
    return di_ngn_table_entry_1(handle_, group.name.c_str(), members.data(),
                                static_cast<uint32_t>(members.size()));
  }
  // A delete entry is the id alone, with no host and no lists. In an add, the same NULL host is
  // refused with DI_RC_INVALID_ARGUMENT, so this belongs in DI_TABLE_DELETE transactions.
  int removeNode(uint64_t id) {
    return di_mn_table_entry_1(handle_, id, nullptr, nullptr, 0, nullptr, 0);
  }
  int removeGroup(const std::string& name) {
    return di_ngn_table_entry_1(handle_, name.c_str(), nullptr, 0);
  }
  // Starts a whole-table replacement from nothing. It takes hold of the node table just as a first
  // offer does, so it can return DI_RC_LOCKED.
  int emptyNodes() { return di_mn_null_table_1(handle_); }
  int emptyGroups() { return di_ngn_null_table_1(handle_); }
  // Lets go of the table on success but keeps the handle open: a further offer or commit gets
  // DI_RC_ALREADY_COMMITTED until the transaction is freed.
  int commit() { return di_refresh_table_1(handle_); }
  // Clears handle_ so that the destructor does not free it again. A test that wants to use the
  // stale handle must take a copy from handle() first.
  int free() {
    int rc = di_free_table_1(handle_);
    handle_ = nullptr;
    return rc;
  }

 private:
  di_table_handle_t handle_ = nullptr;
  int open_rc_;
};

// Gives the node two names: node(1, "n1", ...) is called "n1" and "n1.cluster".
ManagedNodeEntry node(uint64_t id, const std::string& host, std::vector<std::string> addresses) {
  return {id, host, {host, host + ".cluster"}, std::move(addresses)};
}

// Reads the committed tables through the C snapshot calls.
Nodes nodeTable() {
  di_mn_table_t* table = nullptr;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // If the call fails and leaves table null, the caller sees an empty list along with the recorded
  // failure.
  EXPECT_EQ(di_get_mn_table_1(&table), DI_RC_OK);
  Nodes out;
  if (!table) return out;
  for (uint32_t i = 0; i < table->count; ++i) {
    const di_mn_entry_t& entry = table->entries[i];
    // The pointer pairs act as iterator ranges, so names and addresses are copied into strings
    // here. That has to happen before the table is freed below.
    out.push_back({entry.node_id,
                   entry.host_name,
                   {entry.names, entry.names + entry.name_count},
                   {entry.addresses, entry.addresses + entry.address_count}});
  }
  di_free_mn_table_1(table);
  return out;
}

Groups groupTable() {
  di_ngn_table_t* table = nullptr;
  EXPECT_EQ(di_get_ngn_table_1(&table), DI_RC_OK);
  Groups out;
  if (!table) return out;
  for (uint32_t i = 0; i < table->count; ++i) {
    const di_ngn_entry_t& entry = table->entries[i];
    out.push_back({entry.group_name, {entry.members, entry.members + entry.member_count}});
  }
  di_free_ngn_table_1(table);
  return out;
}

// Commits one transaction of the given entries.
void commitNodes(di_table_op_t kind, const Nodes& nodes) {
  Transaction transaction(kind);
  // A failed ASSERT returns only from this helper, not from the calling test; the failure is still
  // recorded. The transaction is freed on the way out in either case, so the table does not stay
  // held.
  for (const auto& entry : nodes) ASSERT_EQ(transaction.offer(entry), DI_RC_OK);
  ASSERT_EQ(transaction.commit(), DI_RC_OK);
}

// Like commitNodes, it goes through offer(), so it suits adds and modifies but not deletes, which
// must carry no members.
void commitGroups(di_table_op_t kind, const Groups& groups) {
  Transaction transaction(kind);
  for (const auto& entry : groups) ASSERT_EQ(transaction.offer(entry), DI_RC_OK);
  ASSERT_EQ(transaction.commit(), DI_RC_OK);
}

// The library's last error copied into plain members, so that tests can look at it after the
// original is released. An id of 0 stands for no error.
struct LastError {
  int id = 0;
  int arg_count = 0;
  std::string argument;
  std::string message;
};

LastError lastError() {
  cu_error_t* raw = nullptr;
  cu_get_error_1(&raw);
  // ErrorPtr takes over the error at once, so it is released on the early return as well. The
  // texts below are copied into out before that happens.
  quelt_cu::ErrorPtr error(raw);
  LastError out;
  if (!error) return out;
  out.id = cu_error_id(error.get());
  out.arg_count = cu_error_arg_count(error.get());
  // Takes the last argument, counted from zero: with one argument that is index 0. A null answer
  // leaves the string empty instead of constructing one from null.
  if (const char* text = cu_error_arg_text(error.get(), out.arg_count - 1)) out.argument = text;
  char* message = nullptr;
  if (cu_get_errmsg_1(error.get(), &message) == 0) out.message = message;
  cu_rel_errmsg_1(message);
  return out;
}

class DiTest : public ::testing::Test {
 protected:
  // The backend goes in before the reset, so the calls that follow reach the in-process store with
  // nothing loaded. Clearing the error keeps one left by an earlier test out of lastError().
  DiTest() {
    quelt_di::installBackend(&quelt_di::inProcessBackend());
    quelt_di::resetInProcessTables();
    cu_clear_error_1();
  }
  ~DiTest() override {
    quelt_di::resetInProcessTables();
    quelt_di::installBackend(nullptr);
  }

  // Members are built before the constructor body and destroyed after the destructor body, so the
  // state root exists through both resets and while the test runs.
  kelmo_test::TempRoot root_;
};

TEST_F(DiTest, WholeTableTransactionReplacesTheTable) {
  commitNodes(DI_TABLE_ADD, {node(1, "n1", {"10.0.0.1"}), node(2, "n2", {"10.0.0.2"})});
  commitGroups(DI_TABLE_ADD, {{"old", {"n1"}}, {"kept", {"n2"}}});

  Transaction nodes(DI_TABLE_WHOLE);
  ASSERT_EQ(nodes.emptyNodes(), DI_RC_OK);
  ASSERT_EQ(nodes.offer(node(3, "n3", {"10.0.0.3", "10.0.1.3"})), DI_RC_OK);
  ASSERT_EQ(nodes.offer(node(2, "n2b", {"10.0.0.22"})), DI_RC_OK);
  ASSERT_EQ(nodes.commit(), DI_RC_OK);
  // Node 1 was not offered again, so it is gone, and node 2 has its new host and address. The
  // offers came as 3, then 2; the snapshot is expected in order of id.
  EXPECT_EQ(nodeTable(),
            (Nodes{node(2, "n2b", {"10.0.0.22"}), node(3, "n3", {"10.0.0.3", "10.0.1.3"})}));

  Transaction groups(DI_TABLE_WHOLE);
  ASSERT_EQ(groups.emptyGroups(), DI_RC_OK);
  ASSERT_EQ(groups.offer(NodeGroupEntry{"kept", {"n2", "n3"}}), DI_RC_OK);
  ASSERT_EQ(groups.offer(NodeGroupEntry{"empty", {}}), DI_RC_OK);
  ASSERT_EQ(groups.commit(), DI_RC_OK);
  // Groups are expected in order of name, although "kept" was offered first. A group without
  // members is a valid entry and stays in the table.
  EXPECT_EQ(groupTable(), (Groups{{"empty", {}}, {"kept", {"n2", "n3"}}}));

  // Emptied and committed with no entries: the table is empty.
  Transaction clear(DI_TABLE_WHOLE);
  // The earlier node transaction is committed but not yet freed. That this call succeeds shows
  // that the commit alone let go of the table.
  ASSERT_EQ(clear.emptyNodes(), DI_RC_OK);
  ASSERT_EQ(clear.commit(), DI_RC_OK);
  EXPECT_TRUE(nodeTable().empty());
  // Emptying the node table leaves the groups alone, even though "kept" still lists n2 and n3.
  EXPECT_EQ(groupTable().size(), 2u);
}

TEST_F(DiTest, AddModifyAndDeleteApplyInTurn) {
  struct Step {
    di_table_op_t kind;
    Nodes entries;  // for a delete, only the ids count
    // The whole table after the step. Each step starts from the result of the one before, so their
    // order matters.
    Nodes expected;
  };
  const ManagedNodeEntry n1 = node(1, "n1", {"10.0.0.1"});
  const ManagedNodeEntry n1b = node(1, "n1", {"10.0.0.11", "10.0.0.12"});
  // The largest 64-bit id checks that no part of the range is cut off on the way in or out; it
  // also sorts after node 1.
  const ManagedNodeEntry n2 = node(0xFFFFFFFFFFFFFFFFull, "n2", {"10.0.0.2"});
  const ManagedNodeEntry n2b = {n2.node_id, "n2-renamed", {"n2-renamed"}, {"10.0.0.2"}};
  // The table goes {n1, n2}, {n1b, n2}, {n1b, n2b}, {n2b}. The last step also deletes id 99, which
  // the table does not hold: that is accepted and changes nothing.
  const std::vector<Step> steps = {
      {DI_TABLE_ADD, {n1, n2}, {n1, n2}},
      {DI_TABLE_ADD, {n1b}, {n1b, n2}},  // an add of a held id replaces it
      {DI_TABLE_MODIFY, {n2b}, {n1b, n2b}},
      {DI_TABLE_DELETE, {n1, node(99, "absent", {})}, {n2b}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    Transaction transaction(steps[i].kind);
    for (const auto& entry : steps[i].entries)
      ASSERT_EQ(steps[i].kind == DI_TABLE_DELETE ? transaction.removeNode(entry.node_id)
                                                 : transaction.offer(entry),
                DI_RC_OK);
    ASSERT_EQ(transaction.commit(), DI_RC_OK);
    EXPECT_EQ(nodeTable(), steps[i].expected);
  }

  commitGroups(DI_TABLE_ADD, {{"a", {"n1"}}, {"b", {"n2"}}});
  // A modify replaces the member list as a whole, so n1 has to be given again next to n2.
  commitGroups(DI_TABLE_MODIFY, {{"a", {"n1", "n2"}}});
  Transaction remove(DI_TABLE_DELETE);
  ASSERT_EQ(remove.removeGroup("b"), DI_RC_OK);
  ASSERT_EQ(remove.commit(), DI_RC_OK);
  EXPECT_EQ(groupTable(), (Groups{{"a", {"n1", "n2"}}}));
}

TEST_F(DiTest, ModifyOfAnEntryTheTableDoesNotHoldIsRefusedWhenOffered) {
  commitNodes(DI_TABLE_ADD, {node(1, "n1", {"10.0.0.1"})});
  commitGroups(DI_TABLE_ADD, {{"g", {"n1"}}});

  Transaction nodes(DI_TABLE_MODIFY);
  // The refusal comes from the offer, not the commit, and does not spoil the transaction: the next
  // entry is accepted and is the only one the commit applies.
  EXPECT_EQ(nodes.offer(node(7, "n7", {"10.0.0.7"})), DI_RC_NO_SUCH_ENTRY);
  EXPECT_EQ(lastError().id, DI_RC_NO_SUCH_ENTRY);
  EXPECT_EQ(nodes.offer(node(1, "n1", {"10.0.0.100"})), DI_RC_OK);
  ASSERT_EQ(nodes.commit(), DI_RC_OK);
  EXPECT_EQ(nodeTable(), (Nodes{node(1, "n1", {"10.0.0.100"})}));

  Transaction groups(DI_TABLE_MODIFY);
  EXPECT_EQ(groups.offer(NodeGroupEntry{"missing", {"n1"}}), DI_RC_NO_SUCH_ENTRY);
  // With its single entry refused, the transaction commits nothing, yet the commit itself
  // succeeds.
  ASSERT_EQ(groups.commit(), DI_RC_OK);
  EXPECT_EQ(groupTable(), (Groups{{"g", {"n1"}}}));
}

TEST_F(DiTest, HeldTableRefusesOtherWritersUntilCommittedOrFreed) {
  const ManagedNodeEntry held = node(1, "n1", {"10.0.0.1"});
  const ManagedNodeEntry waiting = node(2, "n2", {"10.0.0.2"});
  // The holder lets go in two ways, by commit or by free, and both must open the table to the
  // others. The runs differ only in whether node 1 ends up in the table.
  for (bool commit_holder : {true, false}) {
    SCOPED_TRACE(commit_holder ? "holder commits" : "holder is freed");
    // A new root and a reset give each run empty tables. The transactions are declared after root,
    // so they are freed before it is removed.
    kelmo_test::TempRoot root;
    quelt_di::resetInProcessTables();

    Transaction idle(DI_TABLE_ADD);  // open but offering nothing: holds nothing
    Transaction holder(DI_TABLE_ADD);
    ASSERT_EQ(holder.offer(held), DI_RC_OK);

    Transaction other(DI_TABLE_ADD);
    // A refused offer leaves its transaction usable: the same one offers the same entry again
    // below, once the holder has let go.
    EXPECT_EQ(other.offer(waiting), DI_RC_LOCKED);
    EXPECT_EQ(lastError().id, DI_RC_LOCKED);
    Transaction whole(DI_TABLE_WHOLE);
    EXPECT_EQ(whole.emptyNodes(), DI_RC_LOCKED);
    // The other table is held separately.
    Transaction groups(DI_TABLE_ADD);
    EXPECT_EQ(groups.offer(NodeGroupEntry{"g", {"n1"}}), DI_RC_OK);
    EXPECT_EQ(groups.commit(), DI_RC_OK);

    ASSERT_EQ(commit_holder ? holder.commit() : holder.free(), DI_RC_OK);
    EXPECT_EQ(other.offer(waiting), DI_RC_OK);
    EXPECT_EQ(whole.emptyNodes(), DI_RC_LOCKED);  // now held by the other
    ASSERT_EQ(other.commit(), DI_RC_OK);
    // whole now holds an emptied table that is not committed. The snapshot on the next line must
    // still show the committed nodes, so readers neither wait for a writer nor see its pending
    // changes.
    EXPECT_EQ(whole.emptyNodes(), DI_RC_OK);
    EXPECT_EQ(nodeTable(), commit_holder ? (Nodes{held, waiting}) : (Nodes{waiting}));
  }
}

TEST_F(DiTest, DuplicateAddressRefusesTheCommitAndNamesTheAddress) {
  struct Case {
    const char* name;
    Nodes before;
    di_table_op_t kind;
    Nodes entries;
    const char* duplicate;  // nullptr: the commit succeeds
  };
  const std::vector<Case> cases = {
      {"add meets a held node",
       {node(1, "n1", {"10.0.0.1"})},
       DI_TABLE_ADD,
       {node(2, "n2", {"10.0.0.9", "10.0.0.1"})},
       "10.0.0.1"},
      {"modify takes another's address",
       {node(1, "n1", {"10.0.0.1"}), node(2, "n2", {"10.0.0.2"})},
       DI_TABLE_MODIFY,
       {node(2, "n2", {"10.0.0.2", "10.0.0.1"})},
       "10.0.0.1"},
      {"two entries of one transaction",
       {},
       DI_TABLE_ADD,
       {node(3, "n3", {"10.0.0.5"}), node(4, "n4", {"10.0.0.6", "10.0.0.5"})},
       "10.0.0.5"},
      {"whole table",
       {node(1, "n1", {"10.0.0.1"})},
       DI_TABLE_WHOLE,
       {node(5, "n5", {"10.0.0.7"}), node(6, "n6", {"10.0.0.8", "10.0.0.7"})},
       "10.0.0.7"},
      {"a node keeps its own address",
       {node(1, "n1", {"10.0.0.1"})},
       DI_TABLE_MODIFY,
       {node(1, "n1", {"10.0.0.3", "10.0.0.1"})},
       nullptr},
      {"replacing a node by id",
       {node(1, "n1", {"10.0.0.1"})},
       DI_TABLE_ADD,
       {node(1, "n1-new", {"10.0.0.1"})},
       nullptr},
      {"the former holder is not in the new table",
       {node(1, "n1", {"10.0.0.1"})},
       DI_TABLE_WHOLE,
       {node(2, "n2", {"10.0.0.1"})},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelmo_test::TempRoot root;
    quelt_di::resetInProcessTables();
    if (!c.before.empty()) commitNodes(DI_TABLE_ADD, c.before);
    // Kept as raw bytes, to show below that a refused commit leaves the file as it was.
    const std::string file_before = root.read(kTableFile);

    Transaction transaction(c.kind);
    if (c.kind == DI_TABLE_WHOLE) {
      ASSERT_EQ(transaction.emptyNodes(), DI_RC_OK);
    }
    // These offers must succeed even in the duplicate cases, since the address check belongs to
    // the commit.
    for (const auto& entry : c.entries) ASSERT_EQ(transaction.offer(entry), DI_RC_OK);
    // Leaves lastError() with nothing but what the commit reports.
    cu_clear_error_1();
    if (!c.duplicate) {
      EXPECT_EQ(transaction.commit(), DI_RC_OK);
      continue;
    }
    EXPECT_EQ(transaction.commit(), DI_RC_DUPLICATE_ADDRESS);
    LastError error = lastError();
    EXPECT_EQ(error.id, DI_RC_DUPLICATE_ADDRESS);
    EXPECT_EQ(error.arg_count, 1);
    EXPECT_EQ(error.argument, c.duplicate);
    EXPECT_NE(error.message.find(c.duplicate), std::string::npos) << error.message;
    EXPECT_EQ(nodeTable(), c.before);
    EXPECT_EQ(root.read(kTableFile), file_before);
    // Freeing the refused transaction lets another writer in.
    ASSERT_EQ(transaction.free(), DI_RC_OK);
    // Node 77 has an address used by none of the cases, so only a table still held could make this
    // fail.
    commitNodes(DI_TABLE_ADD, {node(77, "n77", {"10.7.7.7"})});
  }
}

TEST_F(DiTest, TransactionFreedWithoutCommitChangesNothing) {
  commitNodes(DI_TABLE_ADD, {node(1, "n1", {"10.0.0.1"}), node(2, "n2", {"10.0.0.2"})});
  commitGroups(DI_TABLE_ADD, {{"g", {"n1"}}});
  const Nodes nodes_before = nodeTable();
  // Read after both setup commits, so it is the state that each freed transaction below must leave
  // in place.
  const std::string file_before = root_.read(kTableFile);

  for (di_table_op_t kind : {DI_TABLE_WHOLE, DI_TABLE_ADD, DI_TABLE_MODIFY, DI_TABLE_DELETE}) {
    SCOPED_TRACE(kind);
    Transaction nodes(kind);
    if (kind == DI_TABLE_WHOLE) {
      ASSERT_EQ(nodes.emptyNodes(), DI_RC_OK);
    }
    // Node 1 is in the table, so this one entry is accepted by whole, add and modify alike; its
    // different host and address would show if it were applied.
    ASSERT_EQ(
        kind == DI_TABLE_DELETE ? nodes.removeNode(1) : nodes.offer(node(1, "x", {"10.9.9.9"})),
        DI_RC_OK);
    // The result of free() is checked here instead of leaving it to the destructor, and the table
    // is free again for the next kind.
    ASSERT_EQ(nodes.free(), DI_RC_OK);

    Transaction groups(kind);
    if (kind == DI_TABLE_WHOLE) {
      ASSERT_EQ(groups.emptyGroups(), DI_RC_OK);
    }
    ASSERT_EQ(kind == DI_TABLE_DELETE ? groups.removeGroup("g")
                                      : groups.offer(NodeGroupEntry{"g", {"n2"}}),
              DI_RC_OK);
    ASSERT_EQ(groups.free(), DI_RC_OK);

    EXPECT_EQ(nodeTable(), nodes_before);
    EXPECT_EQ(groupTable(), (Groups{{"g", {"n1"}}}));
    EXPECT_EQ(root_.read(kTableFile), file_before);
  }
}

TEST_F(DiTest, TablesAndSettingsSurviveAReload) {
  // Starts at a value the call is not expected to give, so the 0 below must have been written by
  // di_get_dd_1.
  int distinguished = -1;
  uint32_t frequency = 0, sensitivity = 0;
  ASSERT_EQ(di_get_dd_1(&distinguished), DI_RC_OK);
  ASSERT_EQ(di_get_heartbeat_1(&frequency, &sensitivity), DI_RC_OK);
  EXPECT_EQ(distinguished, 0);
  EXPECT_EQ(frequency, DI_DEFAULT_HB_FREQUENCY);
  EXPECT_EQ(sensitivity, DI_DEFAULT_HB_SENSITIVITY);

  // Texts with bytes the file must escape.
  const Nodes nodes = {{5, "odd host", {"odd host", "100%", "tab\there"}, {"10.0.0.5", "fe80::1"}},
                       node(6, "n6", {})};
  const Groups groups = {{"group one", {"odd host", "n6"}}, {"none", {}}};
  commitNodes(DI_TABLE_ADD, nodes);
  commitGroups(DI_TABLE_ADD, groups);
  ASSERT_EQ(di_set_dd_1(), DI_RC_OK);
  ASSERT_EQ(di_tune_heartbeat_1(899, 2), DI_RC_OK);

  // Drops what is in memory but keeps the same state root, so the reads that follow have to come
  // from disk.
  quelt_di::resetInProcessTables();
  EXPECT_EQ(nodeTable(), nodes);
  EXPECT_EQ(groupTable(), groups);
  ASSERT_EQ(di_get_dd_1(&distinguished), DI_RC_OK);
  ASSERT_EQ(di_get_heartbeat_1(&frequency, &sensitivity), DI_RC_OK);
  EXPECT_EQ(distinguished, 1);
  EXPECT_EQ(frequency, 899u);
  EXPECT_EQ(sensitivity, 2u);

  // The changes went to the file's change log; no temporary file is left.
  std::vector<std::string> files;
  // Lists the directory of the table file, so a leftover under another name would be noticed.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(root_.at(kTableFile)).parent_path()))
    files.push_back(entry.path().filename().string());
  for (const std::string& name : files)
    EXPECT_TRUE(name == "node_tables" || name == "node_tables.log") << name;
}

TEST_F(DiTest, CorruptTableFileIsReportedAndSetAside) {
  // Written before the first table call of the test, so that this call is the one that meets the
  // damaged file.
  root_.write(kTableFile, "noxel-node-tables 1\nnode 5 n5 1\n");  // cut short
  // A non-null marker that is never dereferenced; it shows that the failing call sets the pointer
  // to null.
  di_mn_table_t* table = reinterpret_cast<di_mn_table_t*>(1);
  EXPECT_EQ(di_get_mn_table_1(&table), DI_RC_STORE_FAILURE);
  EXPECT_EQ(table, nullptr);
  LastError error = lastError();
  EXPECT_EQ(error.id, DI_RC_STORE_FAILURE);
  EXPECT_NE(error.message.find(root_.at(kTableFile)), std::string::npos) << error.message;
  // The damaged bytes are kept under a second name, unchanged.
  EXPECT_EQ(root_.read(std::string(kTableFile) + ".corrupt"), "noxel-node-tables 1\nnode 5 n5 1\n");

  // The tables went on from empty, and the next change writes a sound file.
  EXPECT_TRUE(nodeTable().empty());
  commitNodes(DI_TABLE_ADD, {node(1, "n1", {"10.0.0.1"})});
  // Forces a reload, so the last check depends on the newly written file and not on the tables in
  // memory.
  quelt_di::resetInProcessTables();
  EXPECT_EQ(nodeTable(), (Nodes{node(1, "n1", {"10.0.0.1"})}));
}

TEST_F(DiTest, MisuseIsRefusedWithItsOwnCode) {
  // One text more than DI_MAX_NODE_LIST allows, 33 in all. many borrows from many_texts and the
  // lambdas below borrow from many, so these must outlive the loop over the cases.
  const std::vector<std::string> many_texts(DI_MAX_NODE_LIST + 1, "x");
  const auto many = pointers(many_texts);
  const char* one[] = {"10.0.0.1"};
  const char* with_null[] = {"a", nullptr};
  const char* with_empty[] = {""};

  // The loop opens a transaction of the given kind and passes it to call. Cases about init,
  // snapshots or the heartbeat ignore it.
  struct Case {
    const char* name;
    di_table_op_t kind;  // the kind of the transaction the call gets
    std::function<int(Transaction&)> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"init without a handle pointer", DI_TABLE_ADD,
       [](Transaction&) { return di_init_table_1(DI_TABLE_ADD, nullptr); }, DI_RC_INVALID_HANDLE},
      {"init of an unknown kind", DI_TABLE_ADD,
       [](Transaction&) {
         di_table_handle_t handle = nullptr;
         return di_init_table_1(static_cast<di_table_op_t>(3), &handle);
       },
       DI_RC_INVALID_KIND},
      {"entry on a NULL handle", DI_TABLE_ADD,
       [&](Transaction&) { return di_mn_table_entry_1(nullptr, 1, "h", one, 1, one, 1); },
       DI_RC_INVALID_HANDLE},
      {"entry on a freed handle", DI_TABLE_ADD,
       [&](Transaction& t) {
         // The handle is copied first because free() clears the one inside t. The entry call then
         // gets a non-null handle that no longer names an open transaction.
         di_table_handle_t handle = t.handle();
         t.free();
         return di_mn_table_entry_1(handle, 1, "h", one, 1, one, 1);
       },
       DI_RC_INVALID_HANDLE},
      {"free twice", DI_TABLE_ADD,
       [](Transaction& t) {
         di_table_handle_t handle = t.handle();
         t.free();
         return di_free_table_1(handle);
       },
       DI_RC_INVALID_HANDLE},
      {"null table on an add", DI_TABLE_ADD, [](Transaction& t) { return t.emptyGroups(); },
       DI_RC_WRONG_KIND},
      {"delete entry with addresses", DI_TABLE_DELETE,
       [&](Transaction& t) { return di_mn_table_entry_1(t.handle(), 1, "h", nullptr, 0, one, 1); },
       DI_RC_WRONG_KIND},
      {"delete entry with members", DI_TABLE_DELETE,
       [&](Transaction& t) { return di_ngn_table_entry_1(t.handle(), "g", one, 1); },
       DI_RC_WRONG_KIND},
      {"group entry in a node transaction", DI_TABLE_WHOLE,
       [](Transaction& t) {
         // Emptying the node table ties the transaction to nodes, so a group entry no longer fits,
         // although the group itself is well formed.
         t.emptyNodes();
         return t.offer(NodeGroupEntry{"g", {}});
       },
       DI_RC_WRONG_TABLE},
      {"entry after commit", DI_TABLE_ADD,
       [](Transaction& t) {
         // A commit without entries counts as a commit, so the valid entry after it comes too
         // late.
         t.commit();
         return t.offer(node(1, "n1", {"10.0.0.1"}));
       },
       DI_RC_ALREADY_COMMITTED},
      {"commit twice", DI_TABLE_ADD,
       [](Transaction& t) {
         t.commit();
         return t.commit();
       },
       DI_RC_ALREADY_COMMITTED},
      {"null table after commit", DI_TABLE_WHOLE,
       [](Transaction& t) {
         t.commit();
         return t.emptyNodes();
       },
       DI_RC_ALREADY_COMMITTED},
      {"33 names", DI_TABLE_ADD,
       [&](Transaction& t) {
         // The pointer list really has 33 texts, so the count alone breaks the rule.
         return di_mn_table_entry_1(t.handle(), 1, "h", many.data(), DI_MAX_NODE_LIST + 1, one, 1);
       },
       DI_RC_TOO_MANY},
      {"33 addresses", DI_TABLE_ADD,
       [&](Transaction& t) {
         return di_mn_table_entry_1(t.handle(), 1, "h", one, 1, many.data(), DI_MAX_NODE_LIST + 1);
       },
       DI_RC_TOO_MANY},
      {"NULL host name", DI_TABLE_ADD,
       [&](Transaction& t) { return di_mn_table_entry_1(t.handle(), 1, nullptr, one, 1, one, 1); },
       DI_RC_INVALID_ARGUMENT},
      {"NULL list with a count", DI_TABLE_ADD,
       [&](Transaction& t) { return di_mn_table_entry_1(t.handle(), 1, "h", nullptr, 2, one, 1); },
       DI_RC_INVALID_ARGUMENT},
      {"NULL name in the list", DI_TABLE_ADD,
       [&](Transaction& t) {
         // The first name is valid, so the check has to go through the whole list to find the null
         // one.
         return di_mn_table_entry_1(t.handle(), 1, "h", with_null, 2, one, 1);
       },
       DI_RC_INVALID_ARGUMENT},
      {"empty address", DI_TABLE_MODIFY,
       [&](Transaction& t) {
         return di_mn_table_entry_1(t.handle(), 1, "h", one, 1, with_empty, 1);
       },
       DI_RC_INVALID_ARGUMENT},
      {"node id 0", DI_TABLE_DELETE, [](Transaction& t) { return t.removeNode(0); },
       DI_RC_INVALID_ARGUMENT},
      {"NULL group name", DI_TABLE_ADD,
       [&](Transaction& t) { return di_ngn_table_entry_1(t.handle(), nullptr, one, 1); },
       DI_RC_INVALID_ARGUMENT},
      {"NULL member", DI_TABLE_ADD,
       [&](Transaction& t) { return di_ngn_table_entry_1(t.handle(), "g", with_null, 2); },
       DI_RC_INVALID_ARGUMENT},
      {"heartbeat of 0", DI_TABLE_ADD, [](Transaction&) { return di_tune_heartbeat_1(0, 8); },
       DI_RC_INVALID_ARGUMENT},
      {"snapshot without an out pointer", DI_TABLE_ADD,
       [](Transaction&) { return di_get_ngn_table_1(nullptr); }, DI_RC_INVALID_HANDLE},
      {"heartbeat read without an out pointer", DI_TABLE_ADD,
       [](Transaction&) {
         // One valid pointer is not enough: both values must have somewhere to go.
         uint32_t frequency = 0;
         return di_get_heartbeat_1(&frequency, nullptr);
       },
       DI_RC_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Freed at the end of each round, so a table held by one case does not lock out the next.
    Transaction transaction(c.kind);
    ASSERT_EQ(transaction.openResult(), DI_RC_OK);
    // Cleared after the open, so the id checked below can only come from the call. Refusals are
    // expected to return their code and also record it as the last error.
    cu_clear_error_1();
    EXPECT_EQ(c.call(transaction), c.expected);
    EXPECT_EQ(lastError().id, c.expected);
  }
  // None of them changed anything.
  EXPECT_TRUE(nodeTable().empty());
  EXPECT_TRUE(groupTable().empty());
  // The refused heartbeat of 0 must not have replaced the default frequency.
  uint32_t frequency = 0, sensitivity = 0;
  ASSERT_EQ(di_get_heartbeat_1(&frequency, &sensitivity), DI_RC_OK);
  EXPECT_EQ(frequency, DI_DEFAULT_HB_FREQUENCY);
}

// Four writers add eight nodes each, one transaction per node, and retry while another holds the
// table. A lost update would show as fewer than 32 nodes at the end.
TEST_F(DiTest, ConcurrentWritersRetryingOnALockedTableAllLand) {
  constexpr int kThreads = 4;
  constexpr int kNodesEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kNodesEach; ++i) {
        // Ids do not collide, since i stays below 100: thread 2 with i = 3 gives 204 and address
        // 10.1.2.3. Adding 1 avoids id 0, which is refused.
        uint64_t id = static_cast<uint64_t>(t * 100 + i + 1);
        ManagedNodeEntry entry = node(id, "n" + std::to_string(id),
                                      {"10.1." + std::to_string(t) + "." + std::to_string(i)});
        Transaction transaction(DI_TABLE_ADD);
        // Only DI_RC_LOCKED is retried, on the same transaction; another error ends the loop and
        // fails the check after it.
        int rc;
        while ((rc = transaction.offer(entry)) == DI_RC_LOCKED) std::this_thread::yield();
        EXPECT_EQ(rc, DI_RC_OK);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // hold the table a while
        EXPECT_EQ(transaction.commit(), DI_RC_OK);
      }
    });
  }
  // The count is meaningful only once all the writers are done.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(nodeTable().size(), static_cast<size_t>(kThreads * kNodesEach));
  // Counts again after a reload, so the changes must have reached the disk as well as memory.
  quelt_di::resetInProcessTables();
  EXPECT_EQ(nodeTable().size(), static_cast<size_t>(kThreads * kNodesEach));
}

}  // namespace
