/*
 * Parses printf-style message texts, reads their arguments and formats the result. parse splits a
 * text into pieces, each a literal run with at most one conversion after it, and lists the
 * argument types by position. readArguments follows that list through a va_list and keeps each
 * value both typed and as text. format then prints every piece with a spec rebuilt to suit the
 * stored type. The parsed types have to match the caller's arguments, since va_arg and snprintf
 * cannot check them.
 */
#include "message_format.h"

#include <stdio.h>

#include <charconv>
#include <cstring>

namespace quelt_cu::message_format {

namespace {

// Bounds that keep a catalog text from asking for huge output or argument lists.
constexpr int kMaxPosition = 99;
constexpr int kMaxField = 4096;

// A text must keep to one style throughout; kUnknown lasts until its first conversion.
enum class Style { kUnknown, kPositional, kSequential };

// Reads decimal digits at text[i...]; false when the number exceeds limit.
bool readNumber(std::string_view text, size_t& i, int limit, int& number) {
  // No digits at all also succeeds, with number 0 and i unmoved; callers compare i to tell the
  // difference.
  number = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    number = number * 10 + (text[i] - '0');
    // Checked after every digit, so number cannot overflow: with a limit of 4096 it never gets
    // beyond 40969.
    if (number > limit) return false;
    ++i;
  }
  return true;
}

// Flags that have a defined meaning for the conversion; others are dropped,
// as printf would ignore them anyway.
const char* allowedFlags(char conversion) {
  switch (conversion) {
    case 'd':
    case 'i':
      return "-+ 0'";
    case 'u':
      return "-0'";
    case 'o':
    case 'x':
    case 'X':
      return "-#0";
    case 'c':
    case 's':
    case 'p':
      return "-";
    default:  // floating point
      return "-+ #0'";
  }
}

// One conversion after its '%' (and "N$"); fills piece and advances i.
bool parseConversion(std::string_view text, size_t& i, Piece& piece) {
  // strchr also matches the terminating null, so a null character in the text needs its own test,
  // here and for the length letters.
  std::string flags;
  while (i < text.size() && std::strchr("-+ #0'", text[i]) && text[i] != '\0') flags += text[i++];
  int width = 0;
  if (!readNumber(text, i, kMaxField, width)) return false;
  // -1 means that no precision was given, which differs from a precision of 0.
  int precision = -1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // A lone dot leaves 0, as in printf: "%.f" prints no decimals.
    if (!readNumber(text, i, kMaxField, precision)) return false;
  }
  std::string length;
  while (i < text.size() && std::strchr("hlzjtL", text[i]) && text[i] != '\0' && length.size() < 2)
    length += text[i++];
  if (i >= text.size()) return false;  // the text ends inside the conversion
  const char conversion = text[i++];

  // The spec formats one value of the type the argument is stored as: int for
  // int-sized conversions (h and hh keep their narrowing), long long for the
  // wide ones, double for every floating conversion.
  const bool is_short = length == "h" || length == "hh";
  const bool is_wide =
      length == "l" || length == "ll" || length == "z" || length == "j" || length == "t";
  // Refuses pairs that are not a length, such as "lh" or "zz".
  if (!length.empty() && !is_short && !is_wide && length != "L") return false;
  std::string spec_length;
  switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      if (length == "L") return false;
      const bool is_signed = conversion == 'd' || conversion == 'i';
      if (is_wide)
        piece.read = is_signed ? ReadType::kLongLong : ReadType::kULongLong;
      else
        piece.read = is_signed ? ReadType::kInt : ReadType::kUInt;
      // Every wide length becomes "ll" because the value is read and stored as long long: "%08ld"
      // turns into the spec "%08lld".
      spec_length = is_wide ? "ll" : length;
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (!length.empty() && length != "l" && length != "L") return false;
      // Only reading differs for long double. The value is stored as double, so the spec carries
      // no L: "%.2Lf" becomes "%.2f".
      piece.read = length == "L" ? ReadType::kLongDouble : ReadType::kDouble;
      break;
    case 'c':
    case 's':
    case 'p':
      // Wide characters and strings, "%lc" and "%ls", are refused here.
      if (!length.empty()) return false;
      piece.read = conversion == 's'   ? ReadType::kString
                   : conversion == 'p' ? ReadType::kPointer
                                       : ReadType::kInt;
      break;
    default:  // '*', "%n", 'q' and anything else unknown
      return false;
  }

  // Rebuilt from the checked parts without any "N$", since each spec is printed with a single
  // value. "%1$-05s" ends up as "%-5s".
  std::string spec = "%";
  for (char flag : flags)
    if (std::strchr(allowedFlags(conversion), flag)) spec += flag;
  if (width > 0) spec += std::to_string(width);
  if (precision >= 0 && conversion != 'c' && conversion != 'p')
    spec += "." + std::to_string(precision);
  spec += spec_length;
  spec += conversion;
  piece.spec = spec;
  piece.has_conversion = true;
  return true;
}

// A va_copy that is ended however the scope is left.
class ArgumentsCopy {
 public:
  // Reading goes through a copy, so the caller's own list is not advanced.
  explicit ArgumentsCopy(va_list source) { va_copy(list_, source); }
  ~ArgumentsCopy() { va_end(list_); }
  ArgumentsCopy(const ArgumentsCopy&) = delete;
  ArgumentsCopy& operator=(const ArgumentsCopy&) = delete;
  va_list& list() { return list_; }

 private:
  va_list list_;
};

template <typename... Value>
std::string formatOne(const std::string& spec, Value... value) {
  // The first call only measures. The second writes the text plus a terminator, which lands on the
  // string's own: 42 with "%5d" needs 5 characters and a size of 6.
  int needed = snprintf(nullptr, 0, spec.c_str(), value...);
  if (needed <= 0) return std::string();
  std::string out(static_cast<size_t>(needed), '\0');
  snprintf(out.data(), out.size() + 1, spec.c_str(), value...);
  return out;
}

}  // namespace

// For "%2$s on %1$d" the pieces keep the order of the text, string first, while arguments is
// ordered by position: int, then string. Returns nullopt for a text that cannot be read reliably.
std::optional<ParsedText> parse(std::string_view text) {
  ParsedText parsed;
  Style style = Style::kUnknown;
  int sequential_count = 0;
  std::vector<bool> seen;
  Piece piece;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      piece.literal += text[i++];
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '%') {
      piece.literal += '%';
      ++i;
      continue;
    }
    // "N$" makes the conversion positional; digits without '$' are a width.
    size_t after_digits = i;
    int position = 0;
    // The digits may turn out to be a width, as in "%120d", so the larger limit applies until a
    // '$' is seen.
    if (!readNumber(text, after_digits, kMaxField, position)) return std::nullopt;
    Style this_style = Style::kSequential;
    if (after_digits > i && after_digits < text.size() && text[after_digits] == '$') {
      if (position == 0 || position > kMaxPosition) return std::nullopt;
      this_style = Style::kPositional;
      i = after_digits + 1;
    } else {
      // i stays where it was, so parseConversion reads the digits again as flags and width.
      position = ++sequential_count;
      if (position > kMaxPosition) return std::nullopt;
    }
    if (style != Style::kUnknown && style != this_style) return std::nullopt;
    style = this_style;

    if (!parseConversion(text, i, piece)) return std::nullopt;
    piece.position = position;
    // Positions may arrive in any order; slots skipped here stay unseen until a later conversion
    // fills them.
    if (seen.size() < static_cast<size_t>(position)) {
      seen.resize(position, false);
      parsed.arguments.resize(position, ReadType::kInt);
    }
    // An argument may be used several times if its type agrees: "%1$d %1$c" passes, as both read
    // an int, but "%1$d %1$s" does not.
    if (seen[position - 1] && parsed.arguments[position - 1] != piece.read) return std::nullopt;
    seen[position - 1] = true;
    parsed.arguments[position - 1] = piece.read;
    parsed.pieces.push_back(std::move(piece));
    piece = Piece();
  }
  for (bool used : seen)
    if (!used) return std::nullopt;  // a positional gap: that argument's type is unknown
  // Text after the last conversion becomes a piece of its own, without a conversion.
  if (!piece.literal.empty()) parsed.pieces.push_back(std::move(piece));
  return parsed;
}

std::vector<Argument> readArguments(const ParsedText& parsed, va_list caller_args) {
  ArgumentsCopy copy(caller_args);
  va_list& args = copy.list();
  std::vector<Argument> arguments;
  arguments.reserve(parsed.arguments.size());
  char buffer[32];
  // A va_list can only be read front to back, which is why the types are ordered by position.
  for (ReadType read : parsed.arguments) {
    Argument a;
    a.read = read;
    switch (read) {
      case ReadType::kInt:
        // Also serves char and short, which arrive promoted to int. Narrowing waits until
        // printing: 70000 under "%hd" is kept as "70000" and, with a 16-bit short, printed as
        // 4464.
        a.signed_value = va_arg(args, int);
        a.text = std::to_string(a.signed_value);
        break;
      case ReadType::kLongLong:
        a.signed_value = va_arg(args, long long);
        a.text = std::to_string(a.signed_value);
        break;
      case ReadType::kUInt:
        a.unsigned_value = va_arg(args, unsigned int);
        a.text = std::to_string(a.unsigned_value);
        break;
      case ReadType::kULongLong:
        a.unsigned_value = va_arg(args, unsigned long long);
        a.text = std::to_string(a.unsigned_value);
        break;
      case ReadType::kDouble:
      case ReadType::kLongDouble: {
        a.double_value = read == ReadType::kDouble ? va_arg(args, double)
                                                   : static_cast<double>(va_arg(args, long double));
        // Gives the shortest text that reads back as the same double; at most 24 characters, so
        // the buffer suffices.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, a.double_value);
        a.text.assign(buffer, result.ptr);
        break;
      }
      case ReadType::kString: {
        const char* s = va_arg(args, const char*);
        // A null string is replaced at once, so formatting never hands a null to "%s".
        a.string_value = s ? s : "(null)";
        a.text = a.string_value;
        break;
      }
      case ReadType::kPointer:
        a.pointer = va_arg(args, const void*);
        a.text = formatOne("%p", a.pointer);
        break;
    }
    arguments.push_back(std::move(a));
  }
  return arguments;
}

std::string format(const ParsedText& parsed, const std::vector<Argument>& arguments) {
  std::string out;
  for (const Piece& piece : parsed.pieces) {
    out += piece.literal;
    if (!piece.has_conversion) continue;
    // A piece whose argument is missing loses only its conversion; the literal is already out.
    if (piece.position < 1 || static_cast<size_t>(piece.position) > arguments.size()) continue;
    const Argument& a = arguments[piece.position - 1];
    switch (piece.read) {
      case ReadType::kInt:
        // The value is stored wider than the spec expects, so it goes back to int before the
        // variadic call.
        out += formatOne(piece.spec, static_cast<int>(a.signed_value));
        break;
      case ReadType::kLongLong:
        out += formatOne(piece.spec, a.signed_value);
        break;
      case ReadType::kUInt:
        out += formatOne(piece.spec, static_cast<unsigned int>(a.unsigned_value));
        break;
      case ReadType::kULongLong:
        out += formatOne(piece.spec, a.unsigned_value);
        break;
      case ReadType::kDouble:
      case ReadType::kLongDouble:
        out += formatOne(piece.spec, a.double_value);
        break;
      case ReadType::kString:
        out += formatOne(piece.spec, a.string_value.c_str());
        break;
      case ReadType::kPointer:
        out += formatOne(piece.spec, a.pointer);
        break;
    }
  }
  return out;
}

cu_arg_kind_t kindOf(ReadType read) {
  switch (read) {
    case ReadType::kInt:
      return CU_ARG_INT;
    case ReadType::kUInt:
      return CU_ARG_UINT;
    case ReadType::kLongLong:
      return CU_ARG_LONG;
    case ReadType::kULongLong:
      return CU_ARG_ULONG;
    case ReadType::kDouble:
    // Long double shares the double kind because its value has been stored as a double.
    case ReadType::kLongDouble:
      return CU_ARG_DOUBLE;
    case ReadType::kString:
      return CU_ARG_STRING;
    case ReadType::kPointer:
      return CU_ARG_POINTER;
  }
  return CU_ARG_INT;
}

}  // namespace quelt_cu::message_format
