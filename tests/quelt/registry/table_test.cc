/*
 * Runs registry tables against a real tree file beneath a temporary state root. The fixture owns
 * the tree, and the tests get their tables from it as bare pointers, so after reopen() they open
 * each table again before using it. Tables are created while the tree is mounted and used after it
 * is unmounted. In sync mode 0 a change goes to the file at once, while in mode 1 it waits for
 * sync(), makeDurable() or a return to mode 0; reopening the tree shows which changes were kept.
 * The index tests run every selection in two forms and require the same rows from both.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/clock.h"
#include "quelt/cu/flush_at_reply.h"
#include "quelt/cu/owned_value.h"
#include "quelt/rmf/RMTable.h"
#include "quelt/rmf/RMTree.h"
#include "quelt/rmf/selection.h"
#include "support/registry_write_lock.h"
#include "support/temp_root.h"

namespace {

using quelt_cu::OwnedValue;
using quelt_rmf::RMBinding;
using quelt_rmf::RMCachedTable;
using quelt_rmf::RMPersAttrDefs;
using quelt_rmf::RMRegistryError;
using quelt_rmf::RMResultSet;
using quelt_rmf::RMSelectionError;
using quelt_rmf::RMTable;
using quelt_rmf::RMTree;

// Resolved beneath the state root, so the file is found at root_.at(kTreePath) and not in the
// machine's own /var.
constexpr const char* kTreePath = "/var/qz/registry/test.db";
constexpr const char* kResources = "/Vorda/ManagedNode/Resources";
constexpr const char* kClass = "/Vorda/ManagedNode/Class";

// Clears all 64 bits before it sets the narrow member, so no leftover bits remain when the value
// is read through a wider one. The uint32 column Variety uses it as well.
qz_value_t int32Value(int32_t v) {
  qz_value_t value;
  value.val_uint64 = 0;
  value.val_int32 = v;
  return value;
}
// The definitions below store the address of a default and not its value, so these objects have to
// live as long as the definitions do.
const qz_value_t kDefaultCount = int32Value(7);
const qz_value_t kDefaultVariety = int32Value(1);

// Count is the one column here with a default. A row added without it reads 7, and many checks use
// that 7 to show that a write did not happen.
const RMPersAttrDefs kResourceDefs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 2, 0},
    {"Hostname", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, 2, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2a, 2, 0},
    {"UniversalId", QZ_UINT64, 0, nullptr, 0, 0x0b, 2, 0},
    {"Count", QZ_INT32, 0, &kDefaultCount, 1, 0x0b, 2, 0},
};
constexpr uint32_t kResourceCount = sizeof(kResourceDefs) / sizeof(kResourceDefs[0]);

const RMPersAttrDefs kClassDefs[] = {
    {"Variety", QZ_UINT32, 0, &kDefaultVariety, 1, 0x20, 2, 0},
};

qz_resource_handle_t handle(uint64_t serial) {
  return {1, 0x77, 0x10, serial, 1234};
}

// Gives no Count, so each row starts with the default of 7. The arrays go together by position,
// and the OwnedValue locals hold the memory that the values point to until addRow() returns.
void addNode(RMTable* table, uint64_t serial, const std::string& hostname,
             const std::vector<uint64_t>& node_ids, uint64_t universal_id = 0) {
  OwnedValue h = OwnedValue::ofHandle(handle(serial));
  OwnedValue name = OwnedValue::ofString(hostname);
  OwnedValue ids = OwnedValue::ofUint64Array(node_ids);
  OwnedValue uid = OwnedValue::ofUint64(universal_id);
  const char* names[] = {"ResourceHandle", "Hostname", "NodeIDs", "UniversalId"};
  const qz_value_t values[] = {h.value(), name.value(), ids.value(), uid.value()};
  const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_CHAR_PTR, QZ_UINT64_ARRAY, QZ_UINT64};
  table->addRow(names, values, types, 4);
}

// The host names of the rows a selection picks, in result order.
std::vector<std::string> hostnames(RMTable* table, const char* selection = nullptr) {
  // A null selection picks all the rows that the table shows. The caller has to free the result
  // set.
  std::unique_ptr<RMResultSet> rows(table->selectRows(selection));
  std::vector<std::string> names;
  for (uint32_t i = 0; i < rows->rowCount(); ++i) {
    const char* column = "Hostname";
    qz_value_t value;
    qz_data_type_t type;
    table->readResultRow(rows.get(), i, &column, &value, &type, 1);
    OwnedValue owned(type, value);
    EXPECT_EQ(type, QZ_CHAR_PTR);
    names.push_back(owned.value().ptr_char ? owned.value().ptr_char : "(null)");
  }
  return names;
}

// Throws when the table shows no row with this handle. The column's type is known, so it is not
// asked for, and an int32 brings no memory to free.
int32_t countOf(RMTable* table, uint64_t serial) {
  const char* column = "Count";
  qz_value_t value;
  table->readRowByHandle(handle(serial), &column, &value, nullptr, 1);
  return value.val_int32;
}

// The type has to be the column's own, because a write with a different type is refused and not
// converted.
void setCount(RMTable* table, uint64_t serial, int32_t count) {
  const char* column = "Count";
  const qz_value_t value = int32Value(count);
  const qz_data_type_t type = QZ_INT32;
  table->writeRowByHandle(handle(serial), &column, &value, &type, 1);
}

// One state root and one tree, reopened at will.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { reopen(); }

  // Closes the old tree before opening the new one; a plain assignment would have both open on the
  // file for a moment. Changes that were not yet synced are lost with the old tree, and its tables
  // must not be used afterwards.
  void reopen() {
    tree_.reset();
    tree_ = std::make_unique<RMTree>(kTreePath);
  }

  // The mount is needed only while the table is created. The returned table goes on working after
  // the unmount, and it belongs to the tree, so callers do not delete it.
  RMCachedTable* openResources(const char* selection = nullptr,
                               const RMPersAttrDefs* defs = kResourceDefs,
                               uint32_t count = kResourceCount) {
    tree_->mountTree();
    RMCachedTable* table = nullptr;
    try {
      table = quelt_rmf::RMCreateResourceTable(tree_.get(), kResources, defs, count,
                                               "ResourceHandle", selection, 1);
    } catch (...) {
      // Keeps mounts and unmounts in balance when the creation throws; otherwise the tree would
      // stay mounted for the rest of the test.
      tree_->unmountTree();
      throw;
    }
    tree_->unmountTree();
    return table;
  }

  // Declared before tree_, so the state root exists when the constructor opens the file and goes
  // away only after the tree has been closed.
  kelmo_test::TempRoot root_;
  std::unique_ptr<RMTree> tree_;
};

TEST_F(RegistryTest, TreeFileLivesUnderTheStateRoot) {
  EXPECT_TRUE(std::filesystem::exists(root_.at(kTreePath)));
  EXPECT_THROW(quelt_rmf::RMCreateResourceTable(tree_.get(), kResources, kResourceDefs,
                                                kResourceCount, "ResourceHandle", nullptr, 1),
               RMRegistryError);  // not mounted
  EXPECT_THROW(tree_->unmountTree(), RMRegistryError);
  // Zero columns make the creation fail while the tree is mounted, and the next check shows that
  // the mount was undone.
  EXPECT_THROW(openResources(nullptr, kResourceDefs, 0), RMRegistryError);
  EXPECT_FALSE(tree_->isMounted());
}

// No row is added here: creating the class table makes row 0 from the default, which is 1.
TEST_F(RegistryTest, ClassTableHoldsOneRowFromDefaults) {
  auto openClass = [&] {
    tree_->mountTree();
    RMTable* table = quelt_rmf::RMCreateClassTable(tree_.get(), kClass, kClassDefs, 1, "Variety");
    tree_->unmountTree();
    return table;
  };
  const char* column = "Variety";
  qz_value_t value;
  qz_data_type_t type;
  RMTable* table = openClass();
  table->readRow(0, &column, &value, &type, 1);
  EXPECT_EQ(type, QZ_UINT32);
  EXPECT_EQ(value.val_uint32, 1u);

  const qz_value_t five = int32Value(5);
  const qz_data_type_t uint32_type = QZ_UINT32, wrong_type = QZ_INT32;
  // The bits of 5 are the same for int32 and uint32, but the declared type decides, and it must be
  // the column's.
  EXPECT_THROW(table->writeRow(0, &column, &five, &wrong_type, 1), RMRegistryError);
  table->writeRow(0, &column, &five, &uint32_type, 1);
  EXPECT_THROW(table->readRow(1, &column, &value, &type, 1), RMRegistryError);
  reopen();

  // The second creation gets the same default of 1, but it must find the stored row: still one
  // row, and its value is 5.
  table = openClass();
  std::unique_ptr<RMResultSet> rows(table->selectRows());
  EXPECT_EQ(rows->rowCount(), 1u);
  table->readRow(0, &column, &value, &type, 1);
  EXPECT_EQ(value.val_uint32, 5u);
}

TEST_F(RegistryTest, SyncedRowsSurviveReopenAndUnsyncedChangesDoNot) {
  RMCachedTable* table = openResources();
  // From here changes stay in memory until sync(). Row 1 is synced with Count 7 before it is set
  // to 42, and row 2 comes after the sync, so the file has only row "a" with 7.
  table->setSyncMode(1);
  addNode(table, 1, "a", {1, UINT64_MAX}, 0xfedcba9876543210ull);
  table->sync();
  addNode(table, 2, "b", {1});
  setCount(table, 1, 42);
  // The open table shows its own pending changes, although none of them is in the file yet.
  EXPECT_EQ(hostnames(table), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(countOf(table, 1), 42);
  reopen();

  table = openResources();
  // The mode is not kept in the file; a newly opened table starts in mode 0.
  EXPECT_EQ(table->getSyncMode(), 0);
  EXPECT_EQ(hostnames(table), std::vector<std::string>{"a"});
  // uint64 values keep all 64 bits through the file.
  EXPECT_EQ(hostnames(table, "UniversalId==0xfedcba9876543210 && NodeIDs==0xffffffffffffffff"),
            std::vector<std::string>{"a"});
  EXPECT_EQ(countOf(table, 1), 7);
  // Sync mode 0 writes every change through at once.
  addNode(table, 3, "c", {1});
  setCount(table, 1, 9);
  EXPECT_EQ(table->deleteRows(R"(Hostname=="a")"), 1u);
  // Mode 1 is switched on for this one delete, so that it is still pending when the mode goes back
  // to 0.
  table->setSyncMode(1);
  EXPECT_EQ(table->deleteRows(R"(Hostname=="c")"), 1u);
  table->setSyncMode(0);  // writes the pending delete
  addNode(table, 4, "d", {1});
  reopen();

  // Row "a" went by a delete written at once and "c" by the pending one, so only "d" is left.
  table = openResources();
  EXPECT_EQ(hostnames(table), std::vector<std::string>{"d"});
}

// Inside a reply's scope, the writes of both sync modes wait for the tree's
// write: a written-through row is committed at once (visible to a second
// reader of the file), unflushed; makeDurable writes the cached table's
// rows and flushes both.
TEST_F(RegistryTest, WritesOfAReplysScopeAreKeptOnceTheTreeIsMadeDurable) {
  RMCachedTable* through = openResources();
  {
    // The table was just opened and is still in mode 0, so both changes are committed inside this
    // scope.
    quelt_cu::FlushAtReply reply;
    addNode(through, 1, "a", {1});
    setCount(through, 1, 3);
  }
  {
    // Another connection sees the committed row before any flush.
    RMTree other(kTreePath);
    // A second tree on the same file sees only what was committed. Asking the first table would
    // prove nothing, since a table also shows changes that have not reached the file.
    other.mountTree();
    RMCachedTable* seen = quelt_rmf::RMCreateResourceTable(
        &other, kResources, kResourceDefs, kResourceCount, "ResourceHandle", nullptr, 1);
    EXPECT_EQ(hostnames(seen), std::vector<std::string>{"a"});
    other.unmountTree();
  }
  through->setSyncMode(1);
  {
    quelt_cu::FlushAtReply reply;
    addNode(through, 2, "b", {1});
  }
  // Row "b" was added in mode 1 and sync() is not called for it, so this call is what brings it
  // into the file before the reopen.
  tree_->makeDurable();
  reopen();

  RMCachedTable* table = openResources();
  EXPECT_EQ(hostnames(table), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(countOf(table, 1), 3);
}

// Adds rows for ever, syncing after every rows_per_sync of them.
void writeUntilKilled(uint64_t rows_per_sync) {
  // Opens a tree of its own, because this runs in the forked child and must not share an open file
  // with the parent.
  RMTree tree(kTreePath);
  tree.mountTree();
  RMCachedTable* table = quelt_rmf::RMCreateResourceTable(
      &tree, kResources, kResourceDefs, kResourceCount, "ResourceHandle", nullptr, 1);
  // In mode 1 rows reach the file only through sync(). With 10 rows for each sync, serials 1 to 10
  // go in together, then 11 to 20, and so on.
  table->setSyncMode(1);
  for (uint64_t serial = 1;; ++serial) {
    addNode(table, serial, "n" + std::to_string(serial), {1});
    if (serial % rows_per_sync == 0) table->sync();
  }
}

// A process killed at any moment while it syncs leaves a readable file that
// holds a whole number of syncs.
TEST_F(RegistryTest, KilledWriterLeavesWholeSyncs) {
  constexpr int kRowsPerSync = 10;
  // Closes the tree before the fork, so the child does not inherit an open one and the parent does
  // not hold the file while the child writes.
  tree_.reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An exception must not get out of this block, or the child would return into the test
    // framework and go on running tests as a second copy of the parent.
    try {
      writeUntilKilled(kRowsPerSync);
    } catch (...) {
    }
    // Ends the child without the exit handlers and static destructors that it took over from the
    // parent.
    _exit(1);
  }
  // The child needs time to finish at least one sync, since the row count below must be above
  // zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that was killed while writing from one that failed early and left through
  // _exit(1).
  ASSERT_TRUE(WIFSIGNALED(status));

  reopen();
  RMCachedTable* table = openResources();
  std::unique_ptr<RMResultSet> rows(table->selectRows());
  EXPECT_GT(rows->rowCount(), 0u);
  // A remainder would mean that part of a sync was kept: 37 rows, for example, would be three
  // whole syncs and 7 rows of a fourth.
  EXPECT_EQ(rows->rowCount() % kRowsPerSync, 0u);
}

TEST_F(RegistryTest, TableOpenedWithSelectionShowsOnlyItsRows) {
  RMCachedTable* all = openResources();
  addNode(all, 1, "one", {1, 2});
  addNode(all, 2, "two", {2});
  addNode(all, 3, "three", {3});
  // Gives NodeIDs==0x0000000000000002, which holds for an array that contains 2. That picks "one"
  // with {1, 2} and "two" with {2}.
  const std::string mine = quelt_rmf::formatSelection("NodeIDs==0x%016llx", 2ull);
  RMCachedTable* filtered = openResources(mine.c_str());

  EXPECT_EQ(hostnames(filtered), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(hostnames(filtered, R"(Hostname?="t*")"), std::vector<std::string>{"two"});
  // Row 3 is stored, but it lies outside the table's selection, so reading or writing it by handle
  // fails as for an unknown handle.
  EXPECT_THROW(countOf(filtered, 3), RMRegistryError);
  EXPECT_THROW(setCount(filtered, 3, 1), RMRegistryError);
  EXPECT_EQ(countOf(filtered, 2), 7);

  // A row added with another node's id is stored but not shown.
  addNode(filtered, 4, "four", {4});
  EXPECT_EQ(hostnames(filtered), (std::vector<std::string>{"one", "two"}));
  // Without a selection the delete covers the rows that this table shows and not all that are
  // stored: "one" and "two" go, while "three" and "four" stay.
  EXPECT_EQ(filtered->deleteRows(nullptr), 2u);
  EXPECT_EQ(hostnames(all), (std::vector<std::string>{"three", "four"}));

  // The selection is checked when the table is opened. NodeID is not a column, and $N has no
  // value, as no bindings are given here.
  EXPECT_THROW(openResources("NodeID==0x1"), RMSelectionError);
  EXPECT_THROW(openResources("NodeIDs==$N"), RMSelectionError);
}

TEST_F(RegistryTest, DeletesByBoundHandle) {
  RMCachedTable* table = openResources();
  const char* expression = "ResourceHandle == $RH";
  // An unbound name is an error even when no row would be evaluated.
  EXPECT_THROW(table->deleteRows(expression), RMSelectionError);
  addNode(table, 1, "a", {1});
  addNode(table, 2, "b", {1});
  addNode(table, 3, "c", {1});

  const qz_resource_handle_t target = handle(2);
  RMBinding binding{"RH", QZ_RSRC_HANDLE_PTR, {}};
  // The binding points at target and does not hold a handle of its own, so target has to stay
  // alive for the deletes below.
  binding.value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&target);
  EXPECT_EQ(table->deleteRows(expression, &binding, 1), 1u);
  // A delete that finds nothing returns 0; it is not an error.
  EXPECT_EQ(table->deleteRows(expression, &binding, 1), 0u);
  EXPECT_EQ(hostnames(table), (std::vector<std::string>{"a", "c"}));

  // A string cannot be compared with a handle column. That has to raise an error, because a count
  // of 0 would look like a handle that is not there.
  RMBinding wrong_type{"RH", QZ_CHAR_PTR, {}};
  EXPECT_THROW(table->deleteRows(expression, &wrong_type, 1), RMSelectionError);
  for (const char* bad : {"Hostname==", "Nodename==\"a\"", "Hostname==1"}) {
    EXPECT_THROW(table->deleteRows(bad), RMSelectionError) << bad;
    // The unique_ptr frees the result set in case the call returns one instead of throwing.
    EXPECT_THROW(std::unique_ptr<RMResultSet>(table->selectRows(bad)), RMSelectionError) << bad;
  }
  EXPECT_EQ(hostnames(table).size(), 2u);
}

TEST_F(RegistryTest, ViewShowsItsColumnsOfTheSelectedRows) {
  RMCachedTable* table = openResources();
  addNode(table, 1, "a", {1}, 0x111);
  addNode(table, 2, "b", {1}, 0x222);
  addNode(table, 3, "b", {1}, 0x333);

  // The view shows this column only, yet the selection it is opened with may use Hostname, a
  // column of the table beneath it.
  const char* columns[] = {"ResourceHandle"};
  RMTable* view = table->openView(columns, 1, R"(Hostname=="b")");
  ASSERT_EQ(view->columns().size(), 1u);
  std::unique_ptr<RMResultSet> rows(view->selectRows());
  ASSERT_EQ(rows->rowCount(), 2u);
  qz_value_t value;
  qz_data_type_t type;
  // The view holds rows 2 and 3 in the order they were added, so index 1 is the row with serial 3.
  view->readResultRow(rows.get(), 1, columns, &value, &type, 1);
  OwnedValue second(type, value);
  ASSERT_EQ(type, QZ_RSRC_HANDLE_PTR);
  EXPECT_EQ(second.value().ptr_rsrc_handle->serial, 3u);

  const char* hidden = "Hostname";
  EXPECT_THROW(view->readResultRow(rows.get(), 0, &hidden, &value, &type, 1), RMRegistryError);
  // The result set came from the view, and the table refuses to read through it although the two
  // share their rows.
  EXPECT_THROW(table->readResultRow(rows.get(), 0, columns, &value, &type, 1), RMRegistryError);
  // A selection on the view can name only the columns that the view shows, unlike the one given to
  // openView().
  EXPECT_THROW(std::unique_ptr<RMResultSet>(view->selectRows(R"(Hostname=="b")")),
               RMSelectionError);
  const char* twice[] = {"Hostname", "Hostname"};
  EXPECT_THROW(table->openView(twice, 2, nullptr), RMRegistryError);
  EXPECT_THROW(table->openView(columns, 1, "Unknown==1"), RMSelectionError);

  // The view shares the table's rows: a delete through the table shows in it.
  EXPECT_EQ(table->deleteRows("UniversalId==0x222"), 1u);
  std::unique_ptr<RMResultSet> after(view->selectRows());
  EXPECT_EQ(after->rowCount(), 1u);
  tree_->closeTable(view);
  EXPECT_THROW(tree_->closeTable(view), RMRegistryError);
}

TEST_F(RegistryTest, ResultSetNamesRowsInInsertionOrder) {
  RMCachedTable* table = openResources();
  // The serials are out of order so that the result tells insertion order from key order, which
  // would give n1, n3, n5, n9.
  for (uint64_t serial : {5, 3, 9, 1}) addNode(table, serial, "n" + std::to_string(serial), {1});
  EXPECT_EQ(hostnames(table), (std::vector<std::string>{"n5", "n3", "n9", "n1"}));

  std::unique_ptr<RMResultSet> rows(table->selectRows());
  // The result set keeps its positions after this delete. Index 1 stood for n3 and now raises an
  // error, index 2 is still n9 and has not moved up, and index 4 lies past the four rows selected.
  EXPECT_EQ(table->deleteRows(R"(Hostname=="n3")"), 1u);
  const char* column = "Hostname";
  qz_value_t value;
  qz_data_type_t type;
  EXPECT_THROW(table->readResultRow(rows.get(), 1, &column, &value, &type, 1), RMRegistryError);
  EXPECT_THROW(table->readResultRow(rows.get(), 4, &column, &value, &type, 1), RMRegistryError);
  table->readResultRow(rows.get(), 2, &column, &value, &type, 1);
  OwnedValue third(type, value);
  EXPECT_STREQ(third.value().ptr_char, "n9");
}

TEST_F(RegistryTest, RefusedChangesLeaveTheTableAsItWas) {
  RMCachedTable* table = openResources();
  addNode(table, 1, "a", {1});
  EXPECT_THROW(addNode(table, 1, "again", {1}), RMRegistryError);  // key in use

  OwnedValue name = OwnedValue::ofString("x");
  // The first value is a valid Count of 3, placed before the column at fault. Were columns written
  // one after another, the row would be left with 3; the later check for 7 shows that a refused
  // write changes nothing.
  const qz_value_t values[] = {int32Value(3), name.value()};
  const char* unknown[] = {"Count", "Nodename"};
  const char* given_twice[] = {"Count", "Count"};
  const char* good[] = {"Count", "Hostname"};
  const qz_data_type_t types[] = {QZ_INT32, QZ_CHAR_PTR};
  // Count has its right type both times, so the repeated name is the only ground for the refusal.
  const qz_data_type_t same_types[] = {QZ_INT32, QZ_INT32};
  const qz_data_type_t wrong_types[] = {QZ_INT32, QZ_BINARY_PTR};
  const qz_resource_handle_t h = handle(1);
  EXPECT_THROW(table->writeRowByHandle(h, unknown, values, types, 2), RMRegistryError);
  EXPECT_THROW(table->writeRowByHandle(h, given_twice, values, same_types, 2), RMRegistryError);
  EXPECT_THROW(table->writeRowByHandle(h, good, values, wrong_types, 2), RMRegistryError);
  // Row 2 does not exist yet, and writing to an unknown handle does not create it.
  EXPECT_THROW(table->writeRowByHandle(handle(2), good, values, types, 2), RMRegistryError);
  EXPECT_EQ(countOf(table, 1), 7);
  EXPECT_EQ(hostnames(table), std::vector<std::string>{"a"});

  // Writing another row's key is refused too.
  addNode(table, 2, "b", {1});
  const char* key = "ResourceHandle";
  OwnedValue taken = OwnedValue::ofHandle(handle(1));
  const qz_data_type_t handle_type = QZ_RSRC_HANDLE_PTR;
  EXPECT_THROW(table->writeRowByHandle(handle(2), &key, &taken.value(), &handle_type, 1),
               RMRegistryError);

  // A column the caller does not give takes its default; a string without one is null.
  const char* only_key[] = {"ResourceHandle"};
  OwnedValue fresh = OwnedValue::ofHandle(handle(3));
  table->addRow(only_key, &fresh.value(), &handle_type, 1);
  EXPECT_EQ(countOf(table, 3), 7);
  // Rows "a" and "b" each hold one id. The new row has none, so !NodeIDs picks it alone, and its
  // missing host name is read as null.
  EXPECT_EQ(hostnames(table, "!NodeIDs"), std::vector<std::string>{"(null)"});
}

// The serials of the rows a selection picks, in result order.
std::vector<uint64_t> serials(RMTable* table, const std::string& selection,
                              const std::vector<RMBinding>& bindings = {}) {
  // Bindings go in as a pointer and a count, and the empty default becomes a count of 0.
  std::unique_ptr<RMResultSet> rows(table->selectRows(selection.c_str(), bindings.data(),
                                                      static_cast<uint32_t>(bindings.size())));
  std::vector<uint64_t> found;
  for (uint32_t i = 0; i < rows->rowCount(); ++i) {
    const char* column = "ResourceHandle";
    qz_value_t value;
    table->readResultRow(rows.get(), i, &column, &value, nullptr, 1);
    // The type was not asked for above, so the column's known type is given here. The serial has
    // to be copied out while owned still holds the handle.
    OwnedValue owned(QZ_RSRC_HANDLE_PTR, value);
    found.push_back(owned.value().ptr_rsrc_handle->serial);
  }
  return found;
}

// Equality terms are answered from value indices; every other selection is
// evaluated row by row. Both must pick the same rows after every kind of
// change, a change undone after a failed write included.
class RegistryIndexTest : public RegistryTest {
 protected:
  RegistryIndexTest() {
    // The base constructor has already opened a tree by the ordinary clock, which is why the tree
    // is opened again once this clock is in place.
    quelt_cu::installClock(&fast_clock_);
    reopen();  // the busy wait of a locked file follows the fast clock
  }
  ~RegistryIndexTest() override {
    // The tree has to go first, and then the clock has to be taken out. Left to the base class,
    // the tree would outlive fast_clock_, which is a member of this class and is destroyed
    // earlier.
    tree_.reset();
    quelt_cu::installClock(nullptr);
  }

  // Each selection against the same selection with a term that no index
  // answers, which makes the table evaluate every row.
  void expectIndexAgreesWithScan(RMTable* table, const std::string& when) {
    // Besides plain equality, the list has cases where a lookup by value could go astray: an empty
    // string, an empty IN list, array elements, a term under !, and -10 against an unsigned
    // column, which no row can equal.
    static const char* const kSelections[] = {
        R"(Hostname=="a")",
        R"("a"==Hostname)",
        R"(Hostname=="")",
        R"(Hostname IN {"a", "c"})",
        R"(Hostname IN {})",
        "NodeIDs==2",
        "NodeIDs IN {1, 3}",
        R"(UniversalId==10 && Hostname=="a")",
        R"(Hostname=="b" || UniversalId==10)",
        R"(!(Hostname=="a") && NodeIDs==2)",
        "Count==7",
        "Count==-1",
        "UniversalId==-10",
        "Hostname==$H",
        "ResourceHandle==$RH",
        "ResourceHandle IN {$RH, $NULL}",
    };
    OwnedValue bound = OwnedValue::ofString("a");
    OwnedValue second = OwnedValue::ofHandle(handle(2));
    qz_value_t null_handle{};
    // All three are passed with every selection; a binding that the text does not use is accepted.
    const std::vector<RMBinding> bindings = {{"H", QZ_CHAR_PTR, bound.value()},
                                             {"RH", QZ_RSRC_HANDLE_PTR, second.value()},
                                             {"NULL", QZ_RSRC_HANDLE_PTR, null_handle}};
    for (const char* selection : kSelections) {
      // 0 == 1 is false for every row, so adding it with || leaves the answer as it was.
      // Hostname=="a", for example, becomes (Hostname=="a") || 0 == 1.
      const std::string scanned = std::string("(") + selection + ") || 0 == 1";
      EXPECT_EQ(serials(table, selection, bindings), serials(table, scanned, bindings))
          << selection << ", " << when;
    }
  }

  quelt_cu::ScaledClock fast_clock_{0.001};
};

TEST_F(RegistryIndexTest, EqualityLookupsFollowEveryChange) {
  RMCachedTable* table = openResources();
  addNode(table, 1, "a", {1, 2}, 10);
  addNode(table, 2, "b", {2}, 20);
  // Shares its host name and UniversalId with row 1, so one value leads to two rows, and its empty
  // array leaves no element to look up.
  addNode(table, 3, "a", {}, 10);
  // Looking rows up before the changes means that the later steps test whether indices already in
  // use are kept up to date.
  expectIndexAgreesWithScan(table, "first lookups");
  EXPECT_EQ(serials(table, R"(Hostname=="a")"), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(serials(table, "NodeIDs==2"), (std::vector<uint64_t>{1, 2}));
  OwnedValue third = OwnedValue::ofHandle(handle(3));
  EXPECT_EQ(serials(table, "ResourceHandle==$RH", {{"RH", QZ_RSRC_HANDLE_PTR, third.value()}}),
            std::vector<uint64_t>{3});

  addNode(table, 4, "c", {3}, 30);
  const char* only_key[] = {"ResourceHandle"};
  OwnedValue fresh = OwnedValue::ofHandle(handle(5));
  const qz_data_type_t handle_type = QZ_RSRC_HANDLE_PTR;
  table->addRow(only_key, &fresh.value(), &handle_type, 1);
  expectIndexAgreesWithScan(table, "after adds");
  // Row 5 was added without a Hostname, and its null string compares equal to "".
  EXPECT_EQ(serials(table, R"(Hostname=="")"), std::vector<uint64_t>{5});

  OwnedValue renamed = OwnedValue::ofString("b");
  OwnedValue no_ids = OwnedValue::ofUint64Array({});
  const char* hostname = "Hostname";
  const char* node_ids = "NodeIDs";
  const qz_data_type_t string_type = QZ_CHAR_PTR, array_type = QZ_UINT64_ARRAY;
  // Row 1 has to leave "a" as well as join "b", which then names rows 1 and 2. Row 2 in turn has
  // to vanish from the lookups by node id.
  table->writeRowByHandle(handle(1), &hostname, &renamed.value(), &string_type, 1);
  table->writeRowByHandle(handle(2), &node_ids, &no_ids.value(), &array_type, 1);
  setCount(table, 3, -1);
  expectIndexAgreesWithScan(table, "after writes");
  EXPECT_EQ(serials(table, R"(Hostname=="b")"), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(serials(table, "Count==-1"), std::vector<uint64_t>{3});

  EXPECT_EQ(table->deleteRows(R"(Hostname=="c")"), 1u);
  expectIndexAgreesWithScan(table, "after a delete");

  {
    // While this lock is held the file cannot be written, and the table is in mode 0, so each
    // change below fails at its write. A write, an add and a delete are tried in turn, since each
    // has to be undone in its own way.
    kelmo_test::RegistryWriteLock lock(root_.at(kTreePath));
    OwnedValue lost = OwnedValue::ofString("z");
    EXPECT_THROW(table->writeRowByHandle(handle(2), &hostname, &lost.value(), &string_type, 1),
                 RMRegistryError);
    EXPECT_THROW(addNode(table, 6, "z", {9}), RMRegistryError);
    EXPECT_THROW(table->deleteRows(R"(Hostname=="a")"), RMRegistryError);
  }
  expectIndexAgreesWithScan(table, "after failed writes");
  // Nothing of the failed changes may remain: no row is found under "z" or under id 9, and row 3,
  // whose delete failed, is still found under "a".
  EXPECT_EQ(serials(table, R"(Hostname IN {"z"})"), std::vector<uint64_t>{});
  EXPECT_EQ(serials(table, R"(Hostname=="a")"), std::vector<uint64_t>{3});
  EXPECT_EQ(serials(table, "NodeIDs==9"), std::vector<uint64_t>{});

  // A view's own selection narrows the rows with its terms too.
  RMTable* view = table->openView(nullptr, 0, "UniversalId==10");
  // UniversalId 10 holds for rows 1 and 3 and "b" for rows 1 and 2, so only row 1 meets both. The
  // next line asks the same with the term that no index answers.
  EXPECT_EQ(serials(view, R"(Hostname=="b")"), std::vector<uint64_t>{1});
  EXPECT_EQ(serials(view, R"(Hostname=="b" || 0 == 1)"), std::vector<uint64_t>{1});
  tree_->closeTable(view);
}

TEST_F(RegistryTest, LaterDefinitionAddsColumnsWithTheirDefault) {
  RMCachedTable* table = openResources();
  addNode(table, 1, "a", {1});
  // The definition can change only after a reopen, because a table that is already open refuses a
  // different one.
  reopen();

  const qz_value_t zone_default = [] {
    qz_value_t v;
    v.ptr_char = const_cast<char*>("east");
    return v;
  }();
  // The added entry stores the address of zone_default, so that value has to outlive this list and
  // the copy made from it below.
  std::vector<RMPersAttrDefs> extended(kResourceDefs, kResourceDefs + kResourceCount);
  extended.push_back({"Zone", QZ_CHAR_PTR, 0, &zone_default, 1, 0x0b, 2, 0});
  table = openResources(nullptr, extended.data(), static_cast<uint32_t>(extended.size()));
  // Row "a" was stored before Zone existed, and a selection on the new column finds it by the
  // default.
  EXPECT_EQ(hostnames(table, R"(Zone=="east")"), std::vector<std::string>{"a"});
  reopen();

  // A column whose type changed would misread stored values: refused.
  std::vector<RMPersAttrDefs> retyped = extended;
  retyped.back().dataType = QZ_INT32;
  // The old default is a string and would not suit an int32 column. With it cleared, the changed
  // type is the only thing that can be refused.
  retyped.back().defaultValue = nullptr;
  EXPECT_THROW(openResources(nullptr, retyped.data(), static_cast<uint32_t>(retyped.size())),
               RMRegistryError);
  // Another definition of a table that is open already is refused too.
  table = openResources(nullptr, extended.data(), static_cast<uint32_t>(extended.size()));
  EXPECT_THROW(openResources(), RMRegistryError);
}

TEST_F(RegistryTest, ConcurrentWritersAndReaders) {
  RMCachedTable* table = openResources();
  table->setSyncMode(1);
  constexpr int kThreads = 4, kRowsEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // An exception that left this thread would end the whole test program through
      // std::terminate, not just fail the test.
      for (int i = 0; i < kRowsEach; ++i) {
        // With 50 rows each, the threads use serials 0 to 49, 1000 to 1049 and so on, so no add
        // can fail because its key is in use.
        const uint64_t serial = static_cast<uint64_t>(t * 1000 + i);
        addNode(table, serial, "t" + std::to_string(serial), {1});
        // The temporary frees the result set at once; the purpose is to have selections run while
        // other threads add rows and sync.
        std::unique_ptr<RMResultSet>(table->selectRows(R"(Hostname?="t*")"));
        if (i % 10 == 0) table->sync();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread syncs for the last time at its row 40, so rows 41 to 49 may still be pending here.
  table->sync();
  reopen();
  table = openResources();
  std::unique_ptr<RMResultSet> rows(table->selectRows());
  // The table was opened again, so the count comes from the file: 4 threads with 50 rows each make
  // 200.
  EXPECT_EQ(rows->rowCount(), static_cast<uint32_t>(kThreads * kRowsEach));
}

}  // namespace
