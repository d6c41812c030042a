#include "quelt/rmf/RMRmcp.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "link/noxel_socket_link.h"
#include "quelt/cu/cluster.h"
#include "quelt/rmf/RMErrors.h"
#include "quelt/rmf/RMRccp.h"
#include "quelt/rmf/RMRunnable.h"
#include "quelt/tr/trace.h"

namespace quelt_rmf2v {

namespace {

std::atomic<RMRmcp::LinkFactory> default_link_factory{nullptr};

// The framework's own trace component.
quelt_base::CTraceComponent* frameworkTrace() {
  static const tr_category_t categories[] = {{0, "Errors"}, {1, "Info"}};
  static quelt_base::CTraceComponent* component =
      quelt_base::CTraceManager::newComponent("_RMF", categories, 2);
  return component;
}
constexpr int kErrors = 0;
constexpr int kInfo = 1;

unsigned long threadIdOf(std::thread& thread) {
  return static_cast<unsigned long>(thread.native_handle());
}

}  // namespace

RMRmcp::RMRmcp(const char* rm_name, int option, const char** class_list, int class_count, int flag)
    : rm_name_(rm_name ? rm_name : "") {
  (void)option;
  (void)class_list;
  (void)class_count;
  (void)flag;
  try {
    quelt_cu::NodeConfig node = quelt_cu::readNodeConfig();
    node_name_ = node.node_name;
    node_id_ = node.node_id;
    cluster_name_ = node.cluster_name;
  } catch (const quelt_cu::ClusterInfoError& e) {
    throw quelt_rmf::RMOperError("RMRmcp::RMRmcp", __LINE__, __FILE__, e.what(), 0);
  }
}

RMRmcp::~RMRmcp() {
  cleanup();
}

RMRccp* RMRmcp::createRCCP(const char* class_name, cu_error_t** err) {
  if (err) {
    *err = nullptr;
    quelt_rmf::RMPkgCommonError(0x10007, "createRCCP", err);
  }
  (void)class_name;
  return nullptr;
}

void RMRmcp::bindRCCP(RMRccp* rccp) {
  std::lock_guard<std::mutex> guard(rccp_mutex_);
  if (std::find(rccps_.begin(), rccps_.end(), rccp) == rccps_.end()) rccps_.push_back(rccp);
}

void RMRmcp::unbindRCCP(RMRccp* rccp) {
  std::lock_guard<std::mutex> guard(rccp_mutex_);
  rccps_.erase(std::remove(rccps_.begin(), rccps_.end(), rccp), rccps_.end());
}

RMRccp* RMRmcp::findRccpByName(const char* class_name) {
  if (!class_name) return nullptr;
  std::lock_guard<std::mutex> guard(rccp_mutex_);
  for (RMRccp* rccp : rccps_)
    if (rccp->getClassName() == class_name) return rccp;
  return nullptr;
}

std::vector<RMRccp*> RMRmcp::getRccps() {
  std::lock_guard<std::mutex> guard(rccp_mutex_);
  return rccps_;
}

int RMRmcp::start(unsigned long* thread_id) {
  bool attach_link = false;
  {
    std::lock_guard<std::mutex> guard(work_mutex_);
    if (stopping_) return -1;
    workers_.emplace_back([this] { workerLoop(); });
    if (thread_id) *thread_id = threadIdOf(workers_.back());
    if (!link_attached_) {
      link_attached_ = true;
      if (!link_) {
        LinkFactory factory = default_link_factory.load();
        link_ = factory ? factory() : quelt_rmf_link::makeNoxelSocketLink();
      }
      attach_link = link_ != nullptr;
    }
  }
  if (attach_link) link_->attach(this);
  return 0;
}

int RMRmcp::startCallbackThread(unsigned long* thread_id, RMRunnable* runnable) {
  std::unique_ptr<RMRunnable> owned(runnable);
  if (!owned) return -1;
  std::lock_guard<std::mutex> guard(work_mutex_);
  if (stopping_) return -1;
  // Threads come and go for the daemon's whole life (a dispatch thread per
  // registration): the ended ones are let go here, so none piles up.
  reapEndedCallbackThreads();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([runnable, ended] {
    try {
      runnable->run();
    } catch (const std::exception& e) {
      frameworkTrace()->recordString(kErrors, "callback thread ended by exception: %s", e.what());
      runnable->handleException();
    }
    ended->store(true);
  });
  if (thread_id) *thread_id = threadIdOf(thread);
  callback_threads_.push_back({std::move(owned), std::move(thread), std::move(ended)});
  return 0;
}

void RMRmcp::reapEndedCallbackThreads() {
  auto ended =
      std::stable_partition(callback_threads_.begin(), callback_threads_.end(),
                            [](const CallbackThread& callback) { return !callback.ended->load(); });
  for (auto it = ended; it != callback_threads_.end(); ++it)
    if (it->thread.joinable()) it->thread.join();
  callback_threads_.erase(ended, callback_threads_.end());
}

int RMRmcp::sendNoxelMessage(int type, int flags, const void* data, uint32_t length) {
  if (!link_) {
    frameworkTrace()->recordString(kInfo, "status message type %d not sent: no Noxel link", type);
    return 1;
  }
  return link_->sendStatusMessage(type, flags, data, length);
}

void RMRmcp::reportChange(const RMChangeReport& report) {
  if (link_) link_->reportChange(report);
}

void RMRmcp::setNoxelLink(std::unique_ptr<RMNoxelLink> link) {
  link_ = std::move(link);
}

void RMRmcp::setDefaultLinkFactory(LinkFactory factory) {
  default_link_factory.store(factory);
}

void RMRmcp::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(work_mutex_);
    if (stopping_) return;
    work_.push_back(std::move(work));
  }
  work_ready_.notify_one();
}

void RMRmcp::queueBehindReader(std::function<void()> work) {
  std::lock_guard<std::mutex> guard(work_mutex_);
  if (stopping_) return;
  work_.push_back(std::move(work));
}

bool RMRmcp::workWaiting() {
  std::lock_guard<std::mutex> guard(work_mutex_);
  return !work_.empty();
}

void RMRmcp::deliverConnectionChange(int change) {
  post([this, change] { connectionChanged(change); });
}

void RMRmcp::deliverNoxelMessage(int type, int flags, std::vector<unsigned char> data) {
  post([this, type, flags, data = std::move(data)] {
    NoxelMessageReceived(type, flags, data.empty() ? nullptr : data.data(),
                         static_cast<uint32_t>(data.size()));
  });
}

void RMRmcp::deliverAsyncError(int level, int error_code, const cu_error_t* err) {
  quelt_cu::ErrorPtr copy(err ? cu_dup_error_1(err) : nullptr);
  auto shared = std::make_shared<quelt_cu::ErrorPtr>(std::move(copy));
  post([this, level, error_code, shared] { asyncError(level, error_code, shared->get()); });
}

void RMRmcp::workerLoop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(work_mutex_);
      auto ready = [this] {
        return stopping_ || !work_.empty() || (link_reader_ && !link_reader_busy_);
      };
      if (RMNoxelLink* link = link_.get(); link && !ready()) {
        // Not under the lock: the link may write to its socket. The link
        // outlives the workers (cleanup joins them before it goes).
        lock.unlock();
        link->workerGoesIdle();
        lock.lock();
      }
      ++idle_workers_;
      work_ready_.wait(lock, ready);
      --idle_workers_;
      if (!work_.empty()) {
        work = std::move(work_.front());
        work_.pop_front();
      } else if (stopping_) {
        return;  // stopping and nothing left
      } else {
        work = takeLinkTurn(lock, std::nullopt);
      }
    }
    if (!work) continue;
    try {
      work();
    } catch (const std::exception& e) {
      frameworkTrace()->recordString(kErrors, "request ended by exception: %s", e.what());
    } catch (...) {
      frameworkTrace()->recordString(kErrors, "request ended by an unknown exception");
    }
  }
}

std::function<void()> RMRmcp::takeLinkTurn(std::unique_lock<std::mutex>& lock,
                                           std::optional<std::chrono::milliseconds> limit) {
  link_reader_busy_ = true;
  ++link_turns_;
  LinkReader reader = link_reader_;
  lock.unlock();
  LinkRead read;
  try {
    read = reader(limit);
  } catch (const std::exception& e) {
    frameworkTrace()->recordString(kErrors, "link reader ended by exception: %s", e.what());
    read.ended = true;
  }
  lock.lock();
  link_reader_busy_ = false;
  if (read.ended) link_reader_ = nullptr;
  link_reader_free_.notify_all();
  // No idle worker is woken to read on: this worker takes its next turn as
  // soon as it has served its request, which for a short request costs no
  // wake-up at all. The link's watch hands the reading to an idle worker
  // when the serving takes long (watchLinkReader).
  if (read.work && link_reader_ && watch_asleep_) reader_watch_.notify_one();
  if (read.ended) reader_watch_.notify_one();
  return std::move(read.work);
}

void RMRmcp::offerLinkReader(LinkReader reader) {
  {
    std::lock_guard<std::mutex> guard(work_mutex_);
    link_reader_ = std::move(reader);
  }
  work_ready_.notify_one();
}

void RMRmcp::withdrawLinkReader() {
  std::unique_lock<std::mutex> lock(work_mutex_);
  link_reader_ = nullptr;
  link_reader_free_.wait(lock, [this] { return !link_reader_busy_; });
}

bool RMRmcp::readLinkIfNoWorkerWaits(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(work_mutex_);
  if (!link_reader_ || link_reader_busy_ || idle_workers_ > 0 || stopping_) return false;
  std::function<void()> work = takeLinkTurn(lock, limit);
  if (work) {
    work_.push_back(std::move(work));
    work_ready_.notify_one();
  }
  return true;
}

void RMRmcp::watchLinkReader(std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(work_mutex_);
  const steady_clock::time_point deadline = steady_clock::now() + limit;
  uint64_t turns_seen = link_turns_;
  for (;;) {
    if (stopping_ || !link_reader_ || watch_interrupted_) break;
    // Every worker busy and nobody reading: the caller reads itself.
    if (!link_reader_busy_ && idle_workers_ == 0) break;
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) break;
    const steady_clock::time_point next_look = std::min(now + kReaderHandOffDelay, deadline);
    if (!link_reader_busy_) {
      // The worker that read last serves its request. When it has not come
      // back to read by the next look, an idle worker takes over the
      // reading, so a long request holds up no other.
      const uint64_t turns = link_turns_;
      const bool timed_out = reader_watch_.wait_until(lock, next_look) == std::cv_status::timeout;
      if (timed_out && link_reader_ && !link_reader_busy_ && link_turns_ == turns &&
          idle_workers_ > 0 && !stopping_)
        work_ready_.notify_one();
      turns_seen = link_turns_;
      continue;
    }
    if (link_turns_ != turns_seen) {
      // Requests keep coming: look again shortly rather than be woken for
      // each one.
      turns_seen = link_turns_;
      reader_watch_.wait_until(lock, next_look);
      continue;
    }
    // Quiet for a whole look: sleep until a worker leaves the reader free
    // for a request it serves.
    watch_asleep_ = true;
    reader_watch_.wait_until(lock, deadline);
    watch_asleep_ = false;
    turns_seen = link_turns_ - 1;  // a turn may have ended in the sleep: look at it
  }
  watch_interrupted_ = false;
}

void RMRmcp::interruptLinkWatch() {
  {
    std::lock_guard<std::mutex> guard(work_mutex_);
    watch_interrupted_ = true;
  }
  reader_watch_.notify_all();
}

void RMRmcp::cleanup() {
  if (cleaned_up_) return;
  cleaned_up_ = true;
  if (link_ && link_attached_) link_->detach();
  std::vector<std::thread> workers;
  std::vector<CallbackThread> callbacks;
  {
    std::lock_guard<std::mutex> guard(work_mutex_);
    stopping_ = true;
    workers.swap(workers_);
    callbacks.swap(callback_threads_);
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers)
    if (worker.joinable()) worker.join();
  for (CallbackThread& callback : callbacks) {
    callback.runnable->stop();
    if (callback.thread.joinable()) callback.thread.join();
  }
  callbacks.clear();  // deletes the runnables
  // Last bound first: a class may look up the classes bound before it.
  for (;;) {
    RMRccp* last = nullptr;
    {
      std::lock_guard<std::mutex> guard(rccp_mutex_);
      if (rccps_.empty()) break;
      last = rccps_.back();
    }
    delete last;  // its destructor unbinds it
    std::lock_guard<std::mutex> guard(rccp_mutex_);
    rccps_.erase(std::remove(rccps_.begin(), rccps_.end(), last), rccps_.end());
  }
  link_.reset();
}

}  // namespace quelt_rmf2v
