#include "common/json.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace common {
namespace {

using nlohmann::json;

// The descriptions are the ones users have always seen from this reader; keep them byte for byte.
constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// Opening brackets still allowed. The count is taken before a bracket is entered and the one that
// brings it to zero fails, so 127 levels read and the 128th bracket is refused. Bounding the depth
// also bounds the recursion below, so no input can exhaust the stack.
constexpr int kMaxDepth = 128;

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader over one text. Every parse_* function returns false after recording
// the error; the caller then returns false at once, so the first error is the one reported.
//
// Positions: an error is placed either at the byte just consumed (fail) or at the byte that was
// looked at but not consumed (fail_peek, which counts that byte as read). The column is the
// number of bytes read on the current line, so a line feed itself moves to column 0 of the next.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<json> read_document() {
    json value;
    if (!parse_value(value)) return Error{std::move(error_)};
    if (skip_whitespace() != kEnd) {
      fail_peek(kTrailingCharacters);
      return Error{std::move(error_)};
    }
    return value;
  }

 private:
  static constexpr int kEnd = -1;

  bool at_end() const noexcept { return index_ == text_.size(); }
  int peek() const noexcept { return at_end() ? kEnd : static_cast<unsigned char>(text_[index_]); }
  bool peek_is_digit() const noexcept { return !at_end() && is_digit(text_[index_]); }

  // Skips JSON whitespace and returns the next byte without consuming it, or kEnd.
  int skip_whitespace() noexcept {
    while (!at_end()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++index_;
    }
    return kEnd;
  }

  bool fail(std::string_view description) { return fail_at(index_, description); }
  bool fail_peek(std::string_view description) {
    return fail_at(std::min(text_.size(), index_ + 1), description);
  }
  bool fail_at(std::size_t offset, std::string_view description) {
    const std::string_view head = text_.substr(0, offset);
    const std::size_t last_line_feed = head.rfind('\n');
    const std::size_t line_start =
        last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    const auto line =
        1 + std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    error_ = fmt::format("{} at line {} column {}", description, line, offset - line_start);
    return false;
  }

  bool parse_value(json& out) {
    switch (skip_whitespace()) {
      case kEnd:
        return fail_peek(kEofWhileParsingValue);
      case 'n':
        ++index_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++index_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++index_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(out);
      case '"':
        ++index_;
        out = json::string_t();
        return parse_string(out.get_ref<json::string_t&>());
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      default:
        return fail_peek(kExpectedValue);
    }
  }

  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail(kEofWhileParsingValue);
      if (text_[index_++] != expected) return fail(kExpectedIdent);
    }
    return true;
  }

  // At the '['.
  bool parse_array(json& out) {
    if (--remaining_depth_ == 0) return fail_peek(kRecursionLimitExceeded);
    ++index_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    for (bool first = true;; first = false) {
      int next = skip_whitespace();
      if (next == kEnd) return fail_peek(kEofWhileParsingList);
      if (next == ']') break;
      if (!first) {
        if (next != ',') return fail_peek(kExpectedListCommaOrEnd);
        ++index_;
        next = skip_whitespace();
        if (next == ']') return fail_peek(kTrailingComma);
        if (next == kEnd) return fail_peek(kEofWhileParsingValue);
      }
      items.emplace_back();
      if (!parse_value(items.back())) return false;
    }
    ++index_;
    ++remaining_depth_;
    return true;
  }

  // At the '{'.
  bool parse_object(json& out) {
    if (--remaining_depth_ == 0) return fail_peek(kRecursionLimitExceeded);
    ++index_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    std::string name;
    for (bool first = true;; first = false) {
      int next = skip_whitespace();
      if (next == kEnd) return fail_peek(kEofWhileParsingObject);
      if (next == '}') break;
      if (!first) {
        if (next != ',') return fail_peek(kExpectedObjectCommaOrEnd);
        ++index_;
        next = skip_whitespace();
      }
      if (next != '"') {
        if (next == '}') return fail_peek(kTrailingComma);
        if (next == kEnd) return fail_peek(kEofWhileParsingValue);
        return fail_peek(kKeyMustBeAString);
      }
      ++index_;
      name.clear();
      if (!parse_string(name)) return false;

      next = skip_whitespace();
      if (next == kEnd) return fail_peek(kEofWhileParsingObject);
      if (next != ':') return fail_peek(kExpectedColon);
      ++index_;
      // A repeated name overwrites the earlier value: the last one wins.
      if (!parse_value(members[name])) return false;
    }
    ++index_;
    ++remaining_depth_;
    return true;
  }

  // After the opening quote; appends the decoded text to out.
  bool parse_string(std::string& out) {
    std::size_t segment_start = index_;
    unsigned char seen = 0;  // OR of all raw bytes: bit 7 set means non-ASCII needs checking
    for (;;) {
      while (!at_end()) {
        const auto byte = static_cast<unsigned char>(text_[index_]);
        if (byte == '"' || byte == '\\' || byte < 0x20) break;
        seen |= byte;
        ++index_;
      }
      if (at_end()) return fail(kEofWhileParsingString);
      const char c = text_[index_];
      out.append(text_.substr(segment_start, index_ - segment_start));
      ++index_;
      if (c == '"') {
        // Checked once the string is complete, as a whole; so errors inside the string win and
        // this one sits at the closing quote. Escapes always produce valid UTF-8.
        if ((seen & 0x80) != 0 && !is_valid_utf8(out)) return fail(kInvalidUnicodeCodePoint);
        return true;
      }
      if (c != '\\') return fail(kControlCharacter);
      if (!parse_escape(out)) return false;
      segment_start = index_;
    }
  }

  // After the backslash.
  bool parse_escape(std::string& out) {
    if (at_end()) return fail(kEofWhileParsingString);
    switch (text_[index_++]) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail(kInvalidEscape);
    }
  }

  // After "\u". A UTF-16 high surrogate must be followed at once by "\u" and a low surrogate.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneLeadingSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail(kEofWhileParsingString);
      if (text_[index_++] != expected) return fail(kUnexpectedEndOfHexEscape);
    }
    std::uint32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(kLoneLeadingSurrogate);
    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return true;
  }

  bool parse_hex4(std::uint32_t& out) {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return fail(kEofWhileParsingString);
    }
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[index_++]);
      if (digit < 0) return fail(kInvalidEscape);
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // At the '-' or first digit. Grammar of RFC 8259: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]?
  // [0-9]+)?
  bool parse_number(json& out) {
    const std::size_t start = index_;
    const bool negative = text_[index_] == '-';
    if (negative) ++index_;

    if (at_end()) return fail(kEofWhileParsingValue);
    const char first = text_[index_++];
    if (!is_digit(first)) return fail(kInvalidNumber);
    if (first == '0' && peek_is_digit()) return fail_peek(kInvalidNumber);

    // Integer part: kept exactly while it fits 64 bits.
    std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
    bool fits = true;
    const std::size_t integer_start = index_ - 1;
    while (peek_is_digit()) {
      const auto digit = static_cast<std::uint64_t>(text_[index_++] - '0');
      if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fits = false;
      }
      if (fits) significand = significand * 10 + digit;
    }
    const std::size_t integer_digits = index_ - integer_start;

    bool is_integer = fits;
    bool all_zero = first == '0';
    std::size_t fraction_leading_zeros = 0;
    if (peek() == '.') {
      ++index_;
      const std::size_t fraction_start = index_;
      while (peek_is_digit()) {
        if (text_[index_] != '0') {
          if (all_zero) fraction_leading_zeros = index_ - fraction_start;
          all_zero = false;
        }
        ++index_;
      }
      if (index_ == fraction_start) {
        return fail_peek(at_end() ? kEofWhileParsingValue : kInvalidNumber);
      }
      is_integer = false;
    }

    std::int64_t exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
      ++index_;
      bool positive_exponent = true;
      if (peek() == '+' || peek() == '-') positive_exponent = text_[index_++] == '+';
      if (at_end()) return fail(kEofWhileParsingValue);
      const char lead = text_[index_++];
      if (!is_digit(lead)) return fail(kInvalidNumber);
      std::int32_t magnitude = lead - '0';
      while (peek_is_digit()) {
        const int digit = text_[index_++] - '0';
        if (magnitude > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
          // An exponent beyond 32 bits: infinite unless the value is zero or shrinks.
          if (!all_zero && positive_exponent) return fail(kNumberOutOfRange);
          while (peek_is_digit()) ++index_;
          out = negative ? -0.0 : 0.0;
          return true;
        }
        magnitude = magnitude * 10 + digit;
      }
      exponent = positive_exponent ? magnitude : -std::int64_t{magnitude};
      is_integer = false;
    }

    if (is_integer) {
      constexpr std::uint64_t kMinInt64Magnitude = std::uint64_t{1} << 63;
      if (negative && significand == 0) {
        out = -0.0;  // an integer has no sign of zero: -0 is a float, as the common readers see it
      } else if (!negative) {
        out = significand;
      } else if (significand <= kMinInt64Magnitude) {
        out = static_cast<std::int64_t>(0 - significand);
      } else {
        out = -static_cast<double>(significand);
      }
      return true;
    }

    const char* const begin = text_.data() + start;
    const char* const end = text_.data() + index_;
    double value = 0;
    if (std::from_chars(begin, end, value).ec == std::errc::result_out_of_range) {
      // Either beyond the largest double or below the smallest: tell them apart by the decimal
      // exponent of the leading digit.
      const std::int64_t leading_exponent =
          first != '0' ? static_cast<std::int64_t>(integer_digits) - 1
                       : -static_cast<std::int64_t>(fraction_leading_zeros) - 1;
      if (leading_exponent + exponent >= 0) return fail(kNumberOutOfRange);
      value = negative ? -0.0 : 0.0;
    }
    out = value;
    return true;
  }

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> read_json(std::string_view text) { return Reader(text).read_document(); }

}  // namespace common
