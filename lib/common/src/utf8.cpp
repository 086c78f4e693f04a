/*
 * Encodes code points as UTF-8, and checks, decodes and repairs UTF-8 byte strings. read_lead
 * classifies a lead byte into a sequence length, the payload bits it carries and the allowed range
 * for the second byte. decode_utf8 uses that to decode one well-formed sequence, and
 * valid_utf8_prefix walks sequences up to the first malformed one. append_utf8_replacing_invalid
 * copies valid runs and puts one U+FFFD in place of each maximal invalid subpart.
 */
#include "common/utf8.hpp"

namespace common {

// The number of bytes is chosen by range. For example, U+00E9 is below 0x800, so it becomes
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

namespace {

// Unicode 15, table 3-7: what a lead byte promises. The second byte's range depends on the lead;
// that one rule excludes overlong forms, surrogates and values above U+10FFFF.
struct LeadByte {
  std::size_t length;  // 0: the byte begins no well-formed sequence
  // These payload bits come from the lead byte; decode_utf8 shifts them left six places for each
  // continuation byte.
  std::uint32_t bits;
  unsigned char second_low;
  unsigned char second_high;
};

constexpr LeadByte read_lead(unsigned char lead) noexcept {
  if (lead < 0x80) return {1, lead, 0x80, 0xBF};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, lead & 0x1Fu, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 the second byte must be at least A0, which rules out overlong three-byte forms.
    // After ED it may be at most 9F, which rules out the encoded surrogates D800 to DFFF.
    return {3, lead & 0x0Fu, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0 the second byte starts at 90, which rules out overlong four-byte forms. After F4 it
    // stops at 8F, which keeps results at or below U+10FFFF.
    return {4, lead & 0x07u, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {0, 0, 0, 0};
}

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

}  // namespace

Utf8Sequence decode_utf8(std::string_view text) noexcept {
  constexpr Utf8Sequence kInvalid{0, 0};
  if (text.empty()) return kInvalid;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const LeadByte lead = read_lead(byte(0));
  // A sequence cut off by the end of the text is treated the same as a malformed one: length 0.
  if (lead.length == 0 || text.size() < lead.length) return kInvalid;
  if (lead.length == 1) return {lead.bits, 1};
  // Only the second byte has a range that depends on the lead; later bytes just need the 10xxxxxx
  // form checked in the loop. For E4 B8 AD the bits go 4, then 0x138, then 0x4E2D.
  if (byte(1) < lead.second_low || byte(1) > lead.second_high) return kInvalid;
  std::uint32_t code_point = lead.bits;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  return {code_point, lead.length};
}

std::size_t valid_utf8_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes take a quick path with no decode call.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = decode_utf8(text.substr(i)).length;
    // Returns the offset of the first byte that starts no well-formed sequence; for "a\xff" that
    // is 1.
    if (length == 0) return i;
    i += length;
  }
  return i;
}

bool is_valid_utf8(std::string_view text) noexcept {
  return valid_utf8_prefix(text) == text.size();
}

void append_utf8_replacing_invalid(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    // A maximal invalid subpart: the lead byte and the continuation bytes that still fit it.
    const LeadByte lead = read_lead(static_cast<unsigned char>(bytes[0]));
    // Takes the lead byte plus each following byte that still fits its ranges. For E4 B8 'z', B8
    // fits but 'z' does not, so two bytes become one U+FFFD. For FF, whose length is 0, one byte
    // is replaced.
    std::size_t subpart = 1;
    while (subpart < lead.length && subpart < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[subpart]);
      const unsigned char low = subpart == 1 ? lead.second_low : 0x80;
      const unsigned char high = subpart == 1 ? lead.second_high : 0xBF;
      if (next < low || next > high) break;
      ++subpart;
    }
    append_utf8(out, kReplacementCharacter);
    bytes.remove_prefix(subpart);
  }
}

}  // namespace common
