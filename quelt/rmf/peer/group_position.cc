/*
 * Turns a Raft member's position into one line of JSON and back, and stores that line in the
 * group's file. Node ids are written as hex strings, while the term and log positions are plain
 * numbers. Parse failures leave as PositionError, whereas writePosition reports trouble through
 * its result.
 */
#include "group_position.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quelt/cu/root.h"
#include "quelt/cu/unique_fd.h"

namespace quelt_rmf_peer {

namespace {

using nlohmann::json;

std::string idText(uint64_t id) {
  char text[32];
  snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
  return text;
}

uint64_t idOf(const json& value) {
  if (!value.is_string()) throw PositionError("position: an id is not a string");
  try {
    size_t used = 0;
    const std::string text = value.get<std::string>();
    // The prefix is optional in base 16: "0x10" and "10" both give 16. Zero is accepted because
    // leader is 0 while none is known.
    const uint64_t id = std::stoull(text, &used, 16);
    if (used != text.size()) throw PositionError("position: bad id " + text);
    return id;
  } catch (const std::logic_error&) {
    // Takes what stoull throws for bad or oversized numbers. PositionError is a runtime_error, so
    // the one thrown above passes by with its text.
    throw PositionError("position: bad id");
  }
}

}  // namespace

std::string positionText(const GroupPosition& position) {
  return json{{"group", position.group},           {"node_id", idText(position.node_id)},
              {"running", position.running},       {"ready", position.ready},
              {"leader", idText(position.leader)}, {"term", position.term},
              {"applied", position.applied},       {"committed", position.committed}}
             .dump() +
         "\n";
}

// The fields are all required: at throws for a missing key and get for a wrong type, and both end
// in the handler below.
GroupPosition parsePosition(const std::string& text) {
  try {
    const json document = json::parse(text);
    GroupPosition position;
    position.group = document.at("group").get<std::string>();
    position.node_id = idOf(document.at("node_id"));
    position.running = document.at("running").get<bool>();
    position.ready = document.at("ready").get<bool>();
    position.leader = idOf(document.at("leader"));
    position.term = document.at("term").get<uint64_t>();
    position.applied = document.at("applied").get<uint64_t>();
    position.committed = document.at("committed").get<uint64_t>();
    return position;
  } catch (const json::exception& e) {
    throw PositionError(std::string("position: ") + e.what());
  }
}

bool writePosition(const GroupPosition& position) {
  const std::string path =
      quelt_cu::rootPath(std::string(kPositionDirectory) + "/" + position.group + ".json");
  if (!quelt_cu::makeParentDirectories(path)) return false;
  // Placed beside the target so that the rename stays within one directory.
  const std::string temporary = path + ".new";
  const std::string text = positionText(position);
  {
    quelt_cu::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    // A short write counts as failure. The previous position then stays in place, and the next
    // call truncates the unfinished temporary file.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return false;
  }
  return ::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace quelt_rmf_peer
