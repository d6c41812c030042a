// Time as the library sees it: seconds of the stand-in clock (which
// QUELT_TIME_SCALE may speed up), turned into real waits where the library
// blocks in poll().
#ifndef KELMO_HW_LIB_DAEMON_TIMING_H
#define KELMO_HW_LIB_DAEMON_TIMING_H

#include <chrono>

#include "quelt/cu/clock.h"

// Now, in clock seconds since the epoch (fractional).
inline double clock_seconds() {
  return std::chrono::duration<double>(quelt_cu::processClock().now().time_since_epoch()).count();
}

// Real milliseconds that a wait of the given clock seconds takes (at least
// 1 for a positive wait).
inline int real_milliseconds(double seconds) {
  double scale = 1.0;
  if (auto* scaled = dynamic_cast<const quelt_cu::ScaledClock*>(&quelt_cu::processClock()))
    scale = scaled->scale();
  double ms = seconds * 1000.0 * scale;
  if (seconds > 0 && ms < 1) return 1;
  return ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

// Sleeps the given clock seconds.
inline void pause_seconds(double seconds) {
  quelt_cu::sleepFor(
      std::chrono::duration_cast<quelt_cu::Duration>(std::chrono::duration<double>(seconds)));
}

#endif
