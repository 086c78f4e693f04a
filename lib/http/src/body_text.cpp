/*
 * Turns a response body into UTF-8 text. A leading UTF-8 or UTF-16 byte-order mark picks the
 * encoding and is stripped. Without one, the charset parameter of the media type names the
 * encoding, and an absent or unknown label means UTF-8. Valid UTF-8 is handed back in the body's
 * own buffer, and anything else goes through decode, which turns errors into U+FFFD.
 */
#include "http/body_text.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "http/text_decoder.hpp"

#include <cstddef>
#include <optional>

namespace http {
namespace {

namespace ascii = common::ascii;
using ascii::equals_ignoring_case;

// Media types and encoding labels may also be padded with form feeds.
constexpr std::string_view kHttpWhitespace = " \t\r\n\f";

std::string_view trim(std::string_view text) { return ascii::trim(text, kHttpWhitespace); }

// The charset parameter of a media type such as `text/html; Charset="UTF-16LE"` (RFC 9110
// parameters: a token or a quoted string with backslash escapes), or nullopt.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  // Each parameter starts after a ';'. For `text/html; Charset="UTF-16LE"` the name is "Charset"
  // and the value is UTF-16LE.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos && at < content_type.size()) {
    ++at;
    std::size_t name_end = content_type.find_first_of("=;", at);
    std::string_view name = trim(content_type.substr(at, name_end - at));
    // A last parameter with no '=' ends the search.
    if (name_end == std::string_view::npos) return std::nullopt;
    at = name_end;
    // A name without a value, as in `a;b=c`, is skipped and scanning goes on at the next
    // parameter.
    if (content_type[at] == ';') continue;
    ++at;
    while (at < content_type.size() &&
           kHttpWhitespace.find(content_type[at]) != std::string_view::npos)
      ++at;
    std::string value;
    if (at < content_type.size() && content_type[at] == '"') {
      for (++at; at < content_type.size() && content_type[at] != '"'; ++at) {
        // A backslash keeps the next character, so `"a\"b"` gives a"b.
        if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
        value += content_type[at];
      }
      // Anything between the closing quote and the next ';' is ignored.
      at = content_type.find(';', at);
    } else {
      std::size_t value_end = content_type.find(';', at);
      value = trim(content_type.substr(at, value_end - at));
      at = value_end;
    }
    // The first charset parameter wins, even when it is empty.
    if (equals_ignoring_case(name, "charset")) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string body_text(std::string body, std::string_view content_type) {
  std::string_view bytes = body;
  http::Encoding encoding = http::Encoding::Utf8;
  // A byte-order mark is checked before the header, so it overrides any charset the header gives.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = http::Encoding::Utf16Le;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = http::Encoding::Utf16Be;
    bytes.remove_prefix(2);
  } else if (auto label = charset_parameter(content_type)) {
    // Encoding Standard: an unknown label means UTF-8 here.
    encoding = http::encoding_for_label(*label).value_or(http::Encoding::Utf8);
  }

  if (encoding == http::Encoding::Utf8 && common::is_valid_utf8(bytes)) {
    // Erases only the mark: the size difference is 3 after a UTF-8 mark and 0 otherwise.
    body.erase(0, body.size() - bytes.size());
    return body;
  }
  std::string text;
  text.reserve(bytes.size());
  http::decode(encoding, bytes, text);
  return text;
}

}  // namespace http
