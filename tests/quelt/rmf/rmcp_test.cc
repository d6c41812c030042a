/*
 * Tests RMRmcp from node configuration through message delivery and callback threads to the
 * sharing of one link reader among workers. Helper objects run on the framework's threads and
 * report back through atomics or under a mutex, and the tests wait for those reports before
 * checking them. Whatever such a thread writes to must outlive the RMRmcp, so it is declared
 * first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRmcp.h"
#include "quelt/rmf/RMRunnable.h"
#include "support/recording_link.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;

// Asks up to 2000 times, 1 ms apart, then once more for the result. The predicate can run many
// times, so its side effects must bear repeating.
template <typename Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 2000 && !predicate(); ++i) std::this_thread::sleep_for(1ms);
  return predicate();
}

// The vectors have no lock: one worker writes them, and the test reads them only after on_worker
// has reached the expected count.
class MessageCountingRmcp : public quelt_rmf2v::RMRmcp {
 public:
  MessageCountingRmcp() : RMRmcp("Test.RM", 1, nullptr, 0, 1) {}
  void NoxelMessageReceived(int type, int, const void* data, uint32_t length) override {
    (void)data;
    types.push_back(type);
    bytes += length;
    if (std::this_thread::get_id() != main_thread) on_worker++;  // last: publishes the above
  }
  void connectionChanged(int change) override { changes.push_back(change); }
  // Taken on the constructing thread. A message handled directly on that thread is not counted, so
  // the waiting test would fail.
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> on_worker{0};
  std::vector<int> types;  // one worker: no race
  std::vector<int> changes;
  std::atomic<uint32_t> bytes{0};
};

// What a runnable saw; outlives the runnable, which the framework deletes.
struct RunnableLog {
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<int> deleted{0};
};

class BlockingRunnable : public quelt_rmf2v::RMRunnable {
 public:
  // With block false, run() returns at once, which gives a thread that ends without stop().
  explicit BlockingRunnable(RunnableLog& log, bool block = true) : log_(log), block_(block) {}
  ~BlockingRunnable() override { ++log_.deleted; }
  void run() override {
    log_.running = true;
    if (!block_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so a stop() that came before run() got here is not
    // missed.
    stopped_.wait(lock, [&] { return log_.stop_requested.load(); });
  }
  void stop() override {
    // Without the mutex, the flag could be set between the waiter's test and its sleep; the wakeup
    // would be lost and run() would never return.
    std::lock_guard<std::mutex> guard(mutex_);
    log_.stop_requested = true;
    stopped_.notify_all();
  }

 private:
  RunnableLog& log_;
  bool block_;
  std::mutex mutex_;
  std::condition_variable stopped_;
};

TEST(RmcpTest, NodeIdentityComesFromTheNodeConfiguration) {
  kelmo_test::TempRoot root;
  root.write("/var/qz/cfg/node.conf",
             "node_name = ms1\nnode_id = 0x00000000000000ab\ncluster_name = Domain1\n");
  quelt_rmf2v::RMRmcp rmcp("Test.RM", 1, nullptr, 0, 1);
  EXPECT_EQ(rmcp.getNodeId(), 0xabu);
  EXPECT_STREQ(rmcp.getClusterName(), "Domain1");
  EXPECT_EQ(rmcp.getNodeName(), "ms1");
}

TEST(RmcpTest, MissingConfigurationIsCreatedOnceWithAStableId) {
  kelmo_test::TempRoot root;
  uint64_t first = quelt_rmf2v::RMRmcp("Test.RM", 1, nullptr, 0, 1).getNodeId();
  // The first temporary is already gone, so an equal id can only come from the configuration it
  // left under the root.
  uint64_t second = quelt_rmf2v::RMRmcp("Test.RM", 1, nullptr, 0, 1).getNodeId();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(quelt_rmf2v::RMRmcp("Test.RM", 1, nullptr, 0, 1).getClusterName(), "IW");
}

TEST(RmcpTest, BrokenConfigurationFailsConstruction) {
  kelmo_test::TempRoot root;
  // A file that exists but can't be parsed is not replaced by a generated one; the constructor
  // throws.
  root.write("/var/qz/cfg/node.conf", "node_id = not-a-number\n");
  EXPECT_THROW(quelt_rmf2v::RMRmcp("Test.RM", 1, nullptr, 0, 1), quelt_rmf::RMOperError);
}

TEST(RmcpTest, DeliveriesRunOnWorkerThreadsInOrder) {
  kelmo_test::TempRoot root;
  kelmo_test::LinkRecord record;
  MessageCountingRmcp rmcp;
  rmcp.setNoxelLink(std::make_unique<kelmo_test::RecordingLink>(record));
  // One call starts one worker, which is what keeps the deliveries in order and the unguarded
  // vectors free of races.
  EXPECT_EQ(rmcp.start(nullptr), 0);
  EXPECT_EQ(record.attached, &rmcp);
  // Queued ahead of the messages, so the same worker has recorded it by the time on_worker reaches
  // 6.
  rmcp.deliverConnectionChange(quelt_rmf2v::RM_NOXEL_CONNECTED);
  for (int type = 1; type <= 6; ++type) rmcp.deliverNoxelMessage(type, 0, {1, 2, 3});
  ASSERT_TRUE(eventually([&] { return rmcp.on_worker == 6; }));
  EXPECT_EQ(rmcp.types, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rmcp.changes, std::vector<int>{quelt_rmf2v::RM_NOXEL_CONNECTED});
  // Six messages of 3 bytes each make 18.
  EXPECT_EQ(rmcp.bytes, 18u);
  EXPECT_EQ(rmcp.sendNoxelMessage(2, 0, nullptr, 0), 0);
  ASSERT_EQ(record.sentMessages().size(), 1u);
  rmcp.cleanup();
  EXPECT_TRUE(record.detached);
  EXPECT_EQ(rmcp.start(nullptr), -1);  // stopped for good
}

TEST(RmcpTest, WithoutALinkStatusMessagesAreNotSent) {
  kelmo_test::TempRoot root;
  quelt_rmf2v::RMRmcp rmcp("Test.RM", 1, nullptr, 0, 1);
  EXPECT_NE(rmcp.sendNoxelMessage(2, 0, nullptr, 0), 0);
}

// The logs are declared before the connection object: it deletes the
// runnables that write to them.
TEST(RmcpTest, CleanupStopsJoinsAndDeletesCallbackThreads) {
  kelmo_test::TempRoot root;
  RunnableLog log, late;
  quelt_rmf2v::RMRmcp rmcp("Test.RM", 1, nullptr, 0, 1);
  unsigned long id = 0;
  ASSERT_EQ(rmcp.startCallbackThread(&id, new BlockingRunnable(log)), 0);
  EXPECT_NE(id, 0u);
  // Waits for run() to begin, so that cleanup() meets a thread that is really at work.
  ASSERT_TRUE(eventually([&] { return log.running.load(); }));
  rmcp.cleanup();  // returns only after run() has returned
  EXPECT_TRUE(log.stop_requested);
  EXPECT_EQ(log.deleted, 1);
  // Stopped: the runnable handed over is deleted at once.
  EXPECT_EQ(rmcp.startCallbackThread(nullptr, new BlockingRunnable(late)), -1);
  EXPECT_EQ(late.deleted, 1);
}

TEST(RmcpTest, EndedCallbackThreadsAreDeletedWhenTheNextOneStarts) {
  kelmo_test::TempRoot root;
  RunnableLog first, last;
  // A deque keeps its elements in place as it grows; earlier runnables still hold references to
  // their logs.
  std::deque<RunnableLog> probes;
  quelt_rmf2v::RMRmcp rmcp("Test.RM", 1, nullptr, 0, 1);
  ASSERT_EQ(rmcp.startCallbackThread(nullptr, new BlockingRunnable(first, false)), 0);
  // Once the first thread has ended, a later start lets it go.
  ASSERT_TRUE(eventually([&] {
    // Ended threads are collected only when another starts, and one probe might come before the
    // first thread has ended, so every poll starts a new one.
    probes.emplace_back();
    EXPECT_EQ(rmcp.startCallbackThread(nullptr, new BlockingRunnable(probes.back(), false)), 0);
    return first.deleted.load() == 1;
  }));
  ASSERT_EQ(rmcp.startCallbackThread(nullptr, new BlockingRunnable(last)), 0);
  ASSERT_TRUE(eventually([&] { return last.running.load(); }));
  EXPECT_EQ(last.deleted, 0);  // still running
  rmcp.cleanup();
  EXPECT_EQ(last.deleted, 1);
  // Each probe is deleted exactly once, whether a later start or cleanup() collected it.
  for (const RunnableLog& probe : probes) EXPECT_EQ(probe.deleted, 1);
}

}  // namespace

// A link reader fed by the test: each turn gives the next request pushed,
// whose work notes the thread that read it and the one that served it, and
// waits while the request is held.
class FedReader {
 public:
  struct Served {
    std::thread::id read_by;
    std::thread::id served_by;
  };

  // Without a limit this waits for a push or close(). When a limit runs out, the result has
  // neither work nor ended set. Requests still queued at close() are given out before ended is
  // reported.
  quelt_rmf2v::RMRmcp::LinkRead read(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return closed_ || !pending_.empty(); };
    if (limit)
      changed_.wait_for(lock, *limit, ready);
    else
      changed_.wait(lock, ready);
    quelt_rmf2v::RMRmcp::LinkRead read;
    if (pending_.empty()) {
      read.ended = closed_;
      return read;
    }
    const bool held = pending_.front();
    pending_.pop_front();
    const std::thread::id reader = std::this_thread::get_id();
    // Runs after read() has let go of the mutex, perhaps on another thread, so it locks for
    // itself. The reader's id is captured here because it can't be known later.
    read.work = [this, reader, held] {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waiting releases the mutex, so other workers can read and serve meanwhile.
      if (held) changed_.wait(lock, [&] { return released_; });
      served_.push_back({reader, std::this_thread::get_id()});
      // Readers, held work and the test wait on this one condition variable for different things,
      // so all must be woken.
      changed_.notify_all();
    };
    return read;
  }

  void push(bool held = false) {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.push_back(held);
    changed_.notify_all();
  }
  // Waits until that many requests were served; false after 5 s.
  bool waitServed(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return served_.size() >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    // Held work is let go too, or its worker would stay blocked during teardown.
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Served> served() {
    std::lock_guard<std::mutex> guard(mutex_);
    return served_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<bool> pending_;  // held or not, in order
  std::vector<Served> served_;
  bool released_ = false;
  bool closed_ = false;
};

class LinkReaderTest : public ::testing::Test {
 protected:
  LinkReaderTest() {
    rmcp_.setNoxelLink(std::make_unique<kelmo_test::RecordingLink>(record_));
    // Three workers: one can read while another is held up in a request.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rmcp_.start(nullptr), 0);
    rmcp_.offerLinkReader(
        [this](std::optional<std::chrono::milliseconds> limit) { return reader_.read(limit); });
  }
  ~LinkReaderTest() override {
    // Closing comes first, so that a worker waiting in read() returns with ended set before the
    // reader is withdrawn and the workers are cleaned up.
    reader_.close();
    rmcp_.withdrawLinkReader();
    rmcp_.cleanup();
  }

  kelmo_test::TempRoot root_;
  kelmo_test::LinkRecord record_;
  FedReader reader_;
  quelt_rmf2v::RMRmcp rmcp_{"Test.RM", 1, nullptr, 0, 1};
};

TEST_F(LinkReaderTest, AShortRequestIsServedByItsReaderWhichThenReadsOnWithoutWakingAnother) {
  constexpr size_t kRequests = 200;
  for (size_t i = 0; i < kRequests; ++i) {
    reader_.push();
    // Waiting for each request before pushing the next keeps them from overlapping, so one worker
    // can do all the reading.
    ASSERT_TRUE(reader_.waitServed(i + 1));
  }
  const std::vector<FedReader::Served> served = reader_.served();
  size_t reader_changes = 0;
  for (size_t i = 0; i < served.size(); ++i) {
    EXPECT_EQ(served[i].read_by, served[i].served_by);
    if (i > 0 && served[i].read_by != served[i - 1].read_by) ++reader_changes;
  }
  // A worker handing the reading to another for every request would change
  // readers nearly every time; only a worker stalled past the hand-off delay
  // on a loaded machine gives the reading away here.
  EXPECT_LT(reader_changes, kRequests / 10);
}

TEST_F(LinkReaderTest, TheWatchHandsTheReadingOnWhileARequestIsHeldAndStopsWhenInterrupted) {
  std::atomic<bool> watching{true};
  // The test supplies the watching thread; each call watches for at most 100 ms, so the loop soon
  // sees the flag cleared.
  std::thread watch([&] {
    while (watching) rmcp_.watchLinkReader(100ms);
  });
  reader_.push(/*held=*/true);
  reader_.push();
  // The second is read and served by another worker while the first waits.
  ASSERT_TRUE(reader_.waitServed(1));
  reader_.release();
  ASSERT_TRUE(reader_.waitServed(2));
  std::vector<FedReader::Served> served = reader_.served();
  // Entries are added as work finishes, so served[0] is the second request pushed and served[1]
  // the held one.
  EXPECT_NE(served[0].served_by, served[1].served_by);
  watching = false;
  watch.join();

  // A long watch with nothing to do ends as soon as it is interrupted.
  const auto started = std::chrono::steady_clock::now();
  std::thread long_watch([&] { rmcp_.watchLinkReader(30s); });
  // Gives the long watch time to begin before it is interrupted.
  std::this_thread::sleep_for(20ms);
  rmcp_.interruptLinkWatch();
  long_watch.join();
  // Far below the 30 s limit, so passing means the interrupt ended the watch, while a slow machine
  // still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}
