/*
 * Runs the probing loop on one thread, which works on the address and node tables, the nonce and
 * the sequence numbers without a lock. Once it runs, tableChanged and stop reach it through two
 * atomic flags and the wake descriptor. Each period takes in a changed table, sends the probes,
 * polls for answers until its deadline and then counts a miss for each silent address. Changes
 * gather in one HeartbeatChanges, which deliver hands to the report callback and empties. A
 * successful open must come before start for the thread to run.
 */
#include "heartbeat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "heartbeat_wire.h"
#include "noxel_trace.h"
#include "quelt/cu/root.h"
#include "quelt/sec/sec.h"
#include "thread_start.h"

namespace qznoxel {

namespace {

constexpr uint32_t kUp = 1;
// Down is 0, while unknown is an empty optional, so the two must not be confused when testing a
// status.
constexpr uint32_t kDown = 0;
// Probes sent before the answers waiting are read.
constexpr size_t kProbeBurst = 64;
// Probes of others answered per second at most.
constexpr uint32_t kMostAnswersPerSecond = 4096;
// Only its stamp is read here, to tell when cached tokens are stale; the tokens come from
// sec_get_host_token.
constexpr const char* kTrustedHostsFile = "/var/qz/sec/trusted_hosts";

// Owns a buffer that a sec_ call filled and releases it on every way out. Copying one would
// release the same buffer twice; text gives a copy of the bytes that outlives it.
struct SecBytes {
  sec_buffer_desc buffer{0, nullptr};
  ~SecBytes() { sec_release_buffer(&buffer); }
  std::string text() const {
    return std::string(static_cast<const char*>(buffer.value), buffer.length);
  }
};

// A borrowed view: the string must outlive it, and it must not go into a SecBytes, which would
// release memory the string owns.
sec_buffer_desc viewOf(const std::string& bytes) {
  return sec_buffer_desc{static_cast<uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
}

std::string randomNonce() {
  SecBytes key;
  // On failure the throw ends the period, and run tries again after its pause.
  if (sec_generate_key(&key.buffer) != SEC_E_OK)
    throw std::runtime_error("no random heartbeat nonce");
  return key.text().substr(0, kHeartbeatNonceSize);
}

std::optional<sockaddr_in> ipv4(const std::string& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return std::nullopt;
  return where;
}

}  // namespace

HeartbeatMonitor::HeartbeatMonitor(quelt_cu::NodeConfig config, std::function<Table()> read,
                                   std::function<void(const HeartbeatChanges&)> report)
    : config_(std::move(config)), read_(std::move(read)), report_(std::move(report)) {}

HeartbeatMonitor::~HeartbeatMonitor() {
  stop();
}

bool HeartbeatMonitor::open(std::string* failure) {
  std::string where = config_.address + ":" + std::to_string(config_.port);
  std::optional<sockaddr_in> address = ipv4(config_.address, config_.port);
  if (!address) {
    *failure = "the node address " + config_.address + " is not an IPv4 address";
    return false;
  }
  quelt_cu::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) {
    *failure = "cannot bind the heartbeat socket to UDP " + where + ": " + strerror(errno);
    return false;
  }
  // Room for the answers of a large table arriving together.
  int room = 4 << 20;
  // The kernel may grant less than the 4 MiB asked for; the results are ignored, as the heartbeat
  // can run with smaller buffers.
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  wake_ = quelt_cu::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) {
    *failure = std::string("cannot make the heartbeat's wake-up descriptor: ") + strerror(errno);
    return false;
  }
  // Set last, because start takes a valid socket_ as the sign that open succeeded.
  socket_ = std::move(fd);
  trace().recordString(kTraceInfo, "heartbeat on UDP %s", where.c_str());
  return true;
}

bool HeartbeatMonitor::start() {
  // No open socket means no heartbeat, which is not a failure here; a second call leaves the
  // running thread alone.
  if (!socket_.valid() || thread_.joinable()) return true;
  return startThread(
      thread_, [this] { run(); }, "the heartbeat");
}

void HeartbeatMonitor::tableChanged() {
  // Set before the wake-up, so the thread finds the flag when poll returns. Before open the flag
  // alone is enough, as a period begins by testing it.
  table_changed_ = true;
  if (!wake_.valid()) return;
  uint64_t one = 1;
  // A full counter can refuse the write, but then the descriptor is already readable and the
  // thread wakes anyway.
  ssize_t ignored = write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void HeartbeatMonitor::stop() {
  stopping_ = true;
  // Gets the thread out of poll, which could otherwise sleep for up to a minute before it sees
  // stopping_.
  tableChanged();
  if (thread_.joinable()) thread_.join();
}

void HeartbeatMonitor::run() {
  while (!stopping_) {
    try {
      runPeriod();
    } catch (const std::exception& error) {
      // One bad period is traced; the heartbeat goes on with the next.
      trace().recordString(kTraceErrors, "heartbeat period failed: %s", error.what());
      // Without the pause, a failure that returns at once would spin the thread.
      quelt_cu::sleepFor(std::chrono::seconds(1));
    }
  }
}

bool HeartbeatMonitor::reload() {
  // Cleared before the read: a change that comes while read_ runs sets it again and brings another
  // reload.
  table_changed_ = false;
  last_reload_ = quelt_cu::processClock().now();
  const auto started = std::chrono::steady_clock::now();
  Table table = read_();
  quelt_di::HeartbeatTuning tuning = table.tuning;
  // A frequency of 0 would end each period as it starts. The comparison below uses the raised
  // values, so a change from 0 to 1 is no new tuning.
  tuning.frequency = std::max<uint32_t>(tuning.frequency, 1);
  tuning.sensitivity = std::max<uint32_t>(tuning.sensitivity, 1);
  bool tuning_changed = !(tuning == tuning_);
  tuning_ = tuning;

  std::map<std::string, AddressState> addresses;
  std::map<uint64_t, NodeState> nodes;
  for (quelt_di::ManagedNodeEntry& entry : table.nodes) {
    NodeState node;
    node.names.push_back(entry.host_name);
    for (std::string& name : entry.names)
      if (name != entry.host_name) node.names.push_back(std::move(name));
    auto known = nodes_.find(entry.node_id);
    // Carried over, so that a reload does not report an unchanged node again.
    if (known != nodes_.end()) node.status = known->second.status;
    for (const std::string& address : entry.addresses) {
      AddressState state;
      auto previous = addresses_.find(address);
      // An address keeps its misses and status only under the same node; moved to another, it
      // starts unknown.
      if (previous != addresses_.end() && previous->second.node_id == entry.node_id)
        state = previous->second;
      state.node_id = entry.node_id;
      addresses.emplace(address, state);
    }
    node.addresses = std::move(entry.addresses);
    nodes.emplace(entry.node_id, std::move(node));
  }
  addresses_ = std::move(addresses);
  nodes_ = std::move(nodes);
  // A reload of 1 ms gives 50 ms, raised to the least gap of 100 ms; one of 40 ms gives 2 s.
  reload_gap_ = std::max<std::chrono::nanoseconds>(
      kLeastReloadGap, (std::chrono::steady_clock::now() - started) * kReloadGapPerReloadTime);
  return tuning_changed;
}

void HeartbeatMonitor::runPeriod() {
  HeartbeatChanges changes;
  if (table_changed_) reload();
  const quelt_cu::Clock& clock = quelt_cu::processClock();
  quelt_cu::TimePoint end = clock.now() + std::chrono::seconds(tuning_.frequency);

  ++period_count_;
  // With a new nonce each period, a late answer to an earlier probe fails takeAnswer's check and
  // cannot count for this period.
  nonce_ = randomNonce();
  // The low 32 bits number the period's probes: period 3 starts at 3 * 2^32 = 12884901888, and its
  // third probe is 12884901890.
  first_sequence_ = period_count_ << 32;
  probe_targets_.clear();
  for (auto& [address, state] : addresses_) {
    state.answered = false;
    probe_targets_.push_back(address);
  }
  // The target list must be complete before this call, since answers are already read, and looked
  // up in it, between the bursts.
  sendProbes(probe_targets_, first_sequence_, nonce_, changes);
  deliver(changes);

  bool restart = false;
  while (!stopping_ && !restart && clock.now() < end) {
    pollfd waiting[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const quelt_cu::TimePoint next_reload =
        last_reload_ + std::chrono::duration_cast<quelt_cu::TimePoint::duration>(reload_gap_);
    // While a change waits out its gap, sleep only until the reload is due or the period ends,
    // whichever is first.
    const int timeout =
        table_changed_ ? std::min(pollTimeout(end), pollTimeout(next_reload)) : pollTimeout(end);
    // After an interrupted poll both revents are still 0, so the round goes on as after a timeout.
    if (poll(waiting, 2, timeout) < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + strerror(errno));
    if (waiting[0].revents & POLLIN) drain(changes);
    if (waiting[1].revents & POLLIN) {
      uint64_t count;
      // Empties the counter; left readable, it would make every later poll return at once.
      while (read(wake_.get(), &count, sizeof count) > 0) {
      }
    }
    // A reload reads the whole table: the changes of a burst (a commit
    // each) are taken in together, at most once per gap.
    if (!stopping_ && table_changed_ && clock.now() >= next_reload) {
      // A new tuning starts a new period now; a new table is probed from
      // the next one (new addresses have no probe in this one).
      std::set<std::string> before;
      for (const auto& [address, state] : addresses_) before.insert(address);
      restart = reload();
      // Probe new addresses at once so a new node is known within a period.
      std::vector<std::string> added;
      for (const auto& [address, state] : addresses_)
        if (!before.count(address)) added.push_back(address);
      if (!restart && !added.empty()) {
        // Numbering goes on where the list ends: with 10 targets, the first new probe is
        // first_sequence_ + 10, its index once appended. The append comes before the send, or
        // takeAnswer would refuse the answers as out of range.
        uint64_t first = first_sequence_ + probe_targets_.size();
        probe_targets_.insert(probe_targets_.end(), added.begin(), added.end());
        sendProbes(added, first, nonce_, changes);
      }
    }
    deliver(changes);
  }
  // A period cut short gives no verdict, as its addresses did not have the full time to answer.
  if (stopping_ || restart) return;

  // The period's verdict on every address that did not answer.
  std::set<uint64_t> touched;
  for (auto& [address, state] : addresses_) {
    if (state.answered) continue;
    // Stops at the maximum, since wrapping to 0 would make a long-dead address look freshly
    // answered.
    if (state.misses < UINT32_MAX) ++state.misses;
    // With a sensitivity of 3, the third miss in a row reports the address down; the fourth finds
    // it down already and reports nothing.
    if (state.misses >= tuning_.sensitivity && state.status != kDown) {
      state.status = kDown;
      changes.interfaces.emplace_back(address, kDown);
      touched.insert(state.node_id);
    }
  }
  // Done after the loop, so each node is judged once, with all its addresses settled.
  for (uint64_t node_id : touched) updateNode(node_id, changes);
  deliver(changes);
}

void HeartbeatMonitor::sendProbes(const std::vector<std::string>& targets, uint64_t first_sequence,
                                  const std::string& nonce, HeartbeatChanges& changes) {
  for (size_t i = 0; i < targets.size() && !stopping_; ++i) {
    // An address that does not parse gets no probe but still uses up its sequence number, which
    // keeps the later ones equal to their index.
    std::optional<sockaddr_in> where = ipv4(targets[i], config_.port);
    if (where) {
      std::string probe = encodeProbe({first_sequence + i, nonce});
      // Only a full send queue earns a second try; after that the probe is given up, and the
      // address may count a miss.
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (sendto(socket_.get(), probe.data(), probe.size(), 0,
                   reinterpret_cast<const sockaddr*>(&*where), sizeof *where) >= 0 ||
            errno != EAGAIN)
          break;
        // The send queue is full: take the answers off the socket while it empties.
        pollfd writable{socket_.get(), POLLOUT, 0};
        poll(&writable, 1, 10);
        drain(changes);
      }
    }
    // Reading between bursts keeps the answers from overflowing the receive buffer while a large
    // table goes out.
    if ((i + 1) % kProbeBurst == 0) drain(changes);
  }
}

bool HeartbeatMonitor::drain(HeartbeatChanges& changes) {
  bool any = false;
  char buffer[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t got = recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&from), &size);
    // The socket is non-blocking, so an empty queue ends the loop here, as does any other receive
    // error.
    if (got < 0) return any;
    any = true;
    std::string_view datagram(buffer, static_cast<size_t>(got));
    if (decodeProbe(datagram)) {
      answerProbe(datagram, from);
      continue;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    takeAnswer(datagram, text, changes);
  }
}

void HeartbeatMonitor::answerProbe(std::string_view datagram, const sockaddr_in& from) {
  // Tested before the signing, which is the work the budget limits.
  if (!answerAllowed()) return;
  std::optional<HeartbeatProbe> probe = decodeProbe(datagram);
  HeartbeatAnswer answer;
  answer.sequence = probe->sequence;
  answer.nonce = probe->nonce;
  answer.node_id = config_.node_id;
  answer.node_name = config_.node_name.substr(0, kHeartbeatNameLimit);
  // Built from the shortened name that is also sent, because takeAnswer rebuilds this text from
  // the received fields and the signature fits only the same bytes.
  std::string text = answerText(answer.nonce, config_.address, answer.node_name, answer.node_id);
  sec_buffer_desc data = viewOf(text);
  SecBytes signature;
  if (sec_sign_with_host_key(&data, &signature.buffer) != SEC_E_OK) return;
  answer.signature = signature.text();
  std::string bytes = encodeAnswer(answer);
  sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from),
         sizeof from);
}

bool HeartbeatMonitor::answerAllowed() {
  auto now = std::chrono::steady_clock::now();
  if (now - answer_window_ >= std::chrono::seconds(1)) {
    answer_window_ = now;
    answers_in_window_ = 0;
  }
  // The 4096th answer in a window passes and the 4097th is refused, until a second after the
  // window opened.
  return ++answers_in_window_ <= kMostAnswersPerSecond;
}

void HeartbeatMonitor::takeAnswer(std::string_view datagram, const std::string& from,
                                  HeartbeatChanges& changes) {
  std::optional<HeartbeatAnswer> answer = decodeAnswer(datagram);
  // The lower bound is tested first, because the unsigned subtraction would wrap for a smaller
  // sequence.
  if (!answer || answer->nonce != nonce_ || answer->sequence < first_sequence_ ||
      answer->sequence - first_sequence_ >= probe_targets_.size())
    return;  // not an answer to this period's probes
  const std::string& address = probe_targets_[answer->sequence - first_sequence_];
  auto state = addresses_.find(address);
  // The sender must be the address probed. A reload may have dropped that address since, and a
  // second answer in the period adds nothing.
  if (from != address || state == addresses_.end() || state->second.answered) return;
  auto node = nodes_.find(state->second.node_id);
  if (node == nodes_.end()) return;
  std::string text = answerText(answer->nonce, address, answer->node_name, answer->node_id);
  if (!believed(node->second, address, text, answer->signature)) {
    if (!state->second.doubt_traced)
      trace().recordString(kTraceErrors,
                           "heartbeat answer from %s (%s) not believed: no host token trusted for "
                           "the node verifies it",
                           address.c_str(), node->second.names.front().c_str());
    // Keeps the trace to one line until an answer is believed again. answered stays false, so a
    // believed answer can still arrive in this period.
    state->second.doubt_traced = true;
    return;
  }
  state->second.doubt_traced = false;
  state->second.answered = true;
  state->second.misses = 0;
  if (state->second.status != kUp) {
    setAddress(address, state->second, kUp, changes);
    updateNode(state->second.node_id, changes);
  }
}

bool HeartbeatMonitor::believed(const NodeState& node, const std::string& address,
                                const std::string& text, const std::string& signature) {
  auto verifies = [&](const std::string& token) {
    sec_buffer_desc token_view = viewOf(token);
    sec_buffer_desc data = viewOf(text);
    sec_buffer_desc signature_view = viewOf(signature);
    return sec_verify_host_signature(&token_view, &data, &signature_view) == SEC_E_OK;
  };
  std::vector<std::string> names = node.names;
  names.push_back(address);
  // One token that verifies is enough, whichever name it is stored under.
  for (const std::string& name : names)
    if (std::optional<std::string> token = trustedToken(name); token && verifies(*token))
      return true;
  // Fetched once and then kept; a failed fetch is tried again the next time it is needed.
  if (!own_token_) {
    SecBytes own;
    if (sec_get_localhost_token(SEC_TOKEN_HOST_PUBLIC_KEY, &own.buffer) == SEC_E_OK)
      own_token_ = own.text();
  }
  return own_token_ && verifies(*own_token_);
}

std::optional<std::string> HeartbeatMonitor::trustedToken(const std::string& name) {
  if (name.empty()) return std::nullopt;
  struct stat status {};
  FileStamp stamp;
  // With no file the stamp keeps its size of -1, which no real file has, so the file's appearing
  // or vanishing also drops the cache.
  if (stat(quelt_cu::rootPath(kTrustedHostsFile).c_str(), &status) == 0)
    stamp = {static_cast<long long>(status.st_ino), static_cast<long long>(status.st_size),
             static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec};
  if (!(stamp == trusted_stamp_)) {
    tokens_.clear();
    trusted_stamp_ = stamp;
  }
  auto known = tokens_.find(name);
  if (known != tokens_.end()) return known->second;
  SecBytes token;
  std::optional<std::string> found;
  if (sec_get_host_token(name.c_str(), &token.buffer) == SEC_E_OK) found = token.text();
  // A name without a token is remembered too, as an empty optional, and is not looked up again
  // until the file changes.
  tokens_.emplace(name, found);
  return found;
}

void HeartbeatMonitor::setAddress(const std::string& address, AddressState& state, uint32_t status,
                                  HeartbeatChanges& changes) {
  state.status = status;
  changes.interfaces.emplace_back(address, status);
}

void HeartbeatMonitor::updateNode(uint64_t node_id, HeartbeatChanges& changes) {
  auto node = nodes_.find(node_id);
  if (node == nodes_.end()) return;
  bool any_up = false, all_down = !node->second.addresses.empty();
  for (const std::string& address : node->second.addresses) {
    // Here at cannot miss, since reload enters every address of a node in addresses_.
    const std::optional<uint32_t>& status = addresses_.at(address).status;
    any_up = any_up || status == kUp;
    all_down = all_down && status == kDown;
  }
  std::optional<uint32_t> status;
  if (any_up)
    status = kUp;
  else if (all_down)
    status = kDown;
  // One address down and one unknown settle nothing, and the node keeps its last status. A node
  // without addresses is likewise never judged.
  if (!status || status == node->second.status) return;
  node->second.status = status;
  changes.nodes.emplace_back(node_id, *status);
}

void HeartbeatMonitor::deliver(HeartbeatChanges& changes) {
  if (changes.empty()) return;
  report_(changes);
  // Emptied, so the next call with the same object does not report these changes twice.
  changes = HeartbeatChanges();
}

int HeartbeatMonitor::pollTimeout(quelt_cu::TimePoint deadline) const {
  quelt_cu::Duration left = deadline - quelt_cu::processClock().now();
  if (left <= quelt_cu::Duration::zero()) return 0;
  auto real = std::chrono::ceil<std::chrono::milliseconds>(quelt_cu::realDurationOf(left));
  // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on 0. With 90 s left it gives
  // 60000, and the caller's loop polls again for the rest.
  return static_cast<int>(std::clamp<long long>(real.count(), 1, 60'000));
}

}  // namespace qznoxel
