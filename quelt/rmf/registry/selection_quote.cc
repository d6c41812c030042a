// Building selection texts: quoting values as literals, printf-like assembly.
#include <stdarg.h>
#include <stdio.h>

#include "quelt/rmf/selection.h"

namespace quelt_rmf {

// The tokenizer's quoted() turns the result back into the same bytes. Single quotes and bytes from
// 0x80 up pass through unescaped.
std::string quoteSelectionString(std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted.push_back('"');
  for (char c : value) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        // Testing the unsigned byte matters: where char is signed, bytes from 0x80 up would count
        // as below 0x20.
        if (byte < 0x20 || byte == 0x7f) {
          quoted += "\\x";
          quoted.push_back(kHex[byte >> 4]);
          quoted.push_back(kHex[byte & 0xf]);
        } else {
          quoted.push_back(c);
        }
    }
  }
  quoted.push_back('"');
  return quoted;
}

// The result fits between the braces of IN, and an empty span gives an empty text. A quoted value
// is never empty, so list.empty() holds only before the first.
std::string quoteSelectionList(std::span<const std::string> values) {
  std::string list;
  for (const std::string& value : values) {
    if (!list.empty()) list += ", ";
    list += quoteSelectionString(value);
  }
  return list;
}

std::string formatSelection(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring call uses up args, so the writing call needs its own copy.
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    throw RMSelectionError("cannot format selection from \"" + std::string(format) + "\"");
  }
  // vsnprintf also writes a terminating NUL; the extra byte holds it until the final resize.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace quelt_rmf
