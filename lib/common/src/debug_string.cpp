#include "common/debug_string.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace common {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Characters with no visible form of their own that are cheap to recognise: separators other
// than the space (Zs, Zl, Zp), format characters (Cf), private use (Co), noncharacters and the
// planes that hold no assigned characters. Sorted by first code point.
constexpr Range kHiddenRanges[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
    {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool is_printable(std::uint32_t code_point) {
  if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return false;
  if (code_point < 0xA0) return true;
  // U+xFFFE and U+xFFFF are noncharacters in every plane.
  if ((code_point & 0xFFFE) == 0xFFFE) return false;
  for (const Range& range : kHiddenRanges) {
    if (code_point < range.first) return true;
    if (code_point <= range.last) return false;
  }
  return true;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    const Utf8Sequence sequence = decode_utf8(text.substr(i));
    if (sequence.length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    if (is_printable(sequence.code_point)) {
      out.append(text.substr(i, sequence.length));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", sequence.code_point);
    }
    i += sequence.length;
  }
  out.push_back('"');
}

std::string debug_string(std::string_view text) {
  std::string out;
  append_debug_string(out, text);
  return out;
}

}  // namespace common
