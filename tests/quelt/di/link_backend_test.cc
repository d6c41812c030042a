// The node-table C calls through the default link backend, against a real
// qznoxeld under a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/cu/flush_at_reply.h"
#include "quelt/di/di.h"
#include "quelt/di/durable_commits.h"
#include "quelt/di/node_table_backend.h"
#include "quelt/noxel/noxel_fixture.h"

namespace {

using kelmo_test::LinkPeer;
using kelmo_test::NoxelProcess;
using quelt_link::Array;
using quelt_link::Map;
using quelt_link::Value;

// A transaction, freed when it goes unless freed before.
class Transaction {
 public:
  // The open result is kept instead of asserted, so a test can read it through openResult() or go
  // straight on to an offer.
  explicit Transaction(di_table_op_t kind) { open_rc_ = di_init_table_1(kind, &handle_); }
  ~Transaction() {
    // A null handle means free() has already run. The result is dropped here, so a test that cares
    // about it calls free() itself.
    if (handle_) di_free_table_1(handle_);
  }
  int openResult() const { return open_rc_; }
  // The host doubles as the entry's one name. Callers often pass c_str() of temporaries, which
  // live just until the full expression ends, so these pointers are good for this call and no
  // longer.
  int offer(uint64_t id, const char* host, std::vector<const char*> addresses) {
    const char* names[] = {host};
    return di_mn_table_entry_1(handle_, id, host, names, 1, addresses.data(),
                               static_cast<uint32_t>(addresses.size()));
  }
  int offerGroup(const char* name, std::vector<const char*> members) {
    return di_ngn_table_entry_1(handle_, name, members.data(),
                                static_cast<uint32_t>(members.size()));
  }
  int commit() { return di_refresh_table_1(handle_); }
  // The handle is cleared whatever the result, so the destructor cannot free it a second time.
  int free() {
    int rc = di_free_table_1(handle_);
    handle_ = nullptr;
    return rc;
  }
  di_table_handle_t handle() const { return handle_; }

 private:
  di_table_handle_t handle_ = nullptr;
  int open_rc_;
};

// Ids come back in table order, and callers compare them as a sequence, so the ascending order of
// the table is checked too: 7 offered before 5 must read back as {5, 7}. A failed read is recorded
// without ending the test, hence the null check in the loop.
std::vector<uint64_t> nodeIds() {
  di_mn_table_t* table = nullptr;
  EXPECT_EQ(di_get_mn_table_1(&table), 0);
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; table && i < table->count; ++i) ids.push_back(table->entries[i].node_id);
  di_free_mn_table_1(table);
  return ids;
}

// Reads the last argument of the current error, which for a duplicate address is the address
// itself. It must follow the failing call directly, before another call can change the error.
std::string lastErrorArgument() {
  cu_error_t* raw = nullptr;
  cu_get_error_1(&raw);
  quelt_cu::ErrorPtr error(raw);
  const char* text = cu_error_arg_text(error.get(), cu_error_arg_count(error.get()) - 1);
  return text ? text : "";
}

// The order of the members matters: noxel_ is built from root_, and reverse destruction ends the
// daemon object before its directory goes. The constructor body runs after both members are built.
class DiLinkTest : public ::testing::Test {
 protected:
  DiLinkTest() { quelt_di::installBackend(nullptr); }
  kelmo_test::TempRoot root_;
  NoxelProcess noxel_{root_};
};

TEST_F(DiLinkTest, ResultCodesAndTheDuplicateAddressComeThrough) {
  Transaction holder(DI_TABLE_ADD);
  ASSERT_EQ(holder.openResult(), DI_RC_OK);
  ASSERT_EQ(holder.offer(1, "n1", {"127.100.0.1"}), DI_RC_OK);
  Transaction waiting(DI_TABLE_ADD);
  // The answer is a lock and not a bad handle, so opening beside a holder works and the conflict
  // first shows at the offer. Having been refused, this transaction holds nothing, and it can stay
  // open while later ones write.
  EXPECT_EQ(waiting.offer(2, "n2", {"127.100.0.2"}), DI_RC_LOCKED);
  ASSERT_EQ(holder.commit(), DI_RC_OK);
  ASSERT_EQ(holder.free(), DI_RC_OK);

  Transaction modify(DI_TABLE_MODIFY);
  EXPECT_EQ(modify.offer(99, "n99", {"127.100.0.99"}), DI_RC_NO_SUCH_ENTRY);
  // A refused first offer still binds the table, so without this free the next transaction's offer
  // would be locked out.
  modify.free();

  Transaction duplicate(DI_TABLE_ADD);
  ASSERT_EQ(duplicate.offer(3, "n3", {"127.100.0.3", "127.100.0.1"}), DI_RC_OK);
  EXPECT_EQ(duplicate.commit(), DI_RC_DUPLICATE_ADDRESS);
  EXPECT_EQ(lastErrorArgument(), "127.100.0.1");
  duplicate.free();
  // The refused commit left nothing behind, not even node 3 with its unused address 127.100.0.3.
  EXPECT_EQ(nodeIds(), (std::vector<uint64_t>{1}));
}

TEST_F(DiLinkTest, TablesPersistAcrossARestartOfTheDaemon) {
  Transaction whole(DI_TABLE_WHOLE);
  // Emptying the table first makes the offers that follow its whole content.
  ASSERT_EQ(di_mn_null_table_1(whole.handle()), DI_RC_OK);
  ASSERT_EQ(whole.offer(7, "n7", {"127.100.0.7"}), DI_RC_OK);
  ASSERT_EQ(whole.offer(5, "n5", {"127.100.0.5"}), DI_RC_OK);
  ASSERT_EQ(whole.commit(), DI_RC_OK);
  whole.free();
  Transaction groups(DI_TABLE_ADD);
  ASSERT_EQ(groups.offerGroup("g1", {"n5", "n7"}), DI_RC_OK);
  ASSERT_EQ(groups.commit(), DI_RC_OK);
  groups.free();
  ASSERT_EQ(di_set_dd_1(), DI_RC_OK);
  ASSERT_EQ(di_tune_heartbeat_1(4, 6), DI_RC_OK);

  // All the changes above were answered before this point, so they must be on disk by now; the
  // restarted daemon has nothing but the files under root_ to read them from.
  noxel_.kill();
  // The link is gone with the daemon: the call fails, the next one connects.
  EXPECT_EQ(di_set_dd_1(), DI_RC_NO_DAEMON);
  noxel_.start();

  EXPECT_EQ(nodeIds(), (std::vector<uint64_t>{5, 7}));
  di_ngn_table_t* table = nullptr;
  ASSERT_EQ(di_get_ngn_table_1(&table), DI_RC_OK);
  ASSERT_EQ(table->count, 1u);
  EXPECT_STREQ(table->entries[0].group_name, "g1");
  ASSERT_EQ(table->entries[0].member_count, 2u);
  // Members keep the order they were offered in, so n7 stays second after n5.
  EXPECT_STREQ(table->entries[0].members[1], "n7");
  di_free_ngn_table_1(table);
  int distinguished = 0;
  ASSERT_EQ(di_get_dd_1(&distinguished), DI_RC_OK);
  EXPECT_EQ(distinguished, 1);
  uint32_t frequency = 0, sensitivity = 0;
  ASSERT_EQ(di_get_heartbeat_1(&frequency, &sensitivity), DI_RC_OK);
  EXPECT_EQ(frequency, 4u);
  EXPECT_EQ(sensitivity, 6u);
}

TEST_F(DiLinkTest, TransactionsGoWithTheirConnection) {
  {
    // Another process's transaction holds the table until its connection drops.
    LinkPeer other("client", "other");
    // The peer sends raw requests over a connection of its own, apart from the one the C calls
    // use, which is how one test process can play two.
    Value open(Map{});
    open["kind"] = Value(DI_TABLE_ADD);
    uint64_t txn = other.request("", "di_open", open).at("answers").asArray()[0].at("txn").asUint();
    Value offer(Map{});
    offer["txn"] = Value(txn);
    offer["id"] = Value(uint64_t{8});
    offer["host"] = Value("n8");
    offer["names"] = Value(Array{});
    offer["addrs"] = Value(Array{Value("127.100.0.8")});
    EXPECT_EQ(other.request("", "di_offer_mn", offer).at("answers").asArray()[0].at("code").asInt(),
              DI_RC_OK);
    Transaction blocked(DI_TABLE_ADD);
    EXPECT_EQ(blocked.offer(9, "n9", {"127.100.0.9"}), DI_RC_LOCKED);
    // Nor may this process use the other's transaction.
    Value commit(Map{});
    // The number is a live transaction, but it is sent over a third connection. It is refused
    // because a transaction answers just to the connection that opened it.
    commit["txn"] = Value(txn);
    LinkPeer third("client", "third");
    EXPECT_EQ(third.request("", "di_commit", commit).at("answers").asArray()[0].at("code").asInt(),
              DI_RC_INVALID_HANDLE);
  }
  // The daemon may notice the dropped connection a little late, so the offer is repeated until the
  // lock is gone. A locked offer leaves no trace in the transaction, which makes repeating it
  // harmless.
  Transaction after(DI_TABLE_ADD);
  EXPECT_TRUE(
      kelmo_test::waitFor([&] { return after.offer(9, "n9", {"127.100.0.9"}) == DI_RC_OK; }));

  // A transaction whose connection was lost is not revived by the next one.
  noxel_.kill();
  noxel_.start();
  // A daemon is running again, so the answer is an unknown handle and not DI_RC_NO_DAEMON as when
  // it is down. Freeing the dead handle still succeeds.
  EXPECT_EQ(after.commit(), DI_RC_INVALID_HANDLE);
  EXPECT_EQ(after.free(), DI_RC_OK);
  // Node 8 was offered but not committed when its connection dropped, and node 9's commit failed,
  // so the table is empty.
  EXPECT_EQ(nodeIds(), std::vector<uint64_t>{});
}

TEST_F(DiLinkTest, OffersAfterTheFirstAreAnsweredAsTheDaemonWouldAndLandWithTheCommit) {
  Transaction add(DI_TABLE_ADD);
  for (uint64_t id : {1, 2, 3})
    ASSERT_EQ(add.offer(id, ("n" + std::to_string(id)).c_str(),
                        {("127.100.0." + std::to_string(id)).c_str()}),
              DI_RC_OK);
  ASSERT_EQ(add.commit(), DI_RC_OK);
  add.free();

  // The first offer binds the table even when it is refused.
  Transaction modify(DI_TABLE_MODIFY);
  EXPECT_EQ(modify.offer(99, "n99", {"127.100.0.99"}), DI_RC_NO_SUCH_ENTRY);
  ASSERT_EQ(modify.offer(1, "m1", {"127.100.1.1"}), DI_RC_OK);
  // Refusals in mid-transaction do not spoil it: 98, 0 and the empty host are turned away while
  // the offers for 1 and 3 around them still land.
  EXPECT_EQ(modify.offer(98, "n98", {"127.100.0.98"}), DI_RC_NO_SUCH_ENTRY);
  // Id 0 is not in the table either, but it gets the argument error, so arguments are checked
  // before the id is looked up.
  EXPECT_EQ(modify.offer(0, "n0", {"127.100.0.100"}), DI_RC_INVALID_ARGUMENT);
  EXPECT_EQ(modify.offer(2, "", {"127.100.0.2"}), DI_RC_INVALID_ARGUMENT);
  ASSERT_EQ(modify.offer(3, "m3", {"127.100.1.3"}), DI_RC_OK);
  Transaction other(DI_TABLE_ADD);
  EXPECT_EQ(other.offer(4, "n4", {"127.100.0.4"}), DI_RC_LOCKED);
  ASSERT_EQ(modify.commit(), DI_RC_OK);
  modify.free();
  di_mn_table_t* table = nullptr;
  ASSERT_EQ(di_get_mn_table_1(&table), DI_RC_OK);
  ASSERT_EQ(table->count, 3u);
  // Entries are in id order. Node 2 is still n2 because its offer with an empty host changed
  // nothing.
  EXPECT_STREQ(table->entries[0].host_name, "m1");
  EXPECT_STREQ(table->entries[1].host_name, "n2");
  EXPECT_STREQ(table->entries[2].addresses[0], "127.100.1.3");
  di_free_mn_table_1(table);

  // More entries than one request carries; the commit still finds a
  // duplicate among them, then takes them once it is gone.
  Transaction whole(DI_TABLE_WHOLE);
  ASSERT_EQ(di_mn_null_table_1(whole.handle()), DI_RC_OK);
  std::vector<uint64_t> expected;
  for (uint64_t id = 1; id <= 9000; ++id) {
    const std::string address =
        "127.101." + std::to_string(id / 256) + "." + std::to_string(id % 256);
    ASSERT_EQ(whole.offer(id, ("h" + std::to_string(id)).c_str(), {address.c_str()}), DI_RC_OK);
    expected.push_back(id);
  }
  // This is node 7's address. The two offers lie thousands of entries apart, so the check has to
  // span all the requests that carried them.
  ASSERT_EQ(whole.offer(9001, "h9001", {"127.101.0.7"}), DI_RC_OK);
  EXPECT_EQ(whole.commit(), DI_RC_DUPLICATE_ADDRESS);
  EXPECT_EQ(lastErrorArgument(), "127.101.0.7");
  // The failed commit left the transaction open with its offers, and offering 9001 again replaces
  // its earlier entry, so the other 9000 need not be sent again.
  ASSERT_EQ(whole.offer(9001, "h9001", {"127.102.0.1"}), DI_RC_OK);
  expected.push_back(9001);
  ASSERT_EQ(whole.commit(), DI_RC_OK);
  whole.free();
  EXPECT_EQ(nodeIds(), expected);

  // Offers held when the daemon goes are lost with their transaction: the
  // commit fails and the table keeps what it had.
  Transaction lost(DI_TABLE_WHOLE);
  ASSERT_EQ(di_mn_null_table_1(lost.handle()), DI_RC_OK);
  ASSERT_EQ(lost.offer(5, "n5", {"127.100.0.5"}), DI_RC_OK);
  noxel_.kill();
  noxel_.start();
  EXPECT_EQ(lost.commit(), DI_RC_INVALID_HANDLE);
  EXPECT_EQ(lost.free(), DI_RC_OK);
  EXPECT_EQ(nodeIds(), expected);
}

}  // namespace

namespace {

// A transaction of changes that goes on past its first offers (a push of
// every node as changes) takes the view's ids with one of them and answers
// the rest as the daemon would: unknown ids refused, the others landing.
TEST_F(DiLinkTest, ALongTransactionOfChangesIsAnsweredAsTheDaemonWouldThroughout) {
  constexpr uint64_t kNodes = 60;
  Transaction add(DI_TABLE_ADD);
  for (uint64_t id = 1; id <= kNodes; ++id)
    ASSERT_EQ(add.offer(id, ("n" + std::to_string(id)).c_str(),
                        {("127.103.0." + std::to_string(id)).c_str()}),
              DI_RC_OK);
  ASSERT_EQ(add.commit(), DI_RC_OK);
  add.free();

  Transaction modify(DI_TABLE_MODIFY);
  for (uint64_t id = 1; id <= kNodes; ++id) {
    SCOPED_TRACE("offer " + std::to_string(id));
    ASSERT_EQ(modify.offer(id, ("m" + std::to_string(id)).c_str(),
                           {("127.104.0." + std::to_string(id)).c_str()}),
              DI_RC_OK);
    // After ids 10, 20 and so on to 60, an unknown id (1010 to 1060) is mixed in, so refusals are
    // checked early and late in the transaction.
    if (id % 10 == 0) {
      EXPECT_EQ(modify.offer(1000 + id, "stranger", {"127.105.0.1"}), DI_RC_NO_SUCH_ENTRY);
    }
  }
  EXPECT_EQ(modify.offer(0, "n0", {"127.105.0.2"}), DI_RC_INVALID_ARGUMENT);
  ASSERT_EQ(modify.commit(), DI_RC_OK);
  modify.free();

  Transaction remove(DI_TABLE_DELETE);
  for (uint64_t id = 1; id <= kNodes; id += 2) {
    const std::string host = "m" + std::to_string(id);
    // Called directly because offer() would pass a name and an address. A delete needs neither,
    // and the host is the one the modify transaction just gave.
    ASSERT_EQ(di_mn_table_entry_1(remove.handle(), id, host.c_str(), nullptr, 0, nullptr, 0),
              DI_RC_OK);
  }
  ASSERT_EQ(remove.commit(), DI_RC_OK);
  remove.free();

  di_mn_table_t* table = nullptr;
  ASSERT_EQ(di_get_mn_table_1(&table), DI_RC_OK);
  ASSERT_EQ(table->count, kNodes / 2);
  // The odd ids 1 to 59 are gone, leaving 30 even ones. Their new hosts and addresses show that
  // the modify landed in full.
  for (uint32_t i = 0; i < table->count; ++i) {
    const uint64_t id = table->entries[i].node_id;
    EXPECT_EQ(id % 2, 0u);
    EXPECT_EQ(std::string(table->entries[i].host_name), "m" + std::to_string(id));
    EXPECT_EQ(std::string(table->entries[i].addresses[0]), "127.104.0." + std::to_string(id));
  }
  di_free_mn_table_1(table);
}

TEST_F(DiLinkTest, EveryAcknowledgedCommitSurvivesAKillOfTheDaemon) {
  // A fixed seed repeats the same delays from run to run, though thread timing still varies.
  std::mt19937 random(20261227);
  uint64_t next_id = 1;
  std::vector<uint64_t> acknowledged;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    // next_id and acknowledged need no lock: the writer alone touches them while it runs, and this
    // thread reads them after the join. An id is used up even if its commit fails, since a commit
    // cut off by the kill may or may not have landed.
    std::thread writer([&] {
      // One node a commit, as defines come, until the daemon is gone.
      while (!stop) {
        uint64_t id = next_id++;
        std::string address =
            "127.2." + std::to_string(id / 250 % 250) + "." + std::to_string(1 + id % 250);
        std::string host = "k" + std::to_string(id);
        // Every other commit is answered unflushed, as a resource
        // manager's are, and acknowledged once flushed.
        const bool unflushed = id % 2 == 0;
        // Optional, so that the scope can be ended by hand before the flush below; an early return
        // ends it through the destructor.
        std::optional<quelt_cu::FlushAtReply> reply;
        if (unflushed) reply.emplace();
        Transaction add(DI_TABLE_ADD);
        if (add.openResult() != DI_RC_OK ||
            add.offer(id, host.c_str(), {address.c_str()}) != DI_RC_OK || add.commit() != DI_RC_OK)
          return;
        add.free();
        if (unflushed) {
          reply.reset();
          try {
            // A throw means that the commit may not be on disk, so the thread stops without
            // counting the id.
            quelt_di::makeCommitsDurable();
          } catch (const std::runtime_error&) {
            return;
          }
        }
        acknowledged.push_back(id);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
    // The kill comes before stop is set, so that it can strike in the middle of a commit. The join
    // then precedes the restart, which keeps this round's writer away from the new daemon.
    noxel_.kill();
    stop = true;
    writer.join();
    noxel_.start();
    // The first call after the restart may find the old connection gone.
    std::vector<uint64_t> ids;
    ASSERT_TRUE(kelmo_test::waitFor([&] {
      di_mn_table_t* table = nullptr;
      if (di_get_mn_table_1(&table) != DI_RC_OK) return false;
      ids.clear();
      for (uint32_t i = 0; i < table->count; ++i) ids.push_back(table->entries[i].node_id);
      di_free_mn_table_1(table);
      return true;
    }));
    // The list spans all rounds so far, so early nodes are checked again after later kills. Extra
    // ids in the table are allowed: a commit may land without its answer arriving. The binary
    // search relies on the table's ascending order.
    for (uint64_t id : acknowledged)
      ASSERT_TRUE(std::binary_search(ids.begin(), ids.end(), id)) << "node " << id << " lost";
  }
  // Guards against passing with hardly anything committed; 20 rounds must give more than one
  // acknowledged commit each on average.
  EXPECT_GT(acknowledged.size(), 20u);
}

}  // namespace
