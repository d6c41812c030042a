// Messages of the link: a small dynamic value tree (the in-memory form of a
// msgpack map), its frame encoding, and the conversions of the platform's
// values, handles and error objects. See quelt/link/PROTOCOL.md.
#ifndef QUELT_LINK_MESSAGE_H
#define QUELT_LINK_MESSAGE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quelt/cu/error.h"
#include "quelt/cu/owned_value.h"
#include "quelt/cu/values.h"

namespace quelt_link {

constexpr uint32_t kProtocolVersion = 1;
constexpr size_t kMaxFramePayload = 16u << 20;
// Containers one payload may nest, its top map included.
constexpr size_t kMaxMessageDepth = 64;
// Most values one payload may hold, containers and map keys included:
// bounds the memory a hostile frame of many tiny values can make the
// receiver spend.
constexpr size_t kMaxPayloadValues = 1u << 20;

// A message or a frame that breaks the protocol.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message whose payload would pass kMaxFramePayload: it cannot be sent.
class FrameLimitError : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Value;
using Array = std::vector<Value>;
using Map = std::map<std::string, Value>;

// Nil, bool, signed or unsigned integer, double, text, bytes, array or map.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, Array, Map>;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(uint32_t u) : v_(static_cast<uint64_t>(u)) {}
  Value(uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Map m) : v_(std::move(m)) {}

  bool isNil() const { return std::holds_alternative<std::monostate>(v_); }
  bool isMap() const { return std::holds_alternative<Map>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }

  // Typed access; each throws ProtocolError naming what was expected.
  bool asBool() const;
  int64_t asInt() const;    // any integer that fits int64
  uint64_t asUint() const;  // any non-negative integer
  double asDouble() const;
  const std::string& asString() const;
  const Bytes& asBytes() const;
  const Array& asArray() const;
  const Map& asMap() const;
  Array& asArray();
  Map& asMap();

  // Map members. at() throws ProtocolError for a missing key; find() gives
  // nullptr; a nil member counts as present for at() and find().
  const Value& at(const std::string& key) const;
  const Value* find(const std::string& key) const;
  Value& operator[](const std::string& key);  // makes this a map when nil

  const Storage& storage() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// A frame: 4-byte big-endian length and the msgpack payload of the value.
// Throws FrameLimitError when the payload would exceed kMaxFramePayload.
std::string encodeFrame(const Value& message);
// Decodes one payload (without the length). Throws ProtocolError on
// malformed msgpack, trailing bytes, nesting deeper than 64, a payload that
// is not a map, or one whose decoded form would take more than
// most_decoded bytes (each value counted at sizeof(Value), texts and bytes
// at their length); *decoded, when given, gets that count.
Value decodePayload(std::string_view payload, size_t most_decoded = SIZE_MAX,
                    size_t* decoded = nullptr);

// Collects frames from a byte stream fed in arbitrary pieces.
class FrameDecoder {
 public:
  // Appends received bytes. Throws ProtocolError as soon as an announced
  // length exceeds the frame limit (kMaxFramePayload unless lowered).
  void feed(const char* data, size_t size);
  // Lengths announced from now on are checked against most (at most
  // kMaxFramePayload).
  void setFrameLimit(size_t most);
  // The next complete message, or false when none is complete yet. Throws
  // ProtocolError for a payload that does not decode (within most_decoded,
  // as decodePayload); the decoder is then unusable (the connection must be
  // closed).
  bool next(Value& message, size_t most_decoded = SIZE_MAX, size_t* decoded = nullptr);
  // The same without decoding: the next complete payload (without its
  // length), or false when none is complete yet.
  bool nextPayload(std::string& payload);
  // True when a whole frame is collected and next would give it (or throw).
  bool hasFrame() const;
  // Bytes received and not yet taken as messages.
  size_t pending() const { return buffer_.size() - offset_; }

 private:
  // The first complete payload, not yet taken; throws when broken.
  std::optional<std::string_view> peekPayload() const;
  // Takes the first payload, of that length.
  void skipPayload(size_t length);

  std::string buffer_;
  size_t offset_ = 0;   // start of the first frame not yet taken
  size_t checked_ = 0;  // start of the first frame whose length is not yet checked
  size_t frame_limit_ = kMaxFramePayload;
  bool broken_ = false;
};

// A new message {"v": version, "t": type}.
Value newMessage(const std::string& type);
// Checks "v" and "t" and returns the type. Throws ProtocolError.
const std::string& messageType(const Value& message);

// Typed platform values as [type, bytes].
Value fromQzValue(qz_data_type_t type, const qz_value_t& value);
Value fromOwned(const quelt_cu::OwnedValue& value);
// Throws ProtocolError for a malformed value.
quelt_cu::OwnedValue toOwned(const Value& value);
Value fromHandle(const qz_resource_handle_t& handle);
qz_resource_handle_t toHandle(const Value& value);

// Error objects; nil for nullptr.
Value fromError(const cu_error_t* err);

// What did not fit one frame on its way to its reader.
enum class OverLimit { kAnswer, kForwardedRequest };
// The error object (as fromError gives it) that a request gets in place of
// what could not fit one frame; it names the limit.
Value frameLimitError(OverLimit what);
// A new error object the caller releases (nullptr for nil). Throws
// ProtocolError for a malformed map.
cu_error_t* errorFromValue(const Value& value);

}  // namespace quelt_link

#endif
