// The store and its file, used directly as the Noxel daemon hosts them.
#include "quelt/di/node_table_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quelt/di/node_table_file.h"
#include "support/temp_root.h"

namespace {

using quelt_di::NodeTableState;
using quelt_di::NodeTableStore;
using quelt_di::Result;
using quelt_di::TransactionId;

// Picks values that strain the text format: a space, a percent sign that looks like an escape, a
// newline, the largest 64-bit id, and empty lists for both a node and a group.
NodeTableState sampleState() {
  NodeTableState state;
  state.nodes[7] = {7, "h 7", {"h 7", "%25", "new\nline"}, {"10.0.0.7"}};
  state.nodes[0xFFFFFFFFFFFFFFFFull] = {0xFFFFFFFFFFFFFFFFull, "big", {}, {}};
  state.groups["g"] = {"g", {"h 7", "big"}};
  state.groups["empty"] = {"empty", {}};
  state.distinguished = true;
  state.heartbeat = {30, 4};
  return state;
}

TEST(NodeTableFileTest, DecodesWhatItEncodes) {
  NodeTableState state = sampleState();
  std::string text = quelt_di::encodeNodeTables(state);
  NodeTableState decoded;
  Result result = quelt_di::decodeNodeTables(text, &decoded);
  ASSERT_TRUE(result.ok()) << result.detail;
  EXPECT_EQ(decoded, state);
  // The format is read line by line, so a newline inside a name has to be escaped or it would
  // start a new record.
  EXPECT_EQ(text.find("\nnew"), std::string::npos) << "a text broke its line";
}

TEST(NodeTableFileTest, CorruptTextIsRefusedWithItsLine) {
  const std::string head = "noxel-node-tables 1\n";
  // Each name brings its own leading space, so the string can follow the count 33 directly in the
  // case below, where that length is over the limit.
  std::string thirty_three_names;
  for (int i = 0; i < 33; ++i) thirty_three_names += " x";
  struct Case {
    std::string text;
    std::string detail;  // part of the reason
  };
  const std::vector<Case> cases = {
      {"", "end line is missing"},
      {head, "end line is missing"},
      {head + "end", "cut short"},
      {"noxel-node-tables 2\nend\n", "line 1"},
      {head + "route 1\nend\n", "line 2: the line is of no known kind"},
      {head + "node x h 0 0\nend\n", "line 2: a number is malformed"},
      {head + "node 0 h 0 0\nend\n", "node id is 0"},
      {head + "node 1 h 0 0\nnode 1 h 0 0\nend\n", "line 3: a node id repeats"},
      {head + "node 1 h 2 a 0\nend\n", "missing"},
      {head + "node 1 h 33" + thirty_three_names + " 0\nend\n", "line 2: a list is too long"},
      {head + "node 1 h%2 0 0\nend\n", "broken escape"},
      {head + "node 1 h%00 0 0\nend\n", "NUL"},
      {head + "node 1  0 0\nend\n", "a field is empty"},
      {head + "group g 0 extra\nend\n", "extra fields"},
      {head + "heartbeat 0 8\nend\n", "heartbeat value is 0"},
      {head + "distinguished 2\nend\n", "neither 0 nor 1"},
      {head + "end\nnode 1 h 0 0\n", "line 3: text follows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from a filled state shows that a failed decode resets the output, leaving neither
    // old values nor the records read before the fault.
    NodeTableState state = sampleState();
    Result result = quelt_di::decodeNodeTables(c.text, &state);
    EXPECT_EQ(result.code, DI_RC_STORE_FAILURE);
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
    EXPECT_EQ(state, NodeTableState());
  }
}

class NodeTableStoreTest : public ::testing::Test {
 protected:
  // Gives the full path inside the temporary root. The directory is not made here, so the store
  // has to make it on its first write.
  std::string file() const { return root_.at("/var/qz/noxel/node_tables"); }
  kelmo_test::TempRoot root_;
};

TEST_F(NodeTableStoreTest, ASecondStoreOnTheFileSeesTheCommittedState) {
  NodeTableStore first(file());
  ASSERT_TRUE(first.load().ok());
  TransactionId id = 0;
  ASSERT_TRUE(first.openTransaction(DI_TABLE_ADD, &id).ok());
  ASSERT_TRUE(first.offerManagedNode(id, {7, "h7", {"h7"}, {"10.0.0.7"}}).ok());
  ASSERT_TRUE(first.commit(id).ok());
  ASSERT_TRUE(first.release(id).ok());
  ASSERT_TRUE(first.tuneHeartbeat(20, 5).ok());

  // The first store is still alive, so what this one reads must already have been written when
  // commit and tuneHeartbeat returned, not when the first store closes.
  NodeTableStore second(file());
  ASSERT_TRUE(second.load().ok());
  std::vector<quelt_di::ManagedNodeEntry> nodes;
  quelt_di::HeartbeatTuning tuning;
  ASSERT_TRUE(second.managedNodes(&nodes).ok());
  ASSERT_TRUE(second.heartbeat(&tuning).ok());
  EXPECT_EQ(nodes, (std::vector<quelt_di::ManagedNodeEntry>{{7, "h7", {"h7"}, {"10.0.0.7"}}}));
  EXPECT_EQ(tuning, (quelt_di::HeartbeatTuning{20, 5}));
  // Transactions belong to the store that opened them.
  EXPECT_EQ(second.commit(id).code, DI_RC_INVALID_HANDLE);
}

TEST_F(NodeTableStoreTest, FailedWriteAppliesNothingAndKeepsTheTransactionOpen) {
  // The file's directory cannot be made: a plain file stands where it goes.
  root_.write("/var/qz/noxel", "not a directory");
  NodeTableStore store(file());
  // Loading succeeds with no table file to read; the blocked directory first matters when
  // something is written.
  ASSERT_TRUE(store.load().ok());
  TransactionId id = 0;
  ASSERT_TRUE(store.openTransaction(DI_TABLE_ADD, &id).ok());
  ASSERT_TRUE(store.offerNodeGroup(id, {"g", {"a"}}).ok());

  // The reason names the path, which the caller needs to find the trouble.
  Result commit = store.commit(id);
  EXPECT_EQ(commit.code, DI_RC_STORE_FAILURE);
  EXPECT_NE(commit.detail.find(file()), std::string::npos) << commit.detail;
  EXPECT_EQ(store.setDistinguished().code, DI_RC_STORE_FAILURE);
  std::vector<quelt_di::NodeGroupEntry> groups;
  // Starts as true so that the check below fails unless the getter really writes false.
  bool distinguished = true;
  ASSERT_TRUE(store.nodeGroups(&groups).ok());
  ASSERT_TRUE(store.distinguished(&distinguished).ok());
  EXPECT_TRUE(groups.empty());
  EXPECT_FALSE(distinguished);

  // Still the table's writer until released; then another may write.
  TransactionId other = 0;
  ASSERT_TRUE(store.openTransaction(DI_TABLE_ADD, &other).ok());
  // The refused offer does not harm the other transaction: the same one succeeds below once the
  // lock is released.
  EXPECT_EQ(store.offerNodeGroup(other, {"h", {}}).code, DI_RC_LOCKED);
  ASSERT_TRUE(store.release(id).ok());
  EXPECT_TRUE(store.offerNodeGroup(other, {"h", {}}).ok());
}

// Commits each adding one node, as defines do one at a time.
void addNodes(NodeTableStore& store, uint64_t first, uint64_t count) {
  // A failed ASSERT here leaves this helper alone, and the calling test runs on. The release
  // matters because a transaction keeps the table until then, which would lock out the next pass.
  // The id becomes the last octet of the address, so ids should stay below 256.
  for (uint64_t id = first; id < first + count; ++id) {
    TransactionId txn = 0;
    ASSERT_TRUE(store.openTransaction(DI_TABLE_ADD, &txn).ok());
    std::string name = "n" + std::to_string(id);
    ASSERT_TRUE(
        store.offerManagedNode(txn, {id, name, {name}, {"127.1.0." + std::to_string(id)}}).ok());
    ASSERT_TRUE(store.commit(txn).ok());
    ASSERT_TRUE(store.release(txn).ok());
  }
}

std::vector<uint64_t> nodeIds(NodeTableStore& store) {
  std::vector<quelt_di::ManagedNodeEntry> nodes;
  EXPECT_TRUE(store.managedNodes(&nodes).ok());
  std::vector<uint64_t> ids;
  for (const auto& node : nodes) ids.push_back(node.node_id);
  return ids;
}

TEST_F(NodeTableStoreTest, SmallCommitsGoToTheChangeLogAndAReloadReplaysIt) {
  {
    // The inner scope destroys this store before the reload, so the second one can learn the
    // tables from disk alone.
    NodeTableStore store(file());
    ASSERT_TRUE(store.load().ok());
    addNodes(store, 1, 5);
    TransactionId txn = 0;
    ASSERT_TRUE(store.openTransaction(DI_TABLE_DELETE, &txn).ok());
    // A delete goes by the id; the host and lists may be empty.
    ASSERT_TRUE(store.offerManagedNode(txn, {2, "", {}, {}}).ok());
    ASSERT_TRUE(store.commit(txn).ok());
    ASSERT_TRUE(store.tuneHeartbeat(3, 4).ok());
  }
  // Nothing was written to the table file itself: every change is a block
  // of the log.
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Replay has to apply the blocks in order: nodes 1 to 5 are added, then 2 is removed, which
  // leaves {1, 3, 4, 5}. The heartbeat change comes back from the log in the same way.
  NodeTableStore reloaded(file());
  ASSERT_TRUE(reloaded.load().ok());
  EXPECT_EQ(nodeIds(reloaded), (std::vector<uint64_t>{1, 3, 4, 5}));
  quelt_di::HeartbeatTuning tuning;
  ASSERT_TRUE(reloaded.heartbeat(&tuning).ok());
  EXPECT_EQ(tuning, (quelt_di::HeartbeatTuning{3, 4}));
}

// Commits of several threads in turn, flushed with the commit or unflushed
// and flushed after (their flushes overlapping the next commits), over a
// log folded now and then: every one answered is in the reloaded tables.
TEST_F(NodeTableStoreTest, CommitsOfManyThreadsShareFlushesAndAllLand) {
  constexpr uint64_t kThreads = 8, kEach = 40;
  {
    // The low limit of 2048 bytes makes the log fold several times while the threads are
    // committing, instead of staying one long log.
    NodeTableStore store(file(), 2048);
    ASSERT_TRUE(store.load().ok());
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&store, t] {
        // The ranges do not overlap: thread 0 adds 1 to 40 and thread 7 adds 281 to 320, so no two
        // threads offer the same id.
        for (uint64_t id = 1 + t * kEach; id <= (t + 1) * kEach; ++id) {
          TransactionId txn = 0;
          ASSERT_TRUE(store.openTransaction(DI_TABLE_ADD, &txn).ok());
          const std::string name = "n" + std::to_string(id);
          // One writer at a time: the others' offers wait their turn.
          Result offered;
          do {
            // The address is merely a distinct text, such as 10.1.n57, so that no commit is
            // refused as a duplicate. A locked offer leaves the transaction usable, and it is
            // simply tried again.
            offered = store.offerManagedNode(txn, {id, name, {name}, {"10.1." + name}});
            if (offered.code == DI_RC_LOCKED) std::this_thread::yield();
          } while (offered.code == DI_RC_LOCKED);
          ASSERT_TRUE(offered.ok()) << offered.detail;
          // Threads with an even number flush within the commit, the odd ones in a separate call,
          // so both ways run against the same log at once.
          if (t % 2 == 0) {
            ASSERT_TRUE(store.commit(txn).ok());
          } else {
            ASSERT_TRUE(store.commitUnflushed(txn).ok());
            ASSERT_TRUE(store.flushWritten().ok());
          }
          ASSERT_TRUE(store.release(txn).ok());
        }
      });
    // The threads hold the store by reference, so they must end before this scope destroys it.
    for (std::thread& thread : threads) thread.join();
  }
  NodeTableStore reloaded(file());
  ASSERT_TRUE(reloaded.load().ok());
  std::vector<uint64_t> expected;
  for (uint64_t id = 1; id <= kThreads * kEach; ++id) expected.push_back(id);
  EXPECT_EQ(nodeIds(reloaded), expected);
}

TEST_F(NodeTableStoreTest, ATornOrDamagedEndOfTheLogIsCutOffAndTheRestKept) {
  {
    NodeTableStore store(file());
    ASSERT_TRUE(store.load().ok());
    addNodes(store, 1, 3);
  }
  // TempRoot reads and writes paths relative to the root, while file() includes it, so the prefix
  // is cut off. This copy, three complete blocks, is the starting point for each case.
  const std::string log = root_.read(file().substr(root_.path().size()) + ".log");
  struct Case {
    const char* name;
    std::string tail;
  };
  // The tails all try to add node 9. The last one is complete in form and is rejected for its
  // checksum alone.
  const std::vector<Case> cases = {
      {"a block without its commit line", "node 9 n9 1 n9 1 127.1.0.9\n"},
      {"a cut line", "node 9 n9 1 n9 1 127.1"},
      {"a checksum that does not match", "node 9 n9 1 n9 1 127.1.0.9\ncommit 0000000000000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sound blocks are written again with the tail, so what one case appended does not reach
    // the next.
    root_.write(file().substr(root_.path().size()) + ".log", log + c.tail);
    NodeTableStore store(file());
    ASSERT_TRUE(store.load().ok());
    EXPECT_EQ(nodeIds(store), (std::vector<uint64_t>{1, 2, 3}));
    // The tail is gone: the next block follows the last complete one.
    addNodes(store, 4, 1);
    // Had the damaged tail stayed in the log, the block for node 4 would lie behind it and be cut
    // off with it on this load.
    NodeTableStore again(file());
    ASSERT_TRUE(again.load().ok());
    EXPECT_EQ(nodeIds(again), (std::vector<uint64_t>{1, 2, 3, 4}));
    root_.write(file().substr(root_.path().size()) + ".log", log);
  }
}

TEST_F(NodeTableStoreTest, AGrownLogIsFoldedIntoTheFileAndAFoldCutShortChangesNothing) {
  std::string log_path = file().substr(root_.path().size()) + ".log";
  {
    NodeTableStore store(file(), 512);  // folds once the log passes 512 bytes and the file
    ASSERT_TRUE(store.load().ok());
    addNodes(store, 1, 40);
    EXPECT_TRUE(std::filesystem::exists(file()));
    // A block here takes about 50 bytes (a node line and its commit line), so forty unfolded ones
    // would come to some 2000. Staying under 600 shows that folding empties the log, with some
    // room for the commit that crosses the limit.
    EXPECT_LT(root_.read(log_path).size(), 600u);
  }
  NodeTableStore reloaded(file());
  ASSERT_TRUE(reloaded.load().ok());
  std::vector<uint64_t> forty(40);
  for (uint64_t i = 0; i < 40; ++i) forty[i] = i + 1;
  EXPECT_EQ(nodeIds(reloaded), forty);

  // A crash after the file was written and before the log was emptied: the
  // log's blocks are in the file already, and replaying them changes nothing.
  {
    // A limit of 1 GiB rules out a fold, so the blocks for 41 and 42 are still in the log when the
    // store closes.
    NodeTableStore store(file(), 1u << 30);
    ASSERT_TRUE(store.load().ok());
    addNodes(store, 41, 2);
  }
  // Taken before another store loads the files, so that the very same blocks can be put back
  // afterwards.
  std::string log_text = root_.read(log_path);
  NodeTableStore folded(file());
  ASSERT_TRUE(folded.load().ok());
  std::vector<quelt_di::ManagedNodeEntry> nodes;
  ASSERT_TRUE(folded.managedNodes(&nodes).ok());
  // Rebuilds what a finished fold would have written, nodes 1 to 42. The other parts keep their
  // defaults, since nothing in this test sets them.
  NodeTableState state;
  for (const auto& node : nodes) state.nodes[node.node_id] = node;
  root_.write(file().substr(root_.path().size()), quelt_di::encodeNodeTables(state));
  // Nodes 41 and 42 are now in both the file and the log. Replay must accept an add for an id that
  // is already there, and the count stays at 42.
  root_.write(log_path, log_text);
  NodeTableStore replayed(file());
  ASSERT_TRUE(replayed.load().ok());
  EXPECT_EQ(nodeIds(replayed).size(), 42u);
}

}  // namespace
