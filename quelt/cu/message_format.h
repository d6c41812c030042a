// Message texts with printf conversions, read and formatted without handing
// the text itself to printf.
//
// A text is parsed once into literal pieces and conversions. The conversions
// decide how many arguments there are and of which C type each is, so the
// variable arguments can be read safely; each conversion is then formatted on
// its own from a conversion spec rebuilt out of the parsed parts.
#ifndef QUELT_CU_MESSAGE_FORMAT_H
#define QUELT_CU_MESSAGE_FORMAT_H

#include <stdarg.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/cu/error.h"

namespace quelt_cu::message_format {

// The C type a conversion reads from the variable arguments.
enum class ReadType { kInt, kUInt, kLongLong, kULongLong, kDouble, kLongDouble, kString, kPointer };

struct Piece {
  std::string literal;  // text before the conversion ('%%' already made '%')
  bool has_conversion = false;
  std::string spec;  // rebuilt printf spec of one value, without "N$"
  ReadType read = ReadType::kInt;
  int position = 0;  // 1-based argument number
};

struct ParsedText {
  std::vector<Piece> pieces;
  std::vector<ReadType> arguments;  // the type of argument 1, 2, ...
};

struct Argument {
  ReadType read = ReadType::kInt;
  long long signed_value = 0;
  unsigned long long unsigned_value = 0;
  double double_value = 0;
  const void* pointer = nullptr;
  std::string string_value;
  std::string text;  // the value as text, numbers in decimal
};

// Parses a text; nullopt when its arguments cannot be read safely: an unknown
// or unsupported conversion ('*', "%n", wide characters), a text mixing
// positional and sequential conversions, a positional gap, one position read
// as two types, or an oversized width, precision or position.
std::optional<ParsedText> parse(std::string_view text);

// Reads the arguments a parsed text names, in order, from a copy of args: the
// caller's list is left where it was.
std::vector<Argument> readArguments(const ParsedText& parsed, va_list args);

// Formats a parsed text with its arguments.
std::string format(const ParsedText& parsed, const std::vector<Argument>& arguments);

cu_arg_kind_t kindOf(ReadType read);

}  // namespace quelt_cu::message_format

#endif
