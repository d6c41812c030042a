// The subsystem controller's requests: stop, refresh and trace switching for
// qznoxeld itself (subsystem "qznoxel") or for a resource manager by name,
// delivered over the local link to qznoxeld, which serves or forwards them.
#ifndef QUELT_SRC_SRC_H
#define QUELT_SRC_SRC_H

#include <stdint.h>

#ifdef __cplusplus
#include <chrono>
#include <string>

namespace quelt_src {

enum class Request { kStop, kRefresh, kTraceOn, kTraceOff };

// The request's name on the link ("stop", "refresh", "trace_on", "trace_off").
const char* requestName(Request request);

struct Result {
  bool delivered = false;  // sent, and answered without an error
  std::string message;     // why not, when not
};

// Sends the request to the subsystem and waits (at most limit, real time)
// for qznoxeld's answer.
Result sendRequest(const std::string& subsystem, Request request,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quelt_src

extern "C" {
#endif

/* The codes of a request record's second number. */
#define TROSK_REQUEST_CLASS 17 /* first number: a subsystem request */
#define TROSK_STOP 2
#define TROSK_TRACE_ON 3
#define TROSK_TRACE_OFF 4
#define TROSK_REFRESH 5
/* Size of a request record: four 16-bit numbers and a 30-byte object name. */
#define TROSK_REQUEST_SIZE 38
#define TROSK_HOST_SIZE 256
#define TROSK_SUBSYSTEM_SIZE 30

/* Sends one request record to a subsystem of this node: host (empty or NULL:
 * this host; another host is refused), subsystem name (up to 30 bytes),
 * flags (0), the record's length and the record (numbers in the machine's
 * byte order: TROSK_REQUEST_CLASS, the request code, 0, 0, the object name),
 * then the reply buffer: *reply_length (16-bit) holds its size on input and
 * the length of the reply text written on output; reserved is unused, and
 * *continuation (may be NULL) is set to 0, meaning no further reply.
 * Returns 0 when qznoxeld took the request and answered without an error,
 * -1 otherwise (the reply text, when there is room, says why). */
int trosksrqt(const char* host, const char* subsystem, int flags, int request_length,
              const void* request, uint16_t* reply_length, void* reply, void* reserved,
              int* continuation);

/* The same for a request by name ("stop", "refresh", "trace_on",
 * "trace_off"): 0 delivered and answered without error, -1 otherwise. */
int trosksrqt_named(const char* subsystem, const char* request);

#ifdef __cplusplus
}
#endif

#endif
