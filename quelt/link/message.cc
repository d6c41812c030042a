// The value tree of the link, its msgpack frames and the conversions of
// platform values. Decoding goes through a visitor that builds the tree as
// the parser walks the bytes, so nothing is allocated for what a length
// field merely announces: memory follows the bytes actually present.
#include "quelt/link/message.h"

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <algorithm>
#include <cstring>
#include <limits>
#include <msgpack.hpp>
#include <vector>

#include "quelt/cu/value_codec.h"

namespace quelt_link {

namespace {

// Nesting is bounded on both sides: pack() counts levels as it recurses, and TreeBuilder checks
// its stack of open containers before it pushes another.
constexpr size_t kMaxDepth = kMaxMessageDepth;
constexpr size_t kLengthSize = 4;

[[noreturn]] void expected(const char* what) {
  throw ProtocolError(std::string("expected ") + what);
}

// The length is big-endian, so the bytes 00 00 01 2c read as 300. Going through unsigned char
// matters: a plain char of 0x80 or more may be negative and would set all the higher bits when
// widened.
uint32_t readLength(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void checkLength(uint32_t length, size_t most = kMaxFramePayload) {
  if (length > most)
    throw ProtocolError("frame length " + std::to_string(length) + " exceeds the limit of " +
                        std::to_string(most) + " bytes");
}

// Appends what the packer writes to a string.
struct StringSink {
  std::string* out;
  void write(const char* data, size_t size) { out->append(data, size); }
};

// The root has depth 1 and every value counts, scalars too, so a scalar inside kMaxDepth nested
// containers is refused here although TreeBuilder, which counts only containers, would accept it.
// Whatever passes here therefore passes the depth check of the decoder.
void pack(msgpack::packer<StringSink>& packer, const Value& value, size_t depth) {
  if (depth > kMaxDepth) throw ProtocolError("message nested deeper than the limit");
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          packer.pack_nil();
        } else if constexpr (std::is_same_v<T, bool>) {
          held ? packer.pack_true() : packer.pack_false();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // msgpack writes a non-negative signed number in the same form as an unsigned one, so
          // Value(int64_t 5) comes back holding uint64_t 5. asInt() and asUint() accept either
          // alternative for that reason.
          packer.pack_int64(held);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          packer.pack_uint64(held);
        } else if constexpr (std::is_same_v<T, double>) {
          packer.pack_double(held);
        } else if constexpr (std::is_same_v<T, std::string>) {
          packer.pack_str(static_cast<uint32_t>(held.size()));
          packer.pack_str_body(held.data(), static_cast<uint32_t>(held.size()));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          packer.pack_bin(static_cast<uint32_t>(held.data.size()));
          packer.pack_bin_body(held.data.data(), static_cast<uint32_t>(held.data.size()));
        } else if constexpr (std::is_same_v<T, Array>) {
          packer.pack_array(static_cast<uint32_t>(held.size()));
          for (const Value& item : held) pack(packer, item, depth + 1);
        } else {
          packer.pack_map(static_cast<uint32_t>(held.size()));
          for (const auto& [key, item] : held) {
            packer.pack_str(static_cast<uint32_t>(key.size()));
            packer.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
            pack(packer, item, depth + 1);
          }
        }
      },
      value.storage());
}

// Builds a Value while the parser walks the payload. Every fault throws.
class TreeBuilder : public msgpack::v2::null_visitor {
 public:
  explicit TreeBuilder(size_t most_bytes) : most_bytes_(most_bytes) {}
  void init() {}
  bool visit_nil() { return place(Value()); }
  bool visit_boolean(bool v) { return place(Value(v)); }
  bool visit_positive_integer(uint64_t v) { return place(Value(v)); }
  bool visit_negative_integer(int64_t v) { return place(Value(v)); }
  bool visit_float32(float v) { return place(Value(static_cast<double>(v))); }
  bool visit_float64(double v) { return place(Value(v)); }
  bool visit_str(const char* v, uint32_t size) {
    // The charge comes before the copy, so a text over the budget is refused before memory is
    // taken for it. place() then adds sizeof(Value) on top of the text's own bytes.
    charge(size);
    return place(Value(std::string(v, size)));
  }
  bool visit_bin(const char* v, uint32_t size) {
    charge(size);
    return place(Value(Bytes{std::string(v, size)}));
  }
  bool visit_ext(const char*, uint32_t) {
    throw ProtocolError("msgpack extension types are refused");
  }

  bool start_array(uint32_t) { return open(Value(Array())); }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return close(); }
  bool start_map(uint32_t) { return open(Value(Map())); }
  bool start_map_key() {
    // The parser reports a key through the same visit calls as any other value; this flag is how
    // place() tells a key from the value that follows it.
    open_.back().in_key = true;
    return true;
  }
  bool end_map_key() {
    open_.back().in_key = false;
    return true;
  }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() { return close(); }

  // Throwing here and in insufficient_bytes() carries the fault straight out of the parser, so
  // decodePayload() does not need to look at the parser's return value.
  void parse_error(size_t, size_t offset) {
    throw ProtocolError("malformed msgpack at byte " + std::to_string(offset));
  }
  void insufficient_bytes(size_t, size_t) { throw ProtocolError("truncated msgpack payload"); }

  Value take() { return std::move(root_); }
  bool done() const { return have_root_; }
  size_t bytes() const { return bytes_; }

 private:
  // key holds the map key that was read last until its value arrives; it stays empty for arrays.
  struct Open {
    Value container;
    bool in_key = false;
    std::optional<std::string> key;
  };

  // Keys and containers count as values too: {"a":1} makes three, the key, the number and the map,
  // and is charged three times sizeof(Value) plus one byte for the text.
  void count() {
    if (++values_ > kMaxPayloadValues) throw ProtocolError("payload holds too many values");
    charge(sizeof(Value));
  }

  // Memory the decoded form takes, checked as it grows.
  void charge(size_t bytes) {
    bytes_ += bytes;
    if (bytes_ > most_bytes_)
      throw ProtocolError("the decoded message would take more than " +
                          std::to_string(most_bytes_) + " bytes");
  }

  // Takes a finished value to where it belongs: the root when no container is open, the end of an
  // open array, or the key or value slot of an open map.
  bool place(Value value) {
    count();
    if (open_.empty()) {
      if (have_root_) throw ProtocolError("trailing bytes after the message");
      root_ = std::move(value);
      have_root_ = true;
      return true;
    }
    Open& top = open_.back();
    if (top.container.isArray()) {
      top.container.asArray().push_back(std::move(value));
    } else if (top.in_key) {
      if (!value.isString()) throw ProtocolError("map key is not a text");
      top.key = value.asString();
    } else {
      if (!top.key) throw ProtocolError("map value without a key");
      // emplace() leaves an existing entry alone and reports false, so a repeated key is refused
      // rather than one of its two values being dropped silently.
      if (!top.container.asMap().emplace(std::move(*top.key), std::move(value)).second)
        throw ProtocolError("map key appears twice");
      // Moving the text out leaves the optional engaged, so without the reset the check for a
      // missing key would no longer work for the next value.
      top.key.reset();
    }
    return true;
  }

  bool open(Value container) {
    if (open_.size() >= kMaxDepth) throw ProtocolError("message nested deeper than the limit");
    // place() would refuse a container used as a key as well, but only once it had been built
    // completely.
    if (!open_.empty() && open_.back().in_key) throw ProtocolError("map key is not a text");
    open_.push_back(Open{std::move(container), false, std::nullopt});
    return true;
  }

  bool close() {
    // The container is moved out before pop_back() destroys its entry, and the entry is popped
    // before place() runs, so that place() sees the parent on top, or an empty stack for the root.
    Value container = std::move(open_.back().container);
    open_.pop_back();
    // The container itself was not yet counted: count it as it is placed.
    return place(std::move(container));
  }

  std::vector<Open> open_;
  Value root_;
  bool have_root_ = false;
  size_t values_ = 0;
  const size_t most_bytes_;
  size_t bytes_ = 0;
};

}  // namespace

bool Value::asBool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  expected("a boolean");
}

// An unsigned number converts only when it fits: 9223372036854775807 is returned, while
// 9223372036854775808 is refused instead of turning negative.
int64_t Value::asInt() const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(*u);
  }
  expected("a signed integer");
}

uint64_t Value::asUint() const {
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return *u;
  if (const int64_t* i = std::get_if<int64_t>(&v_)) {
    if (*i >= 0) return static_cast<uint64_t>(*i);
  }
  expected("a non-negative integer");
}

// Integers are accepted as well, but beyond 2^53 a double cannot hold each one exactly, so large
// ones may be rounded.
double Value::asDouble() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  expected("a number");
}

// The reference points into this Value and is good only while the Value lives unchanged;
// errorFromValue() keeps C string pointers obtained this way.
const std::string& Value::asString() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  expected("a text");
}

const Bytes& Value::asBytes() const {
  if (const Bytes* b = std::get_if<Bytes>(&v_)) return *b;
  expected("bytes");
}

const Array& Value::asArray() const {
  if (const Array* a = std::get_if<Array>(&v_)) return *a;
  expected("an array");
}

const Map& Value::asMap() const {
  if (const Map* m = std::get_if<Map>(&v_)) return *m;
  expected("a map");
}

Array& Value::asArray() {
  if (Array* a = std::get_if<Array>(&v_)) return *a;
  expected("an array");
}

Map& Value::asMap() {
  if (Map* m = std::get_if<Map>(&v_)) return *m;
  expected("a map");
}

// A field that is present but nil counts as found; only an absent one throws. Use find() for a
// field that may be left out.
const Value& Value::at(const std::string& key) const {
  const Value* found = find(key);
  if (!found) throw ProtocolError("missing field \"" + key + "\"");
  return *found;
}

// Null means the key is absent. A Value that is not a map throws instead, through asMap().
const Value* Value::find(const std::string& key) const {
  const Map& map = asMap();
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// A nil Value turns into an empty map on first use and a missing key gets a nil entry, which is
// what lets messages be built by assignment. Any other kind of Value throws.
Value& Value::operator[](const std::string& key) {
  if (isNil()) v_ = Map();
  return asMap()[key];
}

std::string encodeFrame(const Value& message) {
  // Room for the length is reserved first and filled in at the end, since the size of the payload
  // is known only after packing.
  std::string frame(kLengthSize, '\0');
  StringSink sink{&frame};
  msgpack::packer<StringSink> packer(sink);
  pack(packer, message, 1);
  size_t length = frame.size() - kLengthSize;
  if (length > kMaxFramePayload)
    throw FrameLimitError("message of " + std::to_string(length) +
                          " bytes exceeds the frame limit");
  // Writes the length with its highest byte first, the order readLength() expects: 300 becomes 00
  // 00 01 2c.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
  return frame;
}

// Accepts exactly one map that fills the whole payload. The tree holds copies of the texts and
// bytes, so it does not depend on the payload's memory afterwards. decoded may be null and is set
// only on success; Connection::takeDecoded charges that amount to the shared budget.
Value decodePayload(std::string_view payload, size_t most_decoded, size_t* decoded) {
  if (payload.size() > kMaxFramePayload) throw ProtocolError("payload exceeds the frame limit");
  TreeBuilder builder(most_decoded);
  size_t offset = 0;
  msgpack::v2::parse(payload.data(), payload.size(), offset, builder);
  if (!builder.done()) throw ProtocolError("truncated msgpack payload");
  // The parser stops after one complete object, so bytes behind it show up only as an offset short
  // of the payload's end.
  if (offset != payload.size()) throw ProtocolError("trailing bytes after the message");
  Value message = builder.take();
  if (!message.isMap()) throw ProtocolError("message is not a map");
  if (decoded) *decoded = builder.bytes();
  return message;
}

// offset_ is the start of the first frame not yet taken, and checked_ is where the next unchecked
// length begins. checked_ never falls behind offset_, but can lie past the end of the buffer:
// after 6 bytes of a frame with a payload of 10, it is already 14.
void FrameDecoder::feed(const char* data, size_t size) {
  if (broken_) throw ProtocolError("the stream is broken");
  // Drop what was taken before growing the buffer again.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    // Waiting until about half the buffer is used up keeps the bytes moved by an erase near or
    // below the number dropped, instead of shifting the rest for every small frame.
    buffer_.erase(0, offset_);
    checked_ -= offset_;
    offset_ = 0;
  }
  buffer_.append(data, size);
  // Check every length already readable, so an oversized frame is refused
  // before its payload is collected.
  while (checked_ + kLengthSize <= buffer_.size()) {
    uint32_t length = readLength(buffer_.data() + checked_);
    if (length > frame_limit_) {
      // The flag is set before checkLength() throws. From then on the decoder gives out nothing
      // more, not even complete frames that stand ahead of the oversized one.
      broken_ = true;
      checkLength(length, frame_limit_);
    }
    checked_ += kLengthSize + length;
  }
}

// The view points into buffer_ and ends with the next feed() or skipPayload(). A frame of length 0
// gives an empty view, which is different from nullopt for an incomplete frame.
std::optional<std::string_view> FrameDecoder::peekPayload() const {
  if (broken_) throw ProtocolError("the stream is broken");
  // Testing for the four length bytes first also keeps the unsigned subtraction below from
  // wrapping around.
  if (buffer_.size() - offset_ < kLengthSize) return std::nullopt;
  uint32_t length = readLength(buffer_.data() + offset_);
  if (buffer_.size() - offset_ - kLengthSize < length) return std::nullopt;
  return std::string_view(buffer_.data() + offset_ + kLengthSize, length);
}

// length must be the size of the payload just peeked. When the buffer is used up exactly, all
// positions go back to 0 together; leaving checked_ behind would make feed() skip the length of
// the next frame.
void FrameDecoder::skipPayload(size_t length) {
  offset_ += kLengthSize + length;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
    checked_ = 0;
  }
}

// The limit can be lowered but not raised above kMaxFramePayload. It applies to lengths that
// feed() checks from now on, not to frames it has already let through.
void FrameDecoder::setFrameLimit(size_t most) {
  frame_limit_ = std::min(most, kMaxFramePayload);
}

bool FrameDecoder::next(Value& message, size_t most_decoded, size_t* decoded) {
  std::optional<std::string_view> payload = peekPayload();
  if (!payload) return false;
  try {
    message = decodePayload(*payload, most_decoded, decoded);
  } catch (...) {
    // Any failure, running over the decoding budget included, ends the use of this stream: the
    // frame stays in place and later calls throw.
    broken_ = true;
    throw;
  }
  skipPayload(payload->size());
  return true;
}

bool FrameDecoder::nextPayload(std::string& payload) {
  std::optional<std::string_view> next = peekPayload();
  if (!next) return false;
  // The payload is handed over undecoded. It must be copied before skipPayload(), which may clear
  // the buffer that the view points into.
  payload.assign(next->data(), next->size());
  skipPayload(next->size());
  return true;
}

bool FrameDecoder::hasFrame() const {
  // A broken stream reports a frame so that the caller goes on to take it and meets the exception,
  // rather than waiting for more input.
  if (broken_) return true;
  if (buffer_.size() - offset_ < kLengthSize) return false;
  return buffer_.size() - offset_ - kLengthSize >= readLength(buffer_.data() + offset_);
}

Value newMessage(const std::string& type) {
  Value message(Map{});
  message["v"] = Value(kProtocolVersion);
  message["t"] = Value(type);
  return message;
}

// The version is checked before the type is read, so a message of another version is refused
// whatever its other fields are. The returned text lives inside message.
const std::string& messageType(const Value& message) {
  const Value& version = message.at("v");
  uint64_t number = version.asUint();
  if (number != kProtocolVersion)
    throw ProtocolError("protocol version " + std::to_string(number) + " is not supported");
  return message.at("t").asString();
}

Value fromQzValue(qz_data_type_t type, const qz_value_t& value) {
  return Value(
      Array{Value(static_cast<uint64_t>(type)), Value(Bytes{quelt_cu::encodeValue(type, value)})});
}

Value fromOwned(const quelt_cu::OwnedValue& value) {
  return fromQzValue(value.type(), value.value());
}

quelt_cu::OwnedValue toOwned(const Value& value) {
  const Array& pair = value.asArray();
  if (pair.size() != 2) throw ProtocolError("a typed value is not [type, bytes]");
  uint64_t type = pair[0].asUint();
  // The range test runs first, so a huge number is refused before the casts to int and to the enum
  // could cut it down to a valid type.
  if (type >= QZ_DATA_TYPE_COUNT || !cu_dtc_valid(static_cast<int>(type)))
    throw ProtocolError("unknown data type " + std::to_string(type));
  try {
    auto data_type = static_cast<qz_data_type_t>(type);
    return quelt_cu::OwnedValue(data_type,
                                quelt_cu::decodeValue(data_type, pair[1].asBytes().data));
  } catch (const quelt_cu::DecodeError& error) {
    // Codec faults are turned into ProtocolError, so malformed input from the peer arrives as the
    // same exception as a framing or msgpack fault.
    throw ProtocolError(std::string("malformed value: ") + error.what());
  }
}

// A handle travels as bare bytes without the type number that fromQzValue() adds, so the receiver
// has to know from the field that it is one.
Value fromHandle(const qz_resource_handle_t& handle) {
  qz_value_t value;
  value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
  return Value(Bytes{quelt_cu::encodeValue(QZ_RSRC_HANDLE_PTR, value)});
}

qz_resource_handle_t toHandle(const Value& value) {
  try {
    quelt_cu::OwnedValue decoded(QZ_RSRC_HANDLE_PTR,
                                 quelt_cu::decodeValue(QZ_RSRC_HANDLE_PTR, value.asBytes().data));
    if (!decoded.value().ptr_rsrc_handle) throw ProtocolError("malformed handle");
    // The handle is returned by value because decoded, which the pointer belongs to, ends with
    // this scope.
    return *decoded.value().ptr_rsrc_handle;
  } catch (const quelt_cu::DecodeError& error) {
    throw ProtocolError(std::string("malformed handle: ") + error.what());
  }
}

namespace {

// A null pointer becomes nil and an empty text stays a text, so the two remain distinct across the
// link.
Value optionalText(const char* text) {
  return text ? Value(text) : Value();
}

// An absent field and a nil one both give null. Otherwise the pointer refers to the text inside
// the Value and must not outlive it.
const char* optionalText(const Value* value) {
  if (!value || value->isNil()) return nullptr;
  return value->asString().c_str();
}

// Numbers travel as 64 bits, so one such as 2147483648 has to be refused here rather than wrap to
// a negative id in the cast.
int32_t int32Field(const Value& map, const char* key) {
  int64_t number = map.at(key).asInt();
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    throw ProtocolError(std::string("field \"") + key + "\" is out of range");
  return static_cast<int32_t>(number);
}

}  // namespace

// No error is sent as nil, which errorFromValue() turns back into null. Arguments go as [kind,
// text] pairs in their order; one without a text is sent with an empty one.
Value fromError(const cu_error_t* err) {
  if (!err) return Value();
  Array args;
  for (int i = 0; i < cu_error_arg_count(err); ++i) {
    const char* text = cu_error_arg_text(err, i);
    args.push_back(Value(
        Array{Value(static_cast<int64_t>(cu_error_arg_kind(err, i))), Value(text ? text : "")}));
  }
  Value out(Map{});
  out["eid"] = Value(static_cast<int64_t>(cu_error_id(err)));
  out["ffdc"] = optionalText(cu_error_ffdc_id(err));
  out["cat"] = optionalText(cu_error_catalog(err));
  out["set"] = Value(static_cast<int64_t>(cu_error_set(err)));
  out["num"] = Value(static_cast<int64_t>(cu_error_msg_num(err)));
  out["text"] = optionalText(cu_error_default_text(err));
  out["args"] = Value(std::move(args));
  return out;
}

cu_error_t* errorFromValue(const Value& value) {
  if (value.isNil()) return nullptr;
  const Array& args = value.at("args").asArray();
  std::vector<cu_arg_kind_t> kinds;
  // These pointers refer to texts inside value, which outlives the call that builds the error.
  // kinds and texts grow together, so one index describes one argument in both.
  std::vector<const char*> texts;
  for (const Value& arg : args) {
    const Array& pair = arg.asArray();
    if (pair.size() != 2) throw ProtocolError("an error argument is not [kind, text]");
    uint64_t kind = pair[0].asUint();
    if (kind < CU_ARG_INT || kind > CU_ARG_POINTER)
      throw ProtocolError("unknown error argument kind " + std::to_string(kind));
    kinds.push_back(static_cast<cu_arg_kind_t>(kind));
    texts.push_back(pair[1].asString().c_str());
  }
  // text must be present, though it may be nil and then counts as empty, whereas ffdc and cat are
  // looked up with find() and may be missing altogether.
  const char* text = optionalText(&value.at("text"));
  cu_error_t* err = cu_make_error_1(int32Field(value, "eid"), optionalText(value.find("ffdc")),
                                    optionalText(value.find("cat")), int32Field(value, "set"),
                                    int32Field(value, "num"), text ? text : "", kinds.data(),
                                    texts.data(), static_cast<int>(kinds.size()));
  if (!err) throw ProtocolError("the error object does not fit its text");
  return err;
}

}  // namespace quelt_link
