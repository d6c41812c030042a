// Stand-in hardware-control daemon for the tests of liborlet_power. The
// library starts it as the program "java" under the state root with the
// daemon's argument vector; it listens on the port given in that vector, on
// the node's own address only, speaks the library's framed protocol and
// answers from a JSON fixture:
//
//   $QUELT_ROOT/var/hcdaemon/fixture.json (read again for every request)
//   {
//     "answers": {"<code>": {"<node id>": {"rc": 0, "text": "...", "id": "..."},
//                            "*": {...}}},  // "*": any node; "id" overrides the id sent back
//     "records_per_message": 2,      // split replies; more flag on all but the last
//     "delay_ms": {"<code>": 100},   // wait before answering
//     "silent_codes": [0],           // read, never answered
//     "drop_codes": [1],             // connection closed without an answer
//     "hostile": {"<code>": ["29 00 04 ..."]},  // raw replies in turn, then close
//     "exit_after": 2,               // exit(1) after answering that many commands
//                                    // (NOOP and subscriptions not counted)
//     "ignore_shutdown": false       // answer shutdown (68) but keep running
//   }
//
// Events: lines of JSON appended to $QUELT_ROOT/var/hcdaemon/events are
// taken every few milliseconds and sent on the subscription (code 69)
// connections: {"cp": "127.0.0.2", "type": 28, "nodeid": "n1", "text": "on",
// "count": 1} or {"cp": ..., "hex": "29 ..."}; without "cp" to all of them.
//
// With HC_STANDIN_IDLE set it only waits, as an unrelated process that has
// the daemon's name and arguments.
//
// Log: $QUELT_ROOT/var/hcdaemon/requests.log, one line per decoded request
// ("request pid=.. code=.. flag=.. cp=.. nodes=id:args,..."; the arguments
// of set_credentials are shown only by their length) and a "start" line with
// the argument vector.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quelt/cu/hostname.h"

namespace {

using nlohmann::json;

std::string state_directory() {
  const char* root = getenv("QUELT_ROOT");
  return std::string(root ? root : "") + "/var/hcdaemon";
}

std::mutex log_mutex;
void log_line(const std::string& line) {
  std::lock_guard<std::mutex> guard(log_mutex);
  std::ofstream(state_directory() + "/requests.log", std::ios::app) << line << "\n";
}

json read_fixture() {
  std::ifstream in(state_directory() + "/fixture.json");
  if (!in) return json::object();
  json fixture = json::parse(in, nullptr, false);
  return fixture.is_discarded() ? json::object() : fixture;
}

bool contains_code(const json& fixture, const char* key, int code) {
  if (!fixture.contains(key)) return false;
  for (const auto& value : fixture[key])
    if (value.is_number_integer() && value.get<int>() == code) return true;
  return false;
}

bool send_all(int sock, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(int sock, uint8_t* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(sock, into + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> from_hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::istringstream in(text);
  std::string word;
  while (in >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return bytes;
}

struct Record {
  int rc = 0;
  std::string id;
  std::string text;
};

std::vector<uint8_t> reply_message(const std::vector<Record>& records, bool more) {
  std::vector<uint8_t> out = {0x29,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(more ? 1 : 0),
                              static_cast<uint8_t>(records.size() >> 8),
                              static_cast<uint8_t>(records.size())};
  for (const Record& record : records) {
    out.push_back(static_cast<uint8_t>(record.rc));
    out.push_back(static_cast<uint8_t>(record.id.size()));
    out.insert(out.end(), record.id.begin(), record.id.end());
    out.push_back(static_cast<uint8_t>(record.text.size() >> 8));
    out.push_back(static_cast<uint8_t>(record.text.size()));
    out.insert(out.end(), record.text.begin(), record.text.end());
  }
  size_t length = out.size() - 3;
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length);
  return out;
}

struct Request {
  int hardware_type = 0;
  int code = 0;
  int flag = 0;
  std::string addresses;
  std::vector<std::pair<std::string, std::string>> entries;  // id, arguments
};

bool read_request(int sock, Request* request) {
  uint8_t head[3];
  if (!recv_all(sock, head, 3) || head[0] != 0x29) return false;
  size_t length = (size_t(head[1]) << 8) | head[2];
  std::vector<uint8_t> body(length);
  if (length < 6 || !recv_all(sock, body.data(), length)) return false;
  request->hardware_type = body[0];
  request->code = body[1];
  request->flag = body[2];
  size_t count = (size_t(body[3]) << 8) | body[4];
  size_t m = body[5];
  size_t at = 6;
  if (at + m > length) return false;
  request->addresses.assign(reinterpret_cast<char*>(body.data() + at), m);
  at += m;
  for (size_t i = 0; i < count; ++i) {
    if (at >= length) return false;
    size_t n = body[at++];
    if (at + n >= length + 1) return false;
    std::string id(reinterpret_cast<char*>(body.data() + at), n);
    at += n;
    if (at >= length) return false;
    size_t s = body[at++];
    if (at + s > length) return false;
    std::string args(reinterpret_cast<char*>(body.data() + at), s);
    at += s;
    request->entries.emplace_back(id, args);
  }
  return at == length;
}

Record answer_for(const json& fixture, int code, const std::string& id) {
  Record record;
  record.id = id;
  std::string key = std::to_string(code);
  if (!fixture.contains("answers") || !fixture["answers"].contains(key)) return record;
  const json& table = fixture["answers"][key];
  const json* chosen = nullptr;
  if (table.contains(id))
    chosen = &table[id];
  else if (table.contains("*"))
    chosen = &table["*"];
  if (!chosen) return record;
  record.rc = chosen->value("rc", 0);
  record.text = chosen->value("text", std::string());
  if (chosen->contains("id")) record.id = (*chosen)["id"].get<std::string>();
  return record;
}

struct Subscriber {
  int sock;
  std::string addresses;
};
std::mutex subscribers_mutex;
std::vector<Subscriber> subscribers;
std::atomic<int> commands_answered{0};
std::mutex hostile_mutex;
std::map<int, size_t> hostile_next;

void send_records(int sock, const json& fixture, const std::vector<Record>& records) {
  size_t per_message = fixture.value("records_per_message", 0);
  if (per_message < 2 || records.size() <= per_message) {
    send_all(sock, reply_message(records, false));
    return;
  }
  // Each message but the last carries per_message records, its last one
  // repeated at the head of the next message: a more-flagged message counts
  // one record less.
  size_t at = 0;
  while (records.size() - at > per_message) {
    std::vector<Record> part(records.begin() + at, records.begin() + at + per_message);
    if (!send_all(sock, reply_message(part, true))) return;
    at += per_message - 1;
  }
  send_all(sock, reply_message(std::vector<Record>(records.begin() + at, records.end()), false));
}

void serve(int sock) {
  for (;;) {
    Request request;
    if (!read_request(sock, &request)) break;
    json fixture = read_fixture();
    std::ostringstream line;
    line << "request pid=" << getpid() << " code=" << request.code << " flag=" << request.flag
         << " hwtype=" << request.hardware_type << " cp=" << request.addresses << " nodes=";
    for (size_t i = 0; i < request.entries.size(); ++i) {
      if (i) line << ",";
      line << request.entries[i].first << ":";
      if (request.code == 108)
        line << "<" << request.entries[i].second.size() << " bytes>";
      else
        line << request.entries[i].second;
    }
    log_line(line.str());
    std::string key = std::to_string(request.code);
    if (fixture.contains("delay_ms") && fixture["delay_ms"].contains(key))
      std::this_thread::sleep_for(std::chrono::milliseconds(fixture["delay_ms"][key].get<int>()));
    if (contains_code(fixture, "silent_codes", request.code)) continue;
    if (contains_code(fixture, "drop_codes", request.code)) break;
    if (fixture.contains("hostile") && fixture["hostile"].contains(key)) {
      const json& frames = fixture["hostile"][key];
      size_t index;
      {
        std::lock_guard<std::mutex> guard(hostile_mutex);
        index = hostile_next[request.code]++ % std::max<size_t>(frames.size(), 1);
      }
      if (!frames.empty()) send_all(sock, from_hex(frames[index].get<std::string>()));
      break;
    }
    std::vector<Record> records;
    for (const auto& entry : request.entries)
      records.push_back(answer_for(fixture, request.code, entry.first));
    if (records.empty()) records.push_back(answer_for(fixture, request.code, ""));
    send_records(sock, fixture, records);
    if (request.code == 68) {
      log_line("shutdown pid=" + std::to_string(getpid()));
      if (!fixture.value("ignore_shutdown", false)) _exit(0);
      continue;
    }
    if (request.code == 69) {
      std::lock_guard<std::mutex> guard(subscribers_mutex);
      subscribers.push_back({sock, request.addresses});
      return;  // the event pump owns the connection now
    }
    if (request.code != 0 && request.code != 69) {
      int answered = ++commands_answered;
      int limit = fixture.value("exit_after", 0);
      if (limit > 0 && answered >= limit) {
        log_line("exit pid=" + std::to_string(getpid()));
        _exit(1);
      }
    }
  }
  ::close(sock);
}

void pump_events() {
  std::string path = state_directory() + "/events";
  std::string taken = path + ".taken";
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (std::rename(path.c_str(), taken.c_str()) != 0) continue;
    std::ifstream in(taken);
    std::string text;
    while (std::getline(in, text)) {
      json event = json::parse(text, nullptr, false);
      if (event.is_discarded()) continue;
      std::vector<uint8_t> bytes;
      if (event.contains("hex")) {
        bytes = from_hex(event["hex"].get<std::string>());
      } else {
        Record record;
        record.rc = event.value("type", 0);
        record.id = event.value("nodeid", std::string());
        record.text = event.value("text", std::string());
        bytes = reply_message({record}, false);
        int count = event.value("count", 1);
        bytes[5] = static_cast<uint8_t>(count >> 8);
        bytes[6] = static_cast<uint8_t>(count);
      }
      std::string cp = event.value("cp", std::string());
      std::lock_guard<std::mutex> guard(subscribers_mutex);
      for (const auto& subscriber : subscribers)
        if (cp.empty() || subscriber.addresses == cp) send_all(subscriber.sock, bytes);
      log_line("event sent type=" + std::to_string(event.value("type", -1)) + " cp=" + cp);
    }
    std::remove(taken.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An unrelated process that only looks like a daemon in the process list.
  if (getenv("HC_STANDIN_IDLE")) {
    for (;;) pause();
  }
  signal(SIGPIPE, SIG_IGN);
  std::filesystem::create_directories(state_directory());
  std::ostringstream start;
  start << "start pid=" << getpid() << " argv=";
  for (int i = 0; i < argc; ++i) start << (i ? "|" : "") << argv[i];
  const char* lc_all = getenv("LC_ALL");
  start << " LC_ALL=" << (lc_all ? lc_all : "");
  log_line(start.str());
  if (argc < 7) return 2;
  int port = atoi(argv[argc - 6]);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  quelt_cu::HostEntry entry;
  if (quelt_cu::lookupHost(host, &entry) != CU_HOST_OK || entry.addresses.empty()) return 3;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, entry.addresses.front().c_str(), &address.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    log_line("bind failed pid=" + std::to_string(getpid()) + ": " + strerror(errno));
    return 4;
  }
  std::thread(pump_events).detach();
  for (;;) {
    int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) continue;
    std::thread(serve, sock).detach();
  }
}
