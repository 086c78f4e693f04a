/*
 * Serialises nlohmann JSON values, plain or ordered, into compact JSON text with no whitespace.
 * append_value recurses through the tree and hands strings to append_json_string and floats to
 * append_json_double. Object members are written in the container's own iteration order. Doubles
 * always keep a fraction or an exponent so they read back as floats, and non-finite doubles become
 * null.
 */
#include "common/json.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace common {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // 24 bytes holds any 64-bit integer, which needs at most 20 digits plus a sign.
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

// One template serves both json and ordered_json. The recursion depth follows the value's nesting.
template <class Json>
void append_value(std::string& out, const Json& value) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::boolean:
      out += *value.template get_ptr<const typename Json::boolean_t*>() ? "true" : "false";
      return;
    case Type::number_integer:
      append_integer(out, *value.template get_ptr<const typename Json::number_integer_t*>());
      return;
    case Type::number_unsigned:
      append_integer(out, *value.template get_ptr<const typename Json::number_unsigned_t*>());
      return;
    case Type::number_float:
      append_json_double(out, *value.template get_ptr<const typename Json::number_float_t*>());
      return;
    case Type::string:
      append_json_string(out, *value.template get_ptr<const typename Json::string_t*>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *value.template get_ptr<const typename Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : *value.template get_ptr<const typename Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case Type::binary:
      assert(false && "our reader and our code never make binary JSON values");
      [[fallthrough]];
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    // Flushes the pending run of plain bytes before writing the escape, so output order is kept.
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
        out.append(escape, sizeof escape);
        break;
      }
    }
  }
  // Copies the run that follows the last escaped byte, which is the whole text when nothing needed
  // escaping.
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no infinity or NaN; our reader never produces them.
    out += "null";
    return;
  }
  // Zero is written apart so that a negative zero keeps its sign.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest digits that read back to the same double, as d.ddde±x; then laid out below.
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // The mantissa digits are gathered without the dot. For example, 1234.5 prints as "1.2345e+03",
  // giving digits "12345", exponent 3 and point 4.
  const std::size_t e = text.find('e');
  std::array<char, 20> digits;
  std::size_t length = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits[length++] = c;
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  // The '+' is skipped because std::from_chars for integers does not accept a leading plus sign.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const std::string_view all(digits.data(), length);
  const int count = static_cast<int>(length);
  // The value is 0.<digits> times ten to the power point.
  const int point = exponent + 1;

  // For 1e15, digits are "1" and point is 16, giving "1" followed by 15 zeros and ".0". For 1e16,
  // point is 17, so it takes the exponent branch instead.
  if (count <= point && point <= 16) {
    // A whole number: 1000000000000000.0
    out += all;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    // 12.34
    out += all.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += all.substr(static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    // 0.00001
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += all;
  } else {
    // 1e16, 1.5e20, 1e-7
    out.push_back(all.front());
    if (count > 1) {
      out.push_back('.');
      out += all.substr(1);
    }
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

void append_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }
void append_json(std::string& out, const nlohmann::ordered_json& value) {
  append_value(out, value);
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string write_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace common
