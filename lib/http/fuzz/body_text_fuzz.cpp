// Reads arbitrary bytes as a response body. The first byte picks a Content-Type from the table
// below; a byte past the table's end takes the Content-Type from the input itself, up to the
// first line feed. The text must always be valid UTF-8. Where the encoding is known: valid
// UTF-8 comes back unchanged; windows-1252 gives one character per byte; UTF-16 without a
// replacement character encodes back to the very bytes it came from.
#include "http/body_text.hpp"

#include "fuzz_check.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Which decoding the input should get; Other marks charsets whose output is checked only for being
// valid UTF-8.
enum class Expect { Utf8, Utf16Le, Utf16Be, Windows1252, Other };

struct ContentType {
  std::string_view value;
  Expect expect;
};

// Indexed by the first input byte, from 0 to 29. The rows show that the first charset parameter
// wins, that quotes and backslash escapes are removed, that a semicolon inside quotes starts no
// parameter, that the parameter name ignores case and spaces around "=", and that latin1 and
// US-ASCII map to windows-1252.
constexpr ContentType kContentTypes[] = {
    {"", Expect::Utf8},
    {"application/json", Expect::Utf8},
    {"application/json; charset=utf-8", Expect::Utf8},
    {"application/json;charset=\"UTF8\"", Expect::Utf8},
    {"text/plain; charset=x-unknown-charset", Expect::Utf8},
    {"text/plain; charset=", Expect::Utf8},
    {"charset=utf-16le", Expect::Utf8},  // no parameter without a semicolon
    {"text/plain; charset=UTF-16LE", Expect::Utf16Le},
    {"text/plain; charset=utf-16", Expect::Utf16Le},
    {"text/plain;;charset=unicode", Expect::Utf16Le},
    {"text/plain; charset=\"utf-16be\"", Expect::Utf16Be},
    {"text/plain; foo=\"a;charset=latin1\"; charset=utf-16be", Expect::Utf16Be},
    {"text/plain; charset=\"\\u\\t\\f-16be\" ", Expect::Utf16Be},
    {"text/html; charset=latin1", Expect::Windows1252},
    {"text/html; Charset = \" windows-1252 \"", Expect::Windows1252},
    {"text/html; charset=US-ASCII; charset=utf-8", Expect::Windows1252},
    {"text/html; charset=iso-8859-2", Expect::Other},
    {"text/html; charset=iso-8859-8-i", Expect::Other},
    {"text/html; charset=koi8-u", Expect::Other},
    {"text/html; charset=windows-1251", Expect::Other},
    {"text/html; charset=windows-874", Expect::Other},
    {"text/html; charset=ibm866", Expect::Other},
    {"text/html; charset=macintosh", Expect::Other},
    {"text/html; charset=shift_jis", Expect::Other},
    {"text/html; charset=euc-jp", Expect::Other},
    {"text/html; charset=iso-2022-jp", Expect::Other},
    {"text/html; charset=gbk", Expect::Other},
    {"text/html; charset=gb18030", Expect::Other},
    {"text/html; charset=big5", Expect::Other},
    {"text/html; charset=euc-kr", Expect::Other},
};

using fuzz_check::code_points;
using fuzz_check::fail;

// Re-encodes code points as UTF-16 in the given byte order, splitting values from 0x10000 up into
// a surrogate pair. For example, 0x1F600 minus 0x10000 is 0xF600, giving 0xD800+0x3D = 0xD83D,
// then 0xDC00+0x200 = 0xDE00.
std::string utf16_bytes(const std::vector<char32_t>& text, bool big_endian) {
  std::string out;
  auto unit = [&out, big_endian](char32_t value) {
    const auto high = static_cast<char>((value >> 8) & 0xFF);
    const auto low = static_cast<char>(value & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  };
  for (char32_t c : text) {
    if (c < 0x10000) {
      unit(c);
    } else {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

bool has_replacement(const std::vector<char32_t>& text) {
  for (char32_t c : text) {
    if (c == U'\uFFFD') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty input has no selector byte.
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view content_type;
  std::optional<Expect> expect;
  // Bytes from 30 up read the Content-Type from the input instead. expect then stays empty, so
  // only the UTF-8 check applies unless a byte-order mark sets it.
  if (data[0] < std::size(kContentTypes)) {
    content_type = kContentTypes[data[0]].value;
    expect = kContentTypes[data[0]].expect;
  } else {
    const std::size_t end = input.find('\n');
    // With no line feed, no body can be separated from the header, so the input is skipped.
    if (end == std::string_view::npos) return 0;
    content_type = input.substr(0, end);
    input.remove_prefix(end + 1);
  }

  std::string_view body = input;
  // A byte-order mark overrides any Content-Type. The mark is cut from body, the bytes the text is
  // compared with, but not from input.
  if (body.starts_with("\xEF\xBB\xBF")) {
    expect = Expect::Utf8;
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    expect = Expect::Utf16Le;
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    expect = Expect::Utf16Be;
    body.remove_prefix(2);
  }

  // The whole input, mark included, goes to body_text, which must drop the mark itself.
  const std::string text = http::body_text(std::string(input), content_type);
  const auto decoded = code_points(text);
  if (!decoded) fail("text is not valid UTF-8", text);
  if (!expect || *expect == Expect::Other) return 0;  // ISO-2022-JP escapes, say, give no text
  // For every known encoding, a non-empty body yields some text, even if only a replacement
  // character.
  if (!body.empty() && text.empty()) fail("a body turned into no text", body);

  switch (*expect) {
    case Expect::Utf8:
      // Valid UTF-8 must come back byte for byte; invalid bytes must produce at least one U+FFFD.
      if (code_points(body)) {
        if (text != body) fail("valid UTF-8 changed", body);
      } else if (!has_replacement(*decoded)) {
        fail("malformed UTF-8 without a replacement character", body);
      }
      break;
    case Expect::Utf16Le:
    case Expect::Utf16Be: {
      const bool big_endian = *expect == Expect::Utf16Be;
      // Only replacement-free text must round-trip, because text with a substitution cannot encode
      // back to the bytes it replaced.
      if (!has_replacement(*decoded) && utf16_bytes(*decoded, big_endian) != body) {
        fail("UTF-16 does not encode back to its bytes", body);
      }
      // An odd length leaves a trailing byte that must have become U+FFFD.
      if (body.size() % 2 != 0 && !has_replacement(*decoded)) {
        fail("odd UTF-16 body without a replacement character", body);
      }
      break;
    }
    case Expect::Windows1252:
      // windows-1252 maps each byte to exactly one character, so the code-point count must equal
      // the body length.
      if (decoded->size() != body.size()) fail("windows-1252 is not one character a byte", body);
      break;
    case Expect::Other:
      break;
  }
  return 0;
}
