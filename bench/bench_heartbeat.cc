// The heartbeat of a management server's qznoxeld over a managed-node table
// of 1,000 nodes on this machine: three real qznoxeld peers on 127.0.0.42 to
// 127.0.0.44, and a light responder answering, signed, for 997 more
// addresses (127.0.1.1 up). The daemons run their clock 100 times fast
// (QUELT_TIME_SCALE 0.01) with the default tuning, Frequency 12 and
// Sensitivity 8, so a period takes 0.12 s of real time.
//
//   BM_TimeToDown   a real peer's qznoxeld is killed; the time until the
//                   server's type 6 message with status 0 for it reaches a
//                   resource manager on the server (what Vorda.TESKRMd
//                   receives), in units of Frequency x Sensitivity (counter
//                   "of_FxS"; the goal is at most 1 + 1/Sensitivity: within
//                   one period of it)
//   BM_HeartbeatCpu the server qznoxeld's CPU time per period with all 1,000
//                   nodes answering (counters "cpu_ms_per_period",
//                   "core_share_at_F12": that CPU over a real 12 s period,
//                   the goal being under 2%)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"
#include "quelt/di/di.h"
#include "quelt/noxel/heartbeat_wire.h"
#include "quelt/noxel/noxel_fixture.h"
#include "quelt/sec/sec.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;

// The three real peers and these make up the 1,000 entries writeTable() adds; the server gets no
// entry of its own.
constexpr size_t kLightNodes = 997;
constexpr double kTimeScale = 0.01;
constexpr uint32_t kFrequency = 12, kSensitivity = 8;

std::string lightAddress(size_t i) {
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// Points QUELT_ROOT at a root for a scope.
class InRoot {
 public:
  explicit InRoot(const kelmo_test::TempRoot& root) : old_(getenv("QUELT_ROOT")) {
    setenv("QUELT_ROOT", root.path().c_str(), 1);
  }
  // Putting the old value back lets scopes nest: hostToken() opens one while the Scene constructor
  // holds the server's root, and the server's root applies again afterwards.
  ~InRoot() { setenv("QUELT_ROOT", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::string hostToken(const kelmo_test::TempRoot& root) {
  InRoot in(root);
  sec_buffer_desc token{0, nullptr};
  if (sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &token) != SEC_E_OK)
    throw std::runtime_error("no host token");
  // Copied by length, so a zero byte cannot cut the token short, and before the release, after
  // which the buffer must not be read.
  std::string bytes(static_cast<const char*>(token.value), token.length);
  sec_release_buffer(&token);
  return bytes;
}

// Answers heartbeat probes for the light nodes: one socket per address,
// every answer signed with the responder's own host key.
class LightResponder {
 public:
  LightResponder(const kelmo_test::TempRoot& root, uint16_t port) : root_(root) {
    for (size_t i = 0; i < kLightNodes; ++i) {
      // Every light address takes a descriptor of its own, so the process needs an open-file limit
      // well above 997.
      quelt_cu::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in where{};
      where.sin_family = AF_INET;
      where.sin_port = htons(port);
      inet_pton(AF_INET, lightAddress(i).c_str(), &where.sin_addr);
      if (bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        throw std::runtime_error("cannot bind " + lightAddress(i));
      sockets_.push_back(std::move(fd));
    }
    // Started last: sockets_ no longer changes, so run() reads it without a lock, and a failed
    // bind throws while there is no thread to join.
    thread_ = std::thread([this] { run(); });
  }
  ~LightResponder() {
    // run() sees the flag after at most one 50 ms poll and the pass it is in. The join comes
    // before the members go, so no socket closes under the thread.
    stopping_ = true;
    thread_.join();
  }

 private:
  void run() {
    // QUELT_ROOT belongs to the whole process and InRoot keeps changing it on the main thread, so
    // this thread names its root for itself before it signs.
    quelt_cu::ThreadRoot in(root_.path());
    std::vector<pollfd> waiting;
    for (const auto& fd : sockets_) waiting.push_back({fd.get(), POLLIN, 0});
    char buffer[1024];
    while (!stopping_) {
      // A timeout and a failed poll both lead back to the check of stopping_.
      if (poll(waiting.data(), waiting.size(), 50) <= 0) continue;
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (!(waiting[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t size = sizeof from;
        // One datagram is taken per socket and pass; if more are queued, the next poll reports the
        // socket again at once.
        ssize_t got = recvfrom(waiting[i].fd, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &size);
        if (got <= 0) continue;
        auto probe = qznoxel::decodeProbe(std::string_view(buffer, static_cast<size_t>(got)));
        if (!probe) continue;
        qznoxel::HeartbeatAnswer answer;
        answer.sequence = probe->sequence;
        answer.nonce = probe->nonce;
        // Index i ties the socket to its address, id and name. Id and name must be the ones
        // writeTable() enters for the same i.
        answer.node_id = 0x100000 + i;
        answer.node_name = "light" + std::to_string(i);
        // One key signs for all light nodes, but the signed text holds the address, name and id,
        // so a signature for one node does not fit another.
        std::string text =
            qznoxel::answerText(answer.nonce, lightAddress(i), answer.node_name, answer.node_id);
        sec_buffer_desc data{static_cast<uint32_t>(text.size()), text.data()};
        sec_buffer_desc signature{0, nullptr};
        if (sec_sign_with_host_key(&data, &signature) != SEC_E_OK) continue;
        answer.signature.assign(static_cast<const char*>(signature.value), signature.length);
        sec_release_buffer(&signature);
        std::string bytes = qznoxel::encodeAnswer(answer);
        // Sent from the socket that was probed, so the answer's source is the light node's own
        // address.
        sendto(waiting[i].fd, bytes.data(), bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&from), size);
      }
    }
  }

  const kelmo_test::TempRoot& root_;
  std::vector<quelt_cu::UniqueFd> sockets_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Peer {
  // Held by pointer so that the root handed to start() keeps its address when the Peer moves into
  // peers_.
  std::unique_ptr<kelmo_test::TempRoot> root;
  std::unique_ptr<kelmo_test::NoxelProcess> noxel;
  uint64_t node_id = 0;
  std::string name, address;
};

// Everything of the run: the server, its peers, the responder and a
// resource manager on the server that counts the status messages.
class Scene {
 public:
  Scene() {
    // Set before any daemon starts, so that they inherit it; the text is "0.010000".
    setenv("QUELT_TIME_SCALE", std::to_string(kTimeScale).c_str(), 1);
    std::vector<std::string> addresses{"127.0.0.41", "127.0.0.42", "127.0.0.43", "127.0.0.44"};
    for (size_t i = 0; i < kLightNodes; ++i) addresses.push_back(lightAddress(i));
    // All 1,001 addresses share one port, so it has to be free on each of them.
    port_ = kelmo_test::freePortOn(addresses);
    server_ = start("hbserver", 0x41, "127.0.0.41", server_root_);
    for (int i = 0; i < 3; ++i) {
      Peer peer;
      peer.root = std::make_unique<kelmo_test::TempRoot>();
      // The id is hexadecimal and the address decimal: peer0 has id 0x42, which is 66, and address
      // 127.0.0.42.
      peer.node_id = 0x42 + i;
      peer.name = "peer" + std::to_string(i);
      peer.address = "127.0.0." + std::to_string(42 + i);
      peer.noxel = start(peer.name, peer.node_id, peer.address, *peer.root);
      peers_.push_back(std::move(peer));
    }
    responder_ = std::make_unique<LightResponder>(responder_root_, port_);
    // From here to the end of the constructor the library calls act on the server's root: the
    // trusted tokens, the listener and the table all belong to the server.
    InRoot in(server_root_);
    for (const Peer& peer : peers_) trust(peer.name, hostToken(*peer.root));
    std::string light_token = hostToken(responder_root_);
    for (size_t i = 0; i < kLightNodes; ++i) trust("light" + std::to_string(i), light_token);
    // Connected before the table is written, so that it is listening when the first status
    // messages for the new nodes come.
    listener_ = std::make_unique<kelmo_test::LinkPeer>("rm", "HeartbeatBench");
    writeTable();
  }

  Peer& peer(size_t i) { return peers_.at(i); }
  void restart(Peer& peer) {
    // The root is the one used before, so the token trusted in the constructor is not stored
    // again.
    InRoot in(*peer.root);
    peer.noxel->start();
  }
  // Waits for the node's status message; false after the limit.
  bool awaitStatus(uint64_t node_id, uint32_t status, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a stream of messages about other nodes cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      std::optional<quelt_link::Value> message = listener_->connection().receive(left);
      if (!message || quelt_link::messageType(*message) != "status" ||
          message->at("type").asInt() != 6)
        continue;
      const std::string& data = message->at("data").asBytes().data;
      uint64_t id = 0;
      // The id is in bytes 0 to 7, lowest first: 0x42 arrives as 42 00 00 and so on. Without the
      // cast to uint8_t, a byte of 0x80 or more could be sign-extended and spoil the higher bits.
      for (int b = 0; b < 8; ++b) id |= uint64_t{static_cast<uint8_t>(data[b])} << (8 * b);
      // Messages that do not match are used up, not kept, so callers must wait for statuses in the
      // order they will arrive.
      if (id == node_id && static_cast<uint8_t>(data[12]) == status) return true;
    }
  }
  // The server daemon's CPU time (user and system) so far.
  double serverCpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(server_->process().pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && rest >> field; ++number)
      if (number == 14 || number == 15) ticks += std::stod(field);
    // The kernel counts in ticks: at 100 per second, 250 ticks are 2.5 s, and nothing finer than
    // 10 ms shows.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  std::unique_ptr<kelmo_test::NoxelProcess> start(const std::string& name, uint64_t id,
                                                  const std::string& address,
                                                  const kelmo_test::TempRoot& root) {
    InRoot in(root);
    quelt_cu::NodeConfig config;
    config.node_name = name;
    config.node_id = id;
    config.address = address;
    config.port = port_;
    return std::make_unique<kelmo_test::NoxelProcess>(root, config);
  }
  // Stores into whichever root is current, so the caller must hold an InRoot for the server.
  static void trust(const std::string& name, const std::string& token) {
    sec_buffer_desc buffer{static_cast<uint32_t>(token.size()), const_cast<char*>(token.data())};
    if (sec_store_host_token(name.c_str(), &buffer) != SEC_E_OK)
      throw std::runtime_error("cannot trust " + name);
  }
  void writeTable() {
    di_table_handle_t handle = nullptr;
    // Needs the server's root to be current. Entries are gathered under the handle and committed
    // together by di_refresh_table_1.
    if (di_init_table_1(DI_TABLE_WHOLE, &handle) != DI_RC_OK || di_mn_null_table_1(handle) != 0)
      throw std::runtime_error("no node-table transaction");
    auto add = [&](uint64_t id, const std::string& name, const std::string& address) {
      const char* names[] = {name.c_str()};
      const char* addrs[] = {address.c_str()};
      if (di_mn_table_entry_1(handle, id, name.c_str(), names, 1, addrs, 1) != DI_RC_OK)
        throw std::runtime_error("entry refused: " + name);
    };
    for (const Peer& peer : peers_) add(peer.node_id, peer.name, peer.address);
    for (size_t i = 0; i < kLightNodes; ++i)
      add(0x100000 + i, "light" + std::to_string(i), lightAddress(i));
    if (di_refresh_table_1(handle) != DI_RC_OK) throw std::runtime_error("commit refused");
    di_free_table_1(handle);
    di_tune_heartbeat_1(kFrequency, kSensitivity);
  }

  uint16_t port_ = 0;
  // The roots are declared before what uses them, so on destruction the listener, responder and
  // daemons go first and the directories last.
  kelmo_test::TempRoot server_root_;
  kelmo_test::TempRoot responder_root_;
  std::unique_ptr<kelmo_test::NoxelProcess> server_;
  std::vector<Peer> peers_;
  std::unique_ptr<LightResponder> responder_;
  std::unique_ptr<kelmo_test::LinkPeer> listener_;
};

Scene& scene() {
  // Built by whichever benchmark runs first and shared by the other, so either can also run alone.
  static Scene the_scene;
  return the_scene;
}

const double kPeriodSeconds = kFrequency * kTimeScale;

void BM_TimeToDown(benchmark::State& state) {
  Scene& s = scene();
  Peer& peer = s.peer(0);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Takes the first report of the peer being up, or in later rounds the one that follows
    // restart(), so the kill always hits a peer the server counts as up.
    if (!s.awaitStatus(peer.node_id, 1, 20s)) state.SkipWithError("the peer is never up");
    state.ResumeTiming();
    auto stopped = std::chrono::steady_clock::now();
    peer.noxel->kill();
    bool down = s.awaitStatus(peer.node_id, 0, 20s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    // With UseManualTime this is the time reported; the wait for the peer to come up and its
    // restart stay out of it.
    state.SetIterationTime(seconds);
    if (!down) state.SkipWithError("the peer is never reported down");
    total += seconds;
    state.PauseTiming();
    s.restart(peer);
    state.ResumeTiming();
  }
  // Frequency x Sensitivity is 0.12 s x 8 = 0.96 s of real time, so a mean of 1.08 s gives 1.125,
  // just the goal.
  state.counters["of_FxS"] = total / static_cast<double>(state.iterations()) /
                             (kPeriodSeconds * kSensitivity);
}
BENCHMARK(BM_TimeToDown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_HeartbeatCpu(benchmark::State& state) {
  Scene& s = scene();
  double cpu = 0, periods = 0;
  for (auto _ : state) {
    double before = s.serverCpuSeconds();
    // 20 periods are 2.4 s, long enough to make the tick size of serverCpuSeconds() matter little.
    std::this_thread::sleep_for(std::chrono::duration<double>(kPeriodSeconds * 20));
    cpu += s.serverCpuSeconds() - before;
    periods += 20;
  }
  state.counters["cpu_ms_per_period"] = cpu / periods * 1000;
  // Divided by the unscaled 12 s, as the work of a period does not depend on the clock's speed:
  // 0.6 s of CPU over 60 periods is 10 ms each, a share of 0.00083. The 2% goal allows 240 ms.
  state.counters["core_share_at_F12"] = cpu / periods / kFrequency;
}
BENCHMARK(BM_HeartbeatCpu)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

KELMO_BENCHMARK_MAIN()
