// Durable defines at scale, through qznoxeld and a resource manager process
// hosting the daemon's classes (every define answered only once its rows
// and its Noxel entry are on disk, the flushes shared by the requests that
// wait together):
//  - DEFINES full defines (id, Mode "Managed", one address: each also adds
//    a Noxel entry and an interface row) from 64 client sessions at once,
//    the time of each successive tenth; beside it, the same number of rows
//    inserted into an SQLite file with synchronous=FULL in transactions of
//    64 rows (the number of requests that can wait for one write together);
//  - one full define from one client, median of 200, beside one SQLite
//    commit of one row with synchronous=FULL, median of 200.
//
//   build/bench/bench_define_durable [DEFINES]     (default 100000)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "managed_node_bench_support.h"
#include "quelt/cu/owned_value.h"
#include "quelt/mc/mc.h"
#include "quelt/noxel/noxel_fixture.h"
#include "support/child_process.h"
#include "support/temp_root.h"

namespace {

using kelmo_bench::addressOf;
using kelmo_bench::kNodeId;
using kelmo_bench::median;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kBatch = 64;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every phase starts once what the phases before it wrote (and removed) is
// on disk, so that their writeback does not run into its flushes.
void settleDisk() {
  ::sync();
}

// qznoxeld and the resource manager under one temporary root.
class Daemons {
 public:
  Daemons() : noxel_(root_, kNodeId) {
    manager_ = std::make_unique<kelmo_test::ChildProcess>(
        TESKRM_CLASSES_RM_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUELT_ROOT", root_.path()}}, root_.path() + "/rm");
    if (!kelmo_test::waitFor(
            [&] { return std::filesystem::exists(root_.at("/var/qz/run/Test.TeskClasses.ready")); },
            20s))
      throw std::runtime_error("the resource manager did not start");
  }
  const kelmo_test::TempRoot& root() const { return root_; }

 private:
  kelmo_test::TempRoot root_;
  kelmo_test::NoxelProcess noxel_;
  std::unique_ptr<kelmo_test::ChildProcess> manager_;
};

mc_sess_hndl_t openSession() {
  mc_sess_hndl_t session = nullptr;
  if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0)
    throw std::runtime_error("no client session");
  kelmo_test::waitFor(
      [&] {
        mc_enumerate_rsp_t* listed = nullptr;
        uint32_t answers = 0;
        int rc = mc_enumerate_resources_bp_1(session, &listed, &answers, "Vorda.ManagedNode", nullptr);
        bool ok = rc == 0 && listed && listed->mc_error.mc_errnum == 0;
        if (listed) mc_free_response_1(listed);
        return ok;
      },
      20s);
  return session;
}

// The seconds each tenth of count defines took, from kClients sessions.
std::vector<double> concurrentDefines(uint32_t count) {
  Daemons daemons;
  std::vector<mc_sess_hndl_t> sessions;
  for (int i = 0; i < kClients; ++i) sessions.push_back(openSession());
  settleDisk();
  std::atomic<uint32_t> next{0}, done{0};
  std::vector<double> marks;
  std::mutex marks_mutex;
  std::atomic<bool> failed{false};
  std::string failure;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      try {
        for (uint32_t i = next++; i < count && !failed; i = next++) {
          kelmo_bench::defineNode(sessions[c], i, true);
          uint32_t finished = ++done;
          if (finished % (count / 10) == 0) {
            std::lock_guard<std::mutex> guard(marks_mutex);
            marks.push_back(since(start));
          }
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> guard(marks_mutex);
        if (!failed.exchange(true)) failure = e.what();
      }
    });
  for (std::thread& client : clients) client.join();
  for (mc_sess_hndl_t session : sessions) mc_end_session_1(session);
  if (failed) throw std::runtime_error(failure);
  std::sort(marks.begin(), marks.end());
  std::vector<double> tenths;
  for (size_t i = 0; i < marks.size(); ++i) tenths.push_back(marks[i] - (i ? marks[i - 1] : 0));
  return tenths;
}

// SQLite with synchronous=FULL, a WAL journal as the registry has it, the
// connection and statement kept.
class SqliteReference {
 public:
  explicit SqliteReference(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE nodes (id INTEGER PRIMARY KEY, host TEXT, mode TEXT, addrs TEXT)");
    sqlite3_prepare_v2(db_, "INSERT INTO nodes VALUES (?1, ?2, 'Managed', ?2)", -1, &insert_,
                       nullptr);
  }
  ~SqliteReference() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void insertBatch(uint32_t first, uint32_t count) {
    exec("BEGIN");
    for (uint32_t i = first; i < first + count; ++i) {
      const std::string host = addressOf(i);
      sqlite3_bind_int64(insert_, 1, 0x1000 + i);
      sqlite3_bind_text(insert_, 2, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert_);
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 100000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    std::printf("bench_define_durable: build type %s, %u defines from %d clients\n",
                KELMO_BUILD_TYPE, count, kClients);
    std::vector<double> tenths = concurrentDefines(count);
    double total = 0;
    for (double t : tenths) total += t;
    std::printf("defines: %.1f s in all (%.0f per second); tenths:", total, count / total);
    for (double t : tenths) std::printf(" %.2f", t);
    std::printf(" s\nlast tenth / first tenth: %.2f (goal at most 1.5)\n",
                tenths.back() / tenths.front());

    kelmo_test::TempRoot scratch;
    double reference = 0;
    {
      SqliteReference sqlite(scratch.path() + "/batches.db");
      settleDisk();
      Clock::time_point start = Clock::now();
      for (uint32_t first = 0; first < count; first += kBatch)
        sqlite.insertBatch(first, std::min<uint32_t>(kBatch, count - first));
      reference = since(start);
    }
    std::printf("SQLite, synchronous=FULL, batches of %d: %.1f s; ratio %.2f (goal at most 10)\n",
                kBatch, reference, total / reference);

    // One client, one define at a time.
    std::vector<double> defines, commits;
    {
      Daemons daemons;
      mc_sess_hndl_t session = openSession();
      settleDisk();
      for (uint32_t i = 0; i < 200; ++i) {
        Clock::time_point start = Clock::now();
        kelmo_bench::defineNode(session, i, true);
        defines.push_back(since(start));
      }
      mc_end_session_1(session);
    }
    {
      SqliteReference sqlite(scratch.path() + "/single.db");
      settleDisk();
      for (uint32_t i = 0; i < 200; ++i) {
        Clock::time_point start = Clock::now();
        sqlite.insertBatch(i, 1);
        commits.push_back(since(start));
      }
    }
    std::printf("one define: median %.3f ms; one SQLite commit: median %.3f ms; ratio %.2f "
                "(goal at most 3)\n",
                median(defines) * 1e3, median(commits) * 1e3, median(defines) / median(commits));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_define_durable: %s\n", e.what());
    return 1;
  }
  return 0;
}
