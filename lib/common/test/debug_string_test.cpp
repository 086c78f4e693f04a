#include "common/debug_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace common {
namespace {

struct DebugStringCase {
  std::string_view name;
  std::string_view text;
  std::string_view rendered;
};

// In InvalidBytes, E4 B8 cut short by 'z' is escaped byte by byte. Encoded surrogates and overlong
// forms are also treated as malformed and escaped per byte.
constexpr DebugStringCase kDebugStringCases[] = {
    {"Empty", "", R"("")"},
    {"WindowsPath", R"(C:\images\a "b".png)", R"("C:\\images\\a \"b\".png")"},
    {"NamedEscapes", std::string_view("\t\r\n\0'", 5), R"("\t\r\n\0'")"},
    {"OtherControls", "\x1b[0m\x7f\x01", R"("\u{1b}[0m\u{7f}\u{1}")"},
    {"C1Control", "\xc2\x85", R"("\u{85}")"},
    {"FormatAndSeparators", "\xc2\xa0\xc2\xad\xe2\x80\x8b\xe2\x80\xa8\xe2\x81\xa6\xef\xbb\xbf",
     R"("\u{a0}\u{ad}\u{200b}\u{2028}\u{2066}\u{feff}")"},
    {"PrivateUseAndNoncharacters", "\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbd",
     R"("\u{e000}\u{ffff}\u{10fffd}")"},
    {"PrintableNonAscii", "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 \xf0\x9f\x98\x80",
     "\"\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 \xf0\x9f\x98\x80\""},
    {"InvalidBytes", "a\xff\xe4\xb8z", R"("a\x{ff}\x{e4}\x{b8}z")"},
    {"EncodedSurrogate", "\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},
    {"Overlong", "\xc0\xaf", R"("\x{c0}\x{af}")"},
};

class DebugStringTest : public ::testing::TestWithParam<DebugStringCase> {};

TEST_P(DebugStringTest, QuotesAndEscapes) {
  EXPECT_EQ(debug_string(GetParam().text), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(All, DebugStringTest, ::testing::ValuesIn(kDebugStringCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// append_debug_string only appends: the "[" already in out stays, and each piece is quoted on its
// own.
TEST(AppendDebugStringTest, AppendsAfterExistingText) {
  std::string out = "[";
  append_debug_string(out, "a");
  out += ", ";
  append_debug_string(out, "b\\c");
  EXPECT_EQ(out, R"(["a", "b\\c")");
}

}  // namespace
}  // namespace common
