/*
 * Tests the UTF-8 helpers. valid_utf8_prefix, is_valid_utf8 and append_utf8_replacing_invalid
 * share one table, and decode_utf8 and append_utf8 are checked on single characters. Each row
 * states how many leading bytes are valid and what text results when each maximal invalid subpart
 * becomes one U+FFFD. So a sequence cut off by the end costs one replacement, while each byte that
 * cannot continue a sequence costs its own.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace common {
namespace {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  // Count of leading bytes that form complete valid characters; it equals bytes.size() only for
  // fully valid input.
  std::size_t valid_prefix;
  std::string_view replaced;  // with each maximal invalid subpart as U+FFFD
};

// The three-byte UTF-8 form of U+FFFD, joined by literal concatenation and undefined after the
// table.
#define FFFD "\xEF\xBF\xBD"
// Overlong, surrogate and above-U+10FFFF forms give one replacement per byte, because their second
// byte already breaks the sequence. A sequence truncated at the end gives just one replacement.
constexpr Utf8Case kUtf8Cases[] = {
    {"Empty", "", 0, ""},
    {"AsciiAndFourByteCharacter", "a\xF0\x9F\x98\x80z", 6, "a\xF0\x9F\x98\x80z"},
    // Unicode 15, section 3.9, "U+FFFD Substitution of Maximal Subparts".
    {"UnicodeExample",
     "a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     1, "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
    {"OverlongForm", "\xE0\x80\xAF", 0, FFFD FFFD FFFD},
    {"EncodedSurrogate", "ok\xED\xA0\x80", 2, "ok" FFFD FFFD FFFD},
    {"AboveU10FFFF", "\xF4\x90\x80\x80", 0, FFFD FFFD FFFD FFFD},
    {"TruncatedAtEnd", "\xE4\xB8\xAD\xF0\x9F\x98", 3, "\xE4\xB8\xAD" FFFD},
    {"NeverALeadByte", "\xFF\xC1", 0, FFFD FFFD},
};
#undef FFFD

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, FindsTheValidPrefixAndReplacesMaximalSubparts) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid_prefix);
  // Validity means the whole input is the valid prefix.
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size());
  // The "<" prefix checks that replacement appends rather than overwrites.
  std::string out = "<";
  append_utf8_replacing_invalid(out, c.bytes);
  EXPECT_EQ(out, "<" + std::string(c.replaced));
}

INSTANTIATE_TEST_SUITE_P(All, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Utf8DecodeTest, ReadsOneCharacterAndItsLength) {
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80!").code_point, 0x1F600u);
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80!").length, 4u);
  // A lead byte with nothing after it decodes with length 0.
  EXPECT_EQ(decode_utf8("\xC2").length, 0u);
  std::string encoded;
  // U+10FFFF, the largest code point, still encodes in four bytes.
  append_utf8(encoded, 0x10FFFF);
  EXPECT_EQ(encoded, "\xF4\x8F\xBF\xBF");
}

}  // namespace
}  // namespace common
