// The module's failures: the thread's error object from the security
// layer's catalog, with the arguments each message takes.
#include <cstring>

#include "quelt/cu/error.h"
#include "quelt/sec/qzseclib_msg.h"
#include "security/MSS/lib/qzmss_internal.h"

namespace qzmss {
namespace {

// Sets the error object and gives the code back, so a caller can report and return in one
// statement. The arguments go on in the order given, so each wrapper below must match the
// conversions of its message text.
template <typename... Arguments>
qz_int32_t fail(qz_int32_t code, int message, Arguments... arguments) {
  cu_set_error_1(code, nullptr, QZSECLIB_CATALOG, QZSECLIB_SET, message,
                 qzseclib_message_text(message), arguments...);
  return code;
}

// Sizes and lengths in the messages' %d conversions.
int asInt(long long value) {
  // Out-of-range values stop at the limit instead of wrapping: 3000000000 is reported as
  // 2147483647, not as a negative number.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int>(value);
}

}  // namespace

// "/build/src/security/a.cc" becomes "src/security/a.cc". A null path gives an empty string, so
// the message always has text to format.
const char* sourceName(const char* path) {
  if (!path) return "";
  const char* src = std::strstr(path, "src");
  return src ? src : path;
}

// The message shows only the low 32 bits of the pointer; a null argument appears as 0.
qz_int32_t badParameter(const char* routine, int position, const void* value) {
  return fail(MSS_E_ARGUMENT, QZSECLIB_MSG_BAD_PARAMETER, routine, position,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)));
}

qz_int32_t badKeyType(qz_int32_t code, qz_uint32_t type) {
  return fail(code, QZSECLIB_MSG_BAD_KEY_TYPE, static_cast<unsigned>(type));
}

qz_int32_t noMemory(const char* site, long long size) {
  return fail(MSS_E_MEMORY, QZSECLIB_MSG_NO_MEMORY, site, asInt(size));
}

qz_int32_t badBuffer(const char* routine, long long length) {
  return fail(MSS_E_BUFFER, QZSECLIB_MSG_BAD_BUFFER, routine, asInt(length));
}

// file and line come from the macro at the failing call, so the message points there and not to
// this function.
qz_int32_t cipherFailed(const char* routine, int result, const char* file, int line) {
  return fail(MSS_E_CRYPTO, QZSECLIB_MSG_CIPHER_FAILED, routine, result, sourceName(file), line);
}

qz_int32_t badKeyValue(qz_uint32_t type, int decoded, const char* file, int line) {
  return fail(MSS_E_KEY, QZSECLIB_MSG_BAD_KEY_VALUE, static_cast<unsigned>(type), decoded,
              sourceName(file), line);
}

qz_int32_t badMessage(const char* file, int line) {
  return fail(MSS_E_CRYPTO, QZSECLIB_MSG_BAD_MESSAGE, sourceName(file), line);
}

// A key that cannot be decoded carries 29, while badKeyValue gives 27 for one whose value was read
// but does not fit.
qz_int32_t keyUndecoded(const char* file, int line) {
  return fail(MSS_E_CRYPTO, QZSECLIB_MSG_KEY_UNDECODED, sourceName(file), line);
}

}  // namespace qzmss
