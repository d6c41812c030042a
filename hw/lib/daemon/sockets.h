// The socket layer beneath the commands: a non-blocking connection to the
// daemon with a connect time-out, reads and writes with inactivity
// deadlines checked in 10-second slices (so stop flags are seen), and the
// reader of one whole, checked reply message.
#ifndef KELMO_HW_LIB_DAEMON_SOCKETS_H
#define KELMO_HW_LIB_DAEMON_SOCKETS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

enum class Direction { kRead, kWrite };

// A connected non-blocking descriptor, or -1, -4, -5 or -7.
int connect_sock();
// 1 ready without pending error, 0 time-out, -1 wait failed, -5 pending error.
int available(int sock, double seconds, Direction direction);
// time_out: 0 means socket_timeout, -1 none. Results 0 or a socket code.
int read_sock(int sock, bool diagnostics, uint8_t* buffer, size_t size,
              const std::atomic<int>* stop, long time_out);
int write_sock(int sock, const uint8_t* data, size_t length, bool dump = true);
// Reads one message into buffer (kFrameBufferSize bytes); L+3 or a code.
int read_sock_msg(int sock, bool diagnostics, uint8_t* buffer, const std::atomic<int>* stop,
                  long time_out);
// One trace line with the bytes ("w" written, anything else read).
void dump_buffer(const char* direction, const uint8_t* data, size_t length);

#endif
