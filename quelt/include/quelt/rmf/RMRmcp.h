// Connection object: the resource manager's link to its Noxel daemon and the
// owner of the class control points, the worker threads and the callback
// threads. A product connection class derives from it and overrides the
// virtual operations it needs.
#ifndef QUELT_RMF_RMRMCP_H
#define QUELT_RMF_RMRMCP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/rmf/RMNoxelLink.h"

namespace quelt_rmf {
class RMTree;
}

namespace quelt_rmf2v {

class RMRccp;
class RMRunnable;

class RMRmcp {
 public:
  // (name, option, class list or nullptr, count, flag): the framework's
  // construction values. Reads this node's cluster information; throws
  // quelt_rmf::RMOperError when it cannot.
  RMRmcp(const char* rm_name, int option, const char** class_list, int class_count, int flag);
  virtual ~RMRmcp();
  RMRmcp(const RMRmcp&) = delete;
  RMRmcp& operator=(const RMRmcp&) = delete;

  // Virtual operations, in slot order.
  virtual void connectionChanged(int change) { (void)change; }
  virtual quelt_rmf::RMTree* getTree() { return nullptr; }
  virtual RMRccp* createRCCP(const char* class_name, cu_error_t** err);
  virtual void bindRCCP(RMRccp* rccp);
  virtual void unbindRCCP(RMRccp* rccp);
  virtual void asyncError(int level, int error_code, const cu_error_t* err) {
    (void)level;
    (void)error_code;
    (void)err;
  }
  virtual void NoxelMessageReceived(int type, int flags, const void* data, uint32_t length) {
    (void)type;
    (void)flags;
    (void)data;
    (void)length;
  }

  const std::string& getRmName() const { return rm_name_; }
  uint64_t getNodeId() const { return node_id_; }
  const char* getClusterName() const { return cluster_name_.c_str(); }
  const std::string& getNodeName() const { return node_name_; }

  // Starts one worker thread; *thread_id (may be nullptr) gets its id.
  // The first call also attaches the Noxel link. Returns 0, or -1 when
  // stopping.
  int start(unsigned long* thread_id);
  // Runs the runnable on a thread of its own. The framework owns the
  // runnable from this call on, also when it fails: it deletes it once its
  // thread has ended and been joined (at the next start of a callback
  // thread, or at cleanup). Returns 0, or -1 when stopping or runnable is
  // nullptr.
  int startCallbackThread(unsigned long* thread_id, RMRunnable* runnable);

  // The bound class control point of that name, or nullptr.
  RMRccp* findRccpByName(const char* class_name);
  std::vector<RMRccp*> getRccps();

  // Sends a status message to the Noxel daemon. 0 sent; non-zero when there
  // is no connection.
  int sendNoxelMessage(int type, int flags, const void* data, uint32_t length);
  void reportChange(const RMChangeReport& report);

  // The link to the Noxel daemon. Set before start; the connection object
  // owns it. When none was set, start uses the installed factory's link, or
  // else the link to the local qznoxeld.
  void setNoxelLink(std::unique_ptr<RMNoxelLink> link);
  // Factory of the link used when none was set (nullptr: the local qznoxeld).
  using LinkFactory = std::unique_ptr<RMNoxelLink> (*)();
  static void setDefaultLinkFactory(LinkFactory factory);

  // Work for the worker threads. Deliveries from the link run there, one at
  // a time per call, in arrival order per delivering thread.
  void post(std::function<void()> work);
  // For the link's reader: work read in the same turn as the request the
  // reading worker serves, queued without waking anyone. That worker runs it
  // once it has served its request; an idle worker takes it only when that
  // one has been away from the reading for kReaderHandOffDelay, so a batch
  // of short requests is served by one thread, in order, without hand-offs.
  void queueBehindReader(std::function<void()> work);
  // Whether work waits in the queue for a worker.
  bool workWaiting();
  void deliverConnectionChange(int change);
  void deliverNoxelMessage(int type, int flags, std::vector<unsigned char> data);
  void deliverAsyncError(int level, int error_code, const cu_error_t* err);

  // What one turn of the link's reader gave: the work a request asks for (run
  // by the worker that read it, after it has passed the reading on), and
  // whether the connection ended (the reader is then withdrawn).
  struct LinkRead {
    std::function<void()> work;
    bool ended = false;
  };
  // Reads one message (waiting up to the limit; nullopt: until one comes or
  // the connection ends) and handles what is not a request itself.
  using LinkReader = std::function<LinkRead(std::optional<std::chrono::milliseconds> limit)>;
  // Idle worker threads take turns running the reader, one at a time, so a
  // request is read and served by the same thread without a hand-off; that
  // thread reads on once it has served it. The one that offers the reader
  // runs watchLinkReader between its own reads, so a long request does not
  // leave the link unread.
  void offerLinkReader(LinkReader reader);
  // Withdraws the reader and waits until no thread runs it. Not from inside
  // the reader.
  void withdrawLinkReader();
  // For the link's own thread: runs one turn of the reader when no worker is
  // idle to do it (every worker busy), posting the work it gives. False when
  // it did not run.
  bool readLinkIfNoWorkerWaits(std::chrono::milliseconds limit);
  // For the link's own thread, between its reads: waits up to the limit,
  // handing the reading to an idle worker whenever the worker that read a
  // request has served it for kReaderHandOffDelay without coming back to
  // read. Returns early when the reader is withdrawn or ends, when every
  // worker is busy and nobody reads (the caller then reads), or when
  // interruptLinkWatch was called (once per call).
  void watchLinkReader(std::chrono::milliseconds limit);
  void interruptLinkWatch();
  // How long a request may be served while nobody reads the link before an
  // idle worker is woken to read.
  static constexpr std::chrono::microseconds kReaderHandOffDelay{1000};

  // Stops the link, the worker and callback threads, and deletes the bound
  // class control points (last bound first). Safe to call more than once.
  void cleanup();

 private:
  void workerLoop();
  // Runs one turn of the link's reader with work_mutex_ held by lock (given
  // up while it reads); the work it gives.
  std::function<void()> takeLinkTurn(std::unique_lock<std::mutex>& lock,
                                     std::optional<std::chrono::milliseconds> limit);

  std::string rm_name_;
  std::string node_name_;
  uint64_t node_id_ = 0;
  std::string cluster_name_;

  std::mutex rccp_mutex_;
  std::vector<RMRccp*> rccps_;

  std::unique_ptr<RMNoxelLink> link_;
  bool link_attached_ = false;

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> work_;
  LinkReader link_reader_;
  bool link_reader_busy_ = false;         // a thread runs link_reader_
  int idle_workers_ = 0;                  // workers waiting for work or the reader
  uint64_t link_turns_ = 0;               // turns of the reader begun so far
  std::condition_variable reader_watch_;  // wakes watchLinkReader
  bool watch_asleep_ = false;             // watchLinkReader waits to be woken
  bool watch_interrupted_ = false;
  std::condition_variable link_reader_free_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  struct CallbackThread {
    std::unique_ptr<RMRunnable> runnable;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // set by the thread as it ends
  };
  // Joins and deletes the callback threads whose run has returned; the
  // caller holds work_mutex_.
  void reapEndedCallbackThreads();
  std::vector<CallbackThread> callback_threads_;
  bool cleaned_up_ = false;
};

}  // namespace quelt_rmf2v

#endif
