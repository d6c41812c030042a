// Encoding: a value is its type code (one byte) and its body. Bodies:
//   none                        nothing
//   32-bit numbers              4 bytes, little-endian (floats by their bits)
//   64-bit numbers              8 bytes, little-endian
//   pointer types               a presence byte (0 = null pointer, 1 = present),
//                               then when present:
//     string                    u32 length, the bytes (no terminator, no NUL)
//     binary                    u32 length, the bytes
//     handle                    u32 header, u32 class id, u64 node, serial, stamp
//     structured data           u32 count, then count whole values (code + body)
//     array                     u32 count, then count bodies of the element type
#include "quelt/cu/value_codec.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "quelt/cu/owned_value.h"

namespace quelt_cu {

namespace {

// Structured data and arrays of structured data nest; deeper input is refused.
constexpr int kMaxDepth = 32;

constexpr unsigned char kAbsent = 0;
constexpr unsigned char kPresent = 1;

void putU8(std::string& out, unsigned char byte) {
  out.push_back(static_cast<char>(byte));
}

void putU32(std::string& out, uint32_t v) {
  // Shifting instead of copying memory fixes the byte order on every host: 0x01020304 is written
  // as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

void putBytes(std::string& out, const void* bytes, size_t length) {
  // The length prefix has 32 bits, so a longer run is refused before the cast could cut it. "ab"
  // becomes 02 00 00 00 61 62.
  if (length > UINT32_MAX) throw std::invalid_argument("value too long to encode");
  putU32(out, static_cast<uint32_t>(length));
  out.append(static_cast<const char*>(bytes), length);
}

void encodeBody(qz_data_type_t type, const qz_value_t& value, std::string& out, int depth);

void encodeWhole(qz_data_type_t type, const qz_value_t& value, std::string& out, int depth) {
  // Checked before the type is narrowed to one byte, so that no unknown code reaches the output.
  if (!cu_dtc_valid(type)) throw std::invalid_argument("cannot encode an unknown data type");
  putU8(out, static_cast<unsigned char>(type));
  encodeBody(type, value, out, depth);
}

void encodeBody(qz_data_type_t type, const qz_value_t& value, std::string& out, int depth) {
  // The outermost value has depth 0 and each nesting adds one. A number inside 32 nested
  // structured-data blocks sits at depth 32 and passes; inside 33 it is refused. decodeBody
  // applies the same limit, so nesting accepted here is accepted there.
  if (depth > kMaxDepth) throw std::invalid_argument("value nested too deeply to encode");
  const uint32_t flags = cu_dtc_flags(type);
  if (!(flags & CU_DTC_VALID)) throw std::invalid_argument("cannot encode an unknown data type");
  // Handles null for all pointer types at once; the cases below can dereference without a check of
  // their own.
  if (flags & CU_DTC_POINTER) {
    if (!value.ptr) {
      putU8(out, kAbsent);
      return;
    }
    putU8(out, kPresent);
  }
  switch (type) {
    case QZ_NONE:
      return;
    case QZ_INT32:
    case QZ_UINT32:
    case QZ_FLOAT32:
      // One path serves all three types because only the bits matter: the float 1.0 is 0x3F800000
      // and is written as 00 00 80 3F.
      putU32(out, value.val_uint32);
      return;
    case QZ_INT64:
    case QZ_UINT64:
    case QZ_FLOAT64:
      putU64(out, value.val_uint64);
      return;
    case QZ_CHAR_PTR:
      putBytes(out, value.ptr_char, strlen(value.ptr_char));
      return;
    case QZ_BINARY_PTR:
      putBytes(out, value.ptr_binary->data, value.ptr_binary->length);
      return;
    case QZ_RSRC_HANDLE_PTR: {
      const qz_resource_handle_t& h = *value.ptr_rsrc_handle;
      putU32(out, h.header);
      putU32(out, h.class_id);
      putU64(out, h.node_id);
      putU64(out, h.serial);
      putU64(out, h.stamp);
      return;
    }
    case QZ_SD_PTR: {
      const qz_structured_data_t& sd = *value.ptr_sd;
      putU32(out, sd.element_count);
      // Elements may differ in type, so each carries its own type code, unlike array elements.
      for (uint32_t i = 0; i < sd.element_count; ++i)
        encodeWhole(sd.elements[i].data_type, sd.elements[i].value, out, depth + 1);
      return;
    }
    // Only arrays get here: invalid codes were refused above and the other valid types have their
    // own case.
    default: {
      const qz_array_t& array = *value.ptr_array;
      const qz_data_type_t element_type = cu_dtc_element_type(type);
      putU32(out, array.element_count);
      // The element type follows from the array type and is not repeated. A UInt32 array of 1 and
      // 2 has the body 01, 02 00 00 00, 01 00 00 00, 02 00 00 00. Pointer elements still write a
      // presence byte, so null slots survive the round trip.
      for (uint32_t i = 0; i < array.element_count; ++i)
        encodeBody(element_type, array.elements[i], out, depth + 1);
      return;
    }
  }
}

// Reads from the front of a byte view; every read checks what remains.
class Reader {
 public:
  // Keeps a reference, not a copy: each read shortens the view of whoever made the Reader, which
  // is how decodeValue learns where the value ended.
  explicit Reader(std::string_view& input) : input_(input) {}

  unsigned char u8() { return static_cast<unsigned char>(take(1)[0]); }
  uint32_t u32() {
    std::string_view bytes = take(4);
    uint32_t v = 0;
    // Starts at the last byte, the most significant one, so 04 03 02 01 gives back 0x01020304.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
    return v;
  }
  uint64_t u64() {
    std::string_view bytes = take(8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
    return v;
  }
  std::string_view take(size_t length) {
    if (length > input_.size()) throw DecodeError("encoded value is truncated");
    // The result points into the input and is not a copy; whatever must outlive the input has to
    // be copied out of it.
    std::string_view front = input_.substr(0, length);
    input_.remove_prefix(length);
    return front;
  }
  // A count of items of at least min_item_bytes each; refuses a count that the
  // remaining input cannot hold, before anything is allocated for it.
  uint32_t count(size_t min_item_bytes) {
    uint32_t n = u32();
    // The product is taken in 64 bits, since 0x20000000 items of 8 bytes would wrap to 0 in 32.
    // With 12 bytes left, a count of 3 four-byte items passes and 4 is refused.
    if (static_cast<uint64_t>(n) * min_item_bytes > input_.size())
      throw DecodeError("encoded count exceeds the remaining input");
    return n;
  }

 private:
  std::string_view& input_;
};

// The fewest bytes one array element or structured-data element takes.
size_t minimumBodyBytes(qz_data_type_t type) {
  // These must be true lower bounds: a figure set too high would make Reader::count refuse valid
  // input.
  switch (type) {
    case QZ_NONE:
      return 0;
    case QZ_INT32:
    case QZ_UINT32:
    case QZ_FLOAT32:
      return 4;
    case QZ_INT64:
    case QZ_UINT64:
    case QZ_FLOAT64:
      return 8;
    default:
      return 1;  // the presence byte of a pointer type
  }
}

void* mustAllocate(void* pointer) {
  if (!pointer) throw std::bad_alloc();
  return pointer;
}

qz_value_t decodeBody(qz_data_type_t type, Reader& in, int depth);

qz_data_type_t decodeTypeCode(Reader& in) {
  unsigned char code = in.u8();
  // Tested before the cast, so the rest of the decoder sees only valid types. Table rows without
  // flags, such as code 0, are refused like codes beyond the table.
  if (!cu_dtc_valid(code)) throw DecodeError("unknown data type code in encoded value");
  return static_cast<qz_data_type_t>(code);
}

qz_value_t decodeBody(qz_data_type_t type, Reader& in, int depth) {
  if (depth > kMaxDepth) throw DecodeError("encoded value nested too deeply");
  qz_value_t value;
  // An absent pointer is returned as this zero value, and 32-bit types keep their unused half
  // zero.
  value.val_uint64 = 0;
  const uint32_t flags = cu_dtc_flags(type);
  if (flags & CU_DTC_POINTER) {
    unsigned char presence = in.u8();
    if (presence == kAbsent) return value;
    if (presence != kPresent) throw DecodeError("bad presence byte in encoded value");
  }
  switch (type) {
    case QZ_NONE:
      return value;
    case QZ_INT32:
    case QZ_UINT32:
    case QZ_FLOAT32:
      value.val_uint32 = in.u32();
      return value;
    case QZ_INT64:
    case QZ_UINT64:
    case QZ_FLOAT64:
      value.val_uint64 = in.u64();
      return value;
    case QZ_CHAR_PTR: {
      // The count is read first and consumes its four bytes, then that many bytes are taken as the
      // text.
      std::string_view text = in.take(in.count(1));
      // A C string would end at the NUL, so the decoded value would be shorter than its encoded
      // length says.
      if (text.find('\0') != std::string_view::npos)
        throw DecodeError("encoded string holds a NUL byte");
      // The view has no terminator, so cu_new_string cannot be used on it. The block comes from
      // malloc because cu_free_value releases it with free.
      char* copy = static_cast<char*>(mustAllocate(malloc(text.size() + 1)));
      memcpy(copy, text.data(), text.size());
      copy[text.size()] = '\0';
      value.ptr_char = copy;
      return value;
    }
    case QZ_BINARY_PTR: {
      std::string_view bytes = in.take(in.count(1));
      value.ptr_binary = static_cast<qz_binary_t*>(
          mustAllocate(cu_new_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))));
      return value;
    }
    case QZ_RSRC_HANDLE_PTR: {
      qz_resource_handle_t h;
      h.header = in.u32();
      h.class_id = in.u32();
      h.node_id = in.u64();
      h.serial = in.u64();
      h.stamp = in.u64();
      value.ptr_rsrc_handle = static_cast<qz_resource_handle_t*>(mustAllocate(cu_new_handle(&h)));
      return value;
    }
    case QZ_SD_PTR: {
      // Every element takes at least its type code, and a None element takes exactly that one
      // byte.
      uint32_t n = in.count(1);
      value.ptr_sd = static_cast<qz_structured_data_t*>(mustAllocate(cu_new_sd(n)));
      // Owns the block while the elements are decoded, since any nested decode may throw.
      OwnedValue guard(QZ_SD_PTR, value);
      for (uint32_t i = 0; i < n; ++i) {
        qz_data_type_t element_type = decodeTypeCode(in);
        qz_sd_element_t& element = value.ptr_sd->elements[i];
        // The type is stored only after the value is decoded. Until then the element keeps the
        // QZ_NONE set by cu_new_sd, so cleanup after a throw does not treat it as holding a
        // pointer.
        element.value = decodeBody(element_type, in, depth + 1);
        element.data_type = element_type;
      }
      return guard.release();
    }
    default: {
      const qz_data_type_t element_type = cu_dtc_element_type(type);
      // The bound depends on the element type: 8 bytes for each 64-bit number, but 1 for a pointer
      // type, whose null takes only the presence byte.
      uint32_t n = in.count(minimumBodyBytes(element_type));
      value.ptr_array = static_cast<qz_array_t*>(mustAllocate(cu_new_array(n)));
      OwnedValue guard(type, value);
      for (uint32_t i = 0; i < n; ++i)
        value.ptr_array->elements[i] = decodeBody(element_type, in, depth + 1);
      // Ownership passes from the guard to the caller, which must free the value.
      return guard.release();
    }
  }
}

}  // namespace

void encodeValue(qz_data_type_t type, const qz_value_t& value, std::string& out) {
  // Appends to what out already holds, so several values can be written one after another. If
  // encoding throws, out may keep the part written so far.
  encodeWhole(type, value, out, 0);
}

std::string encodeValue(qz_data_type_t type, const qz_value_t& value) {
  std::string out;
  encodeWhole(type, value, out, 0);
  return out;
}

qz_value_t decodeValue(qz_data_type_t type, std::string_view& input) {
  // Decoding works on a copy of the view, and input moves past the value only on success. After a
  // throw the caller's view still starts at the same byte.
  std::string_view rest = input;
  Reader in(rest);
  if (decodeTypeCode(in) != type) throw DecodeError("encoded value has another data type");
  qz_value_t value = decodeBody(type, in, 0);
  input = rest;
  return value;
}

qz_value_t decodeValue(qz_data_type_t type, const std::string& bytes) {
  std::string_view input(bytes);
  qz_value_t value = decodeValue(type, input);
  // This overload wants the string to hold exactly one value. The decoded value is still a bare C
  // value without an owner, so it has to be freed before the throw.
  if (!input.empty()) {
    cu_free_value(type, &value);
    throw DecodeError("trailing bytes after encoded value");
  }
  return value;
}

}  // namespace quelt_cu
