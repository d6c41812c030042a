// Tokenizer and recursive-descent parser of the selection language.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "selection_program.h"

namespace quelt_rmf::selection_detail {

// Offset is a zero-based byte position in text. The message quotes the whole selection, and as
// control never comes back, callers use this as the last statement of an error branch.
void failAt(std::string_view text, size_t offset, const std::string& what) {
  throw RMSelectionError("selection \"" + std::string(text) + "\", offset " +
                         std::to_string(offset) + ": " + what);
}

namespace {

// Parentheses and '!' nest; deeper input is refused so that a hostile
// selection cannot exhaust the stack of the parser or the evaluator.
constexpr int kMaxNesting = 200;

// "=" and "==" both become kEqual, so the parser cannot tell them apart.
enum class Tok {
  kEnd,
  kName,          // column
  kPreviousName,  // column@P
  kBound,         // $name
  kInteger,
  kString,
  kEqual,
  kNotEqual,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kWildcard,
  kAnd,
  kOr,
  kNot,
  kOpenParen,
  kCloseParen,
  kOpenBrace,
  kCloseBrace,
  kComma,
  kIn,
};

// Offset and length cover the token as written, while value holds the decoded part: "$abc" has
// length 4 and value "abc". The parser cuts operand spellings and error texts from the former.
struct Token {
  Tok kind = Tok::kEnd;
  size_t offset = 0;
  size_t length = 0;
  std::string value;  // name without '$' or "@P"; contents of a string
  bool negative = false;
  uint64_t magnitude = 0;
};

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// The -1 for any other character ends the digit loop in number() and marks a bad \x escape in
// quoted().
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Setting bit 0x20 folds 'I' (0x49) onto 'i' (0x69), but it also merges pairs such as '@' and '`',
// so b should consist of letters. The sizes are compared first because std::equal reads as many
// characters of b as a has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Each reader starts with pos_ on the first character of its token and must leave it just past the
// last one, since run() derives the token's length from it.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The list always ends with one kEnd token placed at the end of the text, even for blank input.
  // The parser relies on it to stop.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    for (;;) {
      while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
      Token token;
      token.offset = pos_;
      if (pos_ == text_.size()) {
        tokens.push_back(token);
        return tokens;
      }
      next(token);
      token.length = pos_ - token.offset;
      tokens.push_back(std::move(token));
    }
  }

 private:
  void next(Token& token) {
    const char c = text_[pos_];
    if (isNameStart(c)) return name(token);
    // A '-' is a sign only when a digit follows directly. In "- 5" it matches nothing below and is
    // refused as an unexpected character.
    if (isDigit(c) || (c == '-' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1])))
      return number(token);
    if (c == '"' || c == '\'') return quoted(token);
    if (c == '$') {
      ++pos_;
      if (pos_ == text_.size() || !isNameStart(text_[pos_]))
        failAt(text_, token.offset, "expected a name after '$'");
      size_t start = pos_;
      while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
      token.kind = Tok::kBound;
      token.value = std::string(text_.substr(start, pos_ - start));
      return;
    }
    struct Symbol {
      std::string_view spelling;
      Tok kind;
    };
    // Longer spellings first, so that "==" is not read as "=" "=".
    static constexpr Symbol kSymbols[] = {
        {"==", Tok::kEqual},        {"!=", Tok::kNotEqual}, {"<=", Tok::kLessEqual},
        {">=", Tok::kGreaterEqual}, {"?=", Tok::kWildcard}, {"&&", Tok::kAnd},
        {"||", Tok::kOr},           {"=", Tok::kEqual},     {"<", Tok::kLess},
        {">", Tok::kGreater},       {"!", Tok::kNot},       {"(", Tok::kOpenParen},
        {")", Tok::kCloseParen},    {"{", Tok::kOpenBrace}, {"}", Tok::kCloseBrace},
        {",", Tok::kComma},
    };
    for (const Symbol& symbol : kSymbols) {
      // substr clips at the end of the text, so a lone '<' in last place fails against "<="
      // without reading beyond it and then matches "<".
      if (text_.substr(pos_, symbol.spelling.size()) == symbol.spelling) {
        token.kind = symbol.kind;
        pos_ += symbol.spelling.size();
        return;
      }
    }
    if (c == '&' || c == '|')
      failAt(text_, pos_, std::string("unexpected '") + c + "' (use '" + c + c + "')");
    failAt(text_, pos_, "unexpected character");
  }

  // IN is reserved in any letter case, so it cannot serve as a column name. The "@P" suffix must
  // touch the name: "a@P" gives value "a" and length 3.
  void name(Token& token) {
    size_t start = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    token.value = std::string(text_.substr(start, pos_ - start));
    token.kind = equalsIgnoringCase(token.value, "IN") ? Tok::kIn : Tok::kName;
    if (pos_ < text_.size() && text_[pos_] == '@') {
      // The character after 'P' is checked too, so that "a@Px" is refused instead of being split
      // into "a@P" and "x".
      if (token.kind == Tok::kIn || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'P' ||
          (pos_ + 2 < text_.size() && isNameChar(text_[pos_ + 2])))
        failAt(text_, pos_, "expected '@P' after a column name");
      pos_ += 2;
      token.kind = Tok::kPreviousName;
    }
  }

  // Overflow is only noted while the digits are read, so the whole literal is consumed first and a
  // malformed one is reported as such even when it is also too large.
  void number(Token& token) {
    token.kind = Tok::kInteger;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    uint64_t magnitude = 0;
    bool overflow = false;
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && (text_[pos_ + 1] | 0x20) == 'x') {
      pos_ += 2;
      size_t digits = 0;
      for (int d; pos_ < text_.size() && (d = hexDigit(text_[pos_])) >= 0; ++pos_, ++digits) {
        // Shifting by four loses bits unless the top four are clear. Leading zeros therefore never
        // overflow, whatever the number of digits.
        if (magnitude > (UINT64_MAX >> 4)) overflow = true;
        magnitude = magnitude << 4 | static_cast<uint64_t>(d);
      }
      if (digits == 0) failAt(text_, token.offset, "expected hexadecimal digits after 0x");
    } else {
      for (; pos_ < text_.size() && isDigit(text_[pos_]); ++pos_) {
        uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
        // The division tests magnitude * 10 + d against the limit without overflowing itself. With
        // magnitude 1844674407370955161 a digit 5 still fits and gives 2^64 - 1, but a digit 6
        // does not.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
      }
    }
    // Without this check "12ab" would become the number 12 followed by a name.
    if (pos_ < text_.size() && (isNameChar(text_[pos_]) || text_[pos_] == '.'))
      failAt(text_, token.offset, "malformed number");
    // Unsigned values up to 2^64 - 1 and negative ones down to -2^63 are accepted, the combined
    // range of both 64-bit integer types.
    if (overflow || (negative && magnitude > (uint64_t{1} << 63)))
      failAt(text_, token.offset, "number out of the 64-bit range");
    token.negative = negative && magnitude != 0;
    token.magnitude = magnitude;
  }

  // Only the quote character that opened the string closes it, so the other kind may appear inside
  // unescaped. Raw line breaks are kept as they are.
  void quoted(Token& token) {
    token.kind = Tok::kString;
    const char quote = text_[pos_++];
    for (;;) {
      if (pos_ >= text_.size()) failAt(text_, token.offset, "unterminated string");
      char c = text_[pos_++];
      if (c == quote) return;
      if (c != '\\') {
        token.value.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) failAt(text_, token.offset, "unterminated string");
      // Points at the backslash, so that escape errors name the start of the escape and not of the
      // string.
      const size_t escape = pos_ - 1;
      switch (char e = text_[pos_++]) {
        case '"':
        case '\'':
        case '\\':
          token.value.push_back(e);
          break;
        case 'n':
          token.value.push_back('\n');
          break;
        case 't':
          token.value.push_back('\t');
          break;
        case 'r':
          token.value.push_back('\r');
          break;
        case 'x': {
          // Exactly two digits are taken: "\x41B" yields 'A' followed by 'B'.
          int high = pos_ < text_.size() ? hexDigit(text_[pos_]) : -1;
          int low = pos_ + 1 < text_.size() ? hexDigit(text_[pos_ + 1]) : -1;
          if (high < 0 || low < 0)
            failAt(text_, escape, "expected two hexadecimal digits after \\x");
          token.value.push_back(static_cast<char>(high << 4 | low));
          pos_ += 2;
          break;
        }
        default:
          failAt(text_, escape, "unknown escape in string");
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Each grammar level calls the next tighter one: expression, "||" chain, "&&" chain, unary, test,
// operand. One token of lookahead is enough. Names are entered in the program's lists as operands
// are met, so the nodes hold only indices.
class Parser {
 public:
  Parser(std::string_view text, Program& program)
      : text_(text), program_(program), tokens_(Tokenizer(text).run()) {}

  std::unique_ptr<Node> run() {
    if (peek().kind == Tok::kEnd) failAt(text_, 0, "empty selection");
    std::unique_ptr<Node> root = expression(0);
    // Without this check "a b" would parse as "a" and the rest would be silently dropped.
    if (peek().kind != Tok::kEnd) unexpected("'&&', '||' or the end");
    return root;
  }

 private:
  const Token& peek() const { return tokens_[at_]; }
  // Never steps past the final kEnd token, which keeps peek() in bounds. The token list does not
  // change after construction, so references stay valid when at_ moves on.
  const Token& take() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }

  [[noreturn]] void unexpected(const char* wanted) {
    const Token& token = peek();
    std::string found = token.kind == Tok::kEnd
                            ? "the end"
                            : "'" + std::string(text_.substr(token.offset, token.length)) + "'";
    failAt(text_, token.offset, std::string("expected ") + wanted + ", found " + found);
  }

  // One list of "||" or "&&" operands.
  std::unique_ptr<Node> chain(int depth, Tok separator, Node::Kind kind) {
    const size_t offset = peek().offset;
    // An operand of "||" is a whole "&&" chain, which makes "&&" bind tighter: "a || b && c"
    // groups as a || (b && c).
    std::unique_ptr<Node> first =
        kind == Node::Kind::kOr ? chain(depth, Tok::kAnd, Node::Kind::kAnd) : unary(depth);
    // A single operand is returned without a wrapper, which keeps the rule that kOr and kAnd nodes
    // have at least two children.
    if (peek().kind != separator) return first;
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->offset = offset;
    node->children.push_back(std::move(first));
    // Operands of one chain become children of one node, so "a && b && c" has three children and a
    // long chain adds no depth.
    while (peek().kind == separator) {
      take();
      node->children.push_back(kind == Node::Kind::kOr ? chain(depth, Tok::kAnd, Node::Kind::kAnd)
                                                       : unary(depth));
    }
    return node;
  }

  std::unique_ptr<Node> expression(int depth) { return chain(depth, Tok::kOr, Node::Kind::kOr); }

  std::unique_ptr<Node> unary(int depth) {
    const Token& token = peek();
    if (token.kind == Tok::kNot || token.kind == Tok::kOpenParen) {
      // The first '(' or '!' arrives with depth 0, so 200 may be open at once and the next is
      // refused.
      if (depth >= kMaxNesting) failAt(text_, token.offset, "expression nested too deeply");
      take();
      // The reference still names the token just consumed, not the one peek() now returns.
      if (token.kind == Tok::kOpenParen) {
        std::unique_ptr<Node> inner = expression(depth + 1);
        if (peek().kind != Tok::kCloseParen) unexpected("')'");
        take();
        return inner;
      }
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::kNot;
      node->offset = token.offset;
      // The operand is a complete test, so "!a == 1" negates the comparison, while in "!a && b"
      // only a is negated.
      node->children.push_back(unary(depth + 1));
      return node;
    }
    return test();
  }

  // Comparisons do not chain: in "a < b < c" the second '<' is left over and the caller refuses
  // it.
  std::unique_ptr<Node> test() {
    auto node = std::make_unique<Node>();
    node->offset = peek().offset;
    node->left = operand();
    static constexpr std::pair<Tok, CompareOp> kCompares[] = {
        {Tok::kEqual, CompareOp::kEqual},       {Tok::kNotEqual, CompareOp::kNotEqual},
        {Tok::kLess, CompareOp::kLess},         {Tok::kLessEqual, CompareOp::kLessEqual},
        {Tok::kGreater, CompareOp::kGreater},   {Tok::kGreaterEqual, CompareOp::kGreaterEqual},
        {Tok::kWildcard, CompareOp::kWildcard},
    };
    for (const auto& [tok, op] : kCompares) {
      if (peek().kind == tok) {
        take();
        node->kind = Node::Kind::kCompare;
        node->op = op;
        node->right = operand();
        return node;
      }
    }
    if (peek().kind == Tok::kIn) {
      take();
      if (peek().kind != Tok::kOpenBrace) unexpected("'{' after IN");
      take();
      node->kind = Node::Kind::kIn;
      // An empty list "{}" is accepted and leaves items empty. A trailing comma is not, because
      // operand() then meets '}'.
      if (peek().kind != Tok::kCloseBrace) {
        node->items.push_back(operand());
        while (peek().kind == Tok::kComma) {
          take();
          node->items.push_back(operand());
        }
      }
      if (peek().kind != Tok::kCloseBrace) unexpected("',' or '}'");
      take();
      return node;
    }
    node->kind = Node::Kind::kTest;
    return node;
  }

  // The position of a name in its list of distinct names, appended on first
  // use. The index keeps each lookup constant in time, so that a text of
  // many distinct names costs in step with its length.
  struct Interned {
    std::vector<std::string>& names;
    std::unordered_map<std::string, size_t> index;
  };
  // For "a == 1 || b == 2 || a == 3" the indices are 0, 1, 0 and the list is a, b. Names differing
  // in case are distinct.
  static size_t intern(Interned& list, const std::string& name) {
    auto [it, added] = list.index.try_emplace(name, list.names.size());
    if (added) list.names.push_back(name);
    return it->second;
  }

  // Consumes exactly one token. The "@P" names have a list of their own, so "a" and "a@P" may both
  // have index 0.
  Operand operand() {
    const Token& token = peek();
    Operand result;
    result.offset = token.offset;
    result.spelling = std::string(text_.substr(token.offset, token.length));
    switch (token.kind) {
      case Tok::kName:
        result.kind = Operand::Kind::kColumn;
        result.index = intern(columns_, token.value);
        break;
      case Tok::kPreviousName:
        result.kind = Operand::Kind::kPreviousColumn;
        result.index = intern(previous_columns_, token.value);
        break;
      case Tok::kBound:
        result.kind = Operand::Kind::kBound;
        result.index = intern(bound_names_, token.value);
        break;
      case Tok::kInteger:
        result.kind = Operand::Kind::kInteger;
        result.negative = token.negative;
        result.magnitude = token.magnitude;
        break;
      case Tok::kString:
        result.kind = Operand::Kind::kString;
        result.text = token.value;
        break;
      default:
        unexpected("a column, a value or '('");
    }
    take();
    return result;
  }

  std::string_view text_;
  Program& program_;
  std::vector<Token> tokens_;
  size_t at_ = 0;
  // These bind to the lists inside program_ and are initialised in declaration order, so they must
  // stay below it.
  Interned columns_{program_.columns, {}};
  Interned previous_columns_{program_.previousColumns, {}};
  Interned bound_names_{program_.boundNames, {}};
};

}  // namespace

// The parser is given the program's own copy of the text, so that copy must be made first. If
// parsing throws, the partly filled program is destroyed with its owner.
std::unique_ptr<Program> parseSelection(std::string_view text) {
  auto program = std::make_unique<Program>();
  program->text = std::string(text);
  program->root = Parser(program->text, *program).run();
  return program;
}

}  // namespace quelt_rmf::selection_detail
