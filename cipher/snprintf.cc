// The bounded formatter of the library.
#include <cstdarg>
#include <cstdio>

#include "cipher/vrisk.h"

// Formats into the caller's buffer and returns the text length, or -1 when the text was cut, which
// still leaves it terminated.
int Vrisk_snprintf(char* buffer, int size, const char* format, ...) {
  if (size <= 0 || buffer == nullptr) return -1;
  buffer[0] = '\0';
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(buffer, static_cast<size_t>(size), format, arguments);
  va_end(arguments);
  return length < size ? length : -1;
}
