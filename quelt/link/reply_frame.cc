/*
 * Checks a msgpack reply without building a value tree and swaps its id by copying bytes.
 * scanReply reads the top map itself, field by field, and runs Checker over each key and value
 * with one shared offset and value counter. It throws ProtocolError for what it finds malformed
 * and gives nothing for a payload that is not a plain reply. The RawReply it fills keeps the byte
 * range of the id, which reframeWithId cuts out of the same payload before writing a
 * length-prefixed frame.
 */
#include "quelt/link/reply_frame.h"

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <algorithm>
#include <msgpack.hpp>
#include <vector>

#include "quelt/link/message.h"

namespace quelt_link {

namespace {

// Top-level fields a reply is scanned with at most; a wider map is decoded.
constexpr uint32_t kMostScannedFields = 32;

// Walks one value as the decoder would, refusing what it refuses (keys that
// are not texts, a key twice in one map, nesting past the limit, extension
// types, too many values), and keeps what a top-level scalar was.
class Checker : public msgpack::v2::null_visitor {
 public:
  enum class Kind { kOther, kNil, kUnsigned, kSigned, kText };

  explicit Checker(size_t* values) : values_(values) {}
  void reset() { kind_ = Kind::kOther; }
  Kind kind() const { return kind_; }
  uint64_t unsignedValue() const { return unsigned_; }
  int64_t signedValue() const { return signed_; }
  std::string_view text() const { return text_; }

  bool visit_nil() { return scalar(Kind::kNil); }
  bool visit_boolean(bool) { return scalar(Kind::kOther); }
  bool visit_positive_integer(uint64_t v) {
    unsigned_ = v;
    return scalar(Kind::kUnsigned);
  }
  bool visit_negative_integer(int64_t v) {
    signed_ = v;
    return scalar(Kind::kSigned);
  }
  bool visit_float32(float) { return scalar(Kind::kOther); }
  bool visit_float64(double) { return scalar(Kind::kOther); }
  bool visit_str(const char* v, uint32_t size) {
    count();
    // Keys are views into the payload, which must outlive the scan. All open maps share keys_, and
    // each one's part starts at its keys_from.
    if (!levels_.empty() && levels_.back().in_key) keys_.emplace_back(v, size);
    if (levels_.empty()) {
      kind_ = Kind::kText;
      text_ = std::string_view(v, size);
    }
    return true;
  }
  bool visit_bin(const char*, uint32_t) { return scalar(Kind::kOther); }
  bool visit_ext(const char*, uint32_t) {
    throw ProtocolError("msgpack extension types are refused");
  }

  bool start_array(uint32_t) { return open(false); }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() {
    levels_.pop_back();
    return true;
  }
  bool start_map(uint32_t) { return open(true); }
  bool start_map_key() {
    levels_.back().in_key = true;
    return true;
  }
  bool end_map_key() {
    levels_.back().in_key = false;
    return true;
  }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() {
    // Inner maps have already removed their keys, so the tail from keys_from on is this map's
    // alone. Sorting puts equal keys side by side: in a field value {"a": {"b": 1, "b": 2}} the
    // inner map starts at 1, so both b are compared and a is left in place.
    auto first = keys_.begin() + static_cast<std::ptrdiff_t>(levels_.back().keys_from);
    std::sort(first, keys_.end());
    if (std::adjacent_find(first, keys_.end()) != keys_.end())
      throw ProtocolError("map key appears twice");
    keys_.erase(first, keys_.end());
    levels_.pop_back();
    return true;
  }

  void parse_error(size_t, size_t offset) {
    throw ProtocolError("malformed msgpack at byte " + std::to_string(offset));
  }
  void insufficient_bytes(size_t, size_t) { throw ProtocolError("truncated msgpack payload"); }

 private:
  struct Level {
    bool in_key = false;
    size_t keys_from = 0;
  };

  void count() {
    if (++*values_ > kMaxPayloadValues) throw ProtocolError("payload holds too many values");
  }
  bool scalar(Kind kind) {
    count();
    if (!levels_.empty() && levels_.back().in_key) throw ProtocolError("map key is not a text");
    // Only a value outside any container sets kind_, so the 5 in [5] leaves the field at kOther.
    if (levels_.empty()) kind_ = kind;
    return true;
  }
  bool open(bool map) {
    count();
    // The payload's own top map is one level of the limit.
    if (levels_.size() + 1 >= kMaxMessageDepth)
      throw ProtocolError("message nested deeper than the limit");
    if (!levels_.empty() && levels_.back().in_key) throw ProtocolError("map key is not a text");
    if (levels_.empty()) kind_ = Kind::kOther;
    levels_.push_back(Level{false, map ? keys_.size() : 0});
    return true;
  }

  size_t* values_;
  std::vector<Level> levels_;
  std::vector<std::string_view> keys_;
  Kind kind_ = Kind::kOther;
  uint64_t unsigned_ = 0;
  int64_t signed_ = 0;
  std::string_view text_;
};

// The field count of a map header at the start of the payload; nothing when
// the payload does not start with a map.
std::optional<uint32_t> mapHeader(std::string_view payload, size_t* offset) {
  if (payload.empty()) return std::nullopt;
  auto byte = [&](size_t at) {
    // char may be signed: without the step through unsigned char, 0xde could widen to 0xffffffde
    // and match no header.
    return static_cast<uint32_t>(static_cast<unsigned char>(payload[at]));
  };
  uint32_t first = byte(0);
  // The short form has the count in its low four bits: 0x83 is a map of 3 fields.
  if ((first & 0xf0) == 0x80) {
    *offset = 1;
    return first & 0x0f;
  }
  // The longer forms hold a big-endian count after the type byte: de 00 12 means 18 fields. A
  // header cut short gives nothing rather than an error.
  if (first == 0xde && payload.size() >= 3) {
    *offset = 3;
    return (byte(1) << 8) | byte(2);
  }
  if (first == 0xdf && payload.size() >= 5) {
    *offset = 5;
    return (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
  }
  return std::nullopt;
}

}  // namespace

std::optional<RawReply> scanReply(std::string_view payload) {
  if (payload.size() > kMaxFramePayload) throw ProtocolError("payload exceeds the frame limit");
  size_t offset = 0;
  std::optional<uint32_t> fields = mapHeader(payload, &offset);
  if (!fields || *fields > kMostScannedFields) return std::nullopt;
  // The top map is one value itself, and each key and field value adds more: {"id": 5, "t":
  // "reply"} reaches 5.
  size_t values = 1;
  Checker checker(&values);
  RawReply reply;
  bool have_id = false, is_reply = false, have_version = false;
  std::vector<std::string_view> keys;
  for (uint32_t i = 0; i < *fields; ++i) {
    checker.reset();
    msgpack::v2::parse(payload.data(), payload.size(), offset, checker);
    if (checker.kind() != Checker::Kind::kText) throw ProtocolError("map key is not a text");
    std::string_view key = checker.text();
    // The top map never passes through start_map, so Checker cannot see its repeated keys; they
    // are caught here.
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
      throw ProtocolError("map key appears twice");
    keys.push_back(key);
    checker.reset();
    // offset now stands on the value's first byte. In a payload starting 83 a2 69 64 07, the id
    // gets id_begin 4 and id_end 5.
    size_t begin = offset;
    msgpack::v2::parse(payload.data(), payload.size(), offset, checker);
    Checker::Kind kind = checker.kind();
    if (key == "id") {
      if (kind == Checker::Kind::kUnsigned) {
        reply.id = checker.unsignedValue();
      } else if (kind == Checker::Kind::kSigned && checker.signedValue() >= 0) {
        reply.id = static_cast<uint64_t>(checker.signedValue());
      } else {
        // Leaves at once, so the fields after this one have not been checked.
        return std::nullopt;
      }
      have_id = true;
      reply.id_begin = begin;
      reply.id_end = offset;
    } else if (key == "t") {
      is_reply = kind == Checker::Kind::kText && checker.text() == "reply";
    } else if (key == "v") {
      have_version =
          kind == Checker::Kind::kUnsigned && checker.unsignedValue() == kProtocolVersion;
    } else if (key == "error") {
      reply.has_error_field = true;
      reply.has_error = kind != Checker::Kind::kNil;
    } else if (key == "answers") {
      reply.has_answers = true;
    }
  }
  if (offset != payload.size()) throw ProtocolError("trailing bytes after the message");
  if (!have_id || !is_reply || !have_version) return std::nullopt;
  return reply;
}

// The reply must come from scanReply on this same payload, as its offsets fit no other bytes.
std::string reframeWithId(std::string_view payload, const RawReply& reply, uint64_t id) {
  std::string encoded_id;
  struct Sink {
    std::string* out;
    void write(const char* data, size_t size) { out->append(data, size); }
  } sink{&encoded_id};
  // The shortest form is chosen: 7 takes 1 byte, 300 takes 3 (cd 01 2c), the largest ids 9.
  msgpack::packer<Sink>(sink).pack_uint64(id);
  // The size changes with the id: 100 bytes with id 7 become 102 with id 300. The limit is
  // therefore checked again, although scanReply accepted the payload.
  size_t length = payload.size() - (reply.id_end - reply.id_begin) + encoded_id.size();
  if (length > kMaxFramePayload)
    throw ProtocolError("message of " + std::to_string(length) + " bytes exceeds the frame limit");
  std::string frame;
  frame.reserve(4 + length);
  // The length goes out highest byte first and does not count its own four bytes: 258 becomes 00
  // 00 01 02.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((length >> (8 * (3 - i))) & 0xff));
  frame.append(payload.substr(0, reply.id_begin));
  frame.append(encoded_id);
  frame.append(payload.substr(reply.id_end));
  return frame;
}

}  // namespace quelt_link
