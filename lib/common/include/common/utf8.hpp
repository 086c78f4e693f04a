#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Appends a Unicode scalar value (not a surrogate, at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// The length of the well-formed UTF-8 sequence that starts text, with its code point; length 0
// when text starts with a byte that begins no well-formed sequence (a stray continuation byte,
// an overlong form, a surrogate, a value above U+10FFFF or a truncated sequence).
struct Utf8Sequence {
  std::uint32_t code_point;
  std::size_t length;
};
Utf8Sequence decode_utf8(std::string_view text) noexcept;

// The length of the longest prefix of text that is well-formed UTF-8 (whole characters only).
std::size_t valid_utf8_prefix(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Appends bytes decoded as UTF-8, each maximal invalid subpart replaced by one U+FFFD (Unicode 15,
// section 3.9; the WHATWG Encoding standard's UTF-8 decoder does the same). Well-formed
// sequences are copied as they are.
void append_utf8_replacing_invalid(std::string& out, std::string_view bytes);

}  // namespace common
