/*
 * Checks that body_text turns a raw response body and its Content-Type value into UTF-8 text. Each
 * BodyTextCase row holds a name, the raw bytes, the header value and the expected UTF-8, and the
 * parameterised test runs every row through body_text and compares the whole output. The rows
 * cover a byte-order mark winning over any charset parameter, charset parameters that are quoted,
 * upper-case or placed after another parameter, label aliases and legacy encodings, and unknown
 * labels falling back to UTF-8. They also cover the U+FFFD replacement rules for malformed UTF-8
 * and UTF-16.
 */
#include "http/body_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

using namespace std::string_view_literals;

struct BodyTextCase {
  std::string_view name;
  // Rows whose bytes include NUL use the sv suffix, so the view's length covers the whole literal;
  // a plain literal would end at the first NUL byte.
  std::string_view body;
  // An empty value stands for a response with no charset to go on, so only a byte-order mark or
  // the UTF-8 default can decide the decoding.
  std::string_view content_type;
  // The expected output, compared byte for byte, so a stray or missing U+FFFD fails the row.
  std::string_view text;
};

// "中" is U+4E2D: E4 B8 AD in UTF-8, 2D 4E in UTF-16LE; "😀" is U+1F600, D83D DE00 in UTF-16.
constexpr BodyTextCase kBodyTextCases[] = {
    {"PlainUtf8", "{\"a\":\"\xE4\xB8\xAD\"}", "application/json", "{\"a\":\"\xE4\xB8\xAD\"}"},
    {"Utf8BomRemoved", "\xEF\xBB\xBF{}", "", "{}"},
    {"Utf8BomBeatsCharset", "\xEF\xBB\xBF\xE4\xB8\xAD", "text/plain; charset=latin1",
     "\xE4\xB8\xAD"},
    {"Utf16LeBom", "\xFF\xFE{\0\x2D\x4E}\0"sv, "", "{\xE4\xB8\xAD}"},
    {"Utf16BeBom", "\xFE\xFF\0{\x4E\x2D\0}"sv, "", "{\xE4\xB8\xAD}"},
    {"Utf16BomBeatsCharset", "\xFE\xFF\0o\0k"sv, "text/plain; charset=utf-16le", "ok"},
    {"Utf16LeCharset", "o\0k\0\x3D\xD8\x00\xDE"sv, "application/json; charset=utf-16le",
     "ok\xF0\x9F\x98\x80"},
    {"QuotedCaseInsensitiveCharset", "o\0k\0"sv, "text/plain;CHARSET=\"UTF-16LE\"", "ok"},
    {"CharsetAfterOtherParameter", "\0o\0k"sv, "text/plain; format=flowed; charset=utf-16be", "ok"},
    {"UnicodeLabelIsUtf16Le", "o\0"sv, "text/plain; charset=unicode", "o"},
    {"Latin1IsWindows1252", "caf\xE9 \x80", "text/plain; charset=latin1",
     "caf\xC3\xA9 \xE2\x82\xAC"},
    {"UsAsciiIsWindows1252", "\x93q\x94", "text/plain; charset=us-ascii",
     "\xE2\x80\x9Cq\xE2\x80\x9D"},
    {"Gbk", "\xD6\xD0\xCE\xC4", "text/plain; charset=gbk", "\xE4\xB8\xAD\xE6\x96\x87"},
    {"ShiftJis", "\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"Koi8U", "\xAE", "text/plain; charset=koi8-u", "\xD1\x9E"},
    {"MacCyrillic", "\x80", "text/plain; charset=x-mac-cyrillic", "\xD0\x90"},
    {"Iso2022JpEscapes", "\x1B$B\x24\x22\x1B(B!", "text/plain; charset=iso-2022-jp",
     "\xE3\x81\x82!"},
    {"ReplacementLabelHidesTheBody", "secret", "text/html; charset=iso-2022-kr", "\xEF\xBF\xBD"},
    {"UnknownLabelIsUtf8", "\xE4\xB8\xAD", "text/plain; charset=klingon", "\xE4\xB8\xAD"},
    {"NotACharsetParameter", "\xE4\xB8\xAD", "text/plain; xcharset=latin1", "\xE4\xB8\xAD"},
    {"Empty", "", "", ""},
    // One U+FFFD per maximal invalid subpart: a truncated sequence is one subpart, a byte that
    // can never start a sequence is one, and the byte that broke a sequence is read afresh.
    {"LoneContinuationByte", "a\x80z", "", "a\xEF\xBF\xBDz"},
    {"TruncatedThreeByteSequence", "\xE4\xB8z", "", "\xEF\xBF\xBDz"},
    {"OverlongTwoByteForm", "\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"EncodedSurrogate", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"AboveU10FFFF", "\xF4\x90\x80\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"TruncatedAtEnd", "ok\xF0\x9F\x98", "", "ok\xEF\xBF\xBD"},
    {"InvalidAfterValidChinese", "\xE4\xB8\xAD\xFF", "", "\xE4\xB8\xAD\xEF\xBF\xBD"},
    {"Utf16LoneTrailSurrogate", "\x00\xDCo\0"sv, "text/plain; charset=utf-16le", "\xEF\xBF\xBDo"},
    {"Utf16LeadWithoutTrail", "\x3D\xD8o\0"sv, "text/plain; charset=utf-16le", "\xEF\xBF\xBDo"},
    {"Utf16OddByteAtEnd", "o\0k"sv, "text/plain; charset=utf-16le", "o\xEF\xBF\xBD"},
};

// Empty fixture that only binds BodyTextCase as the parameter type for TEST_P.
class BodyTextTest : public ::testing::TestWithParam<BodyTextCase> {};

TEST_P(BodyTextTest, DecodesToUtf8) {
  const BodyTextCase& test_case = GetParam();
  // The std::string is built from the view's pointer and length, so embedded NUL bytes reach
  // body_text intact.
  EXPECT_EQ(body_text(std::string(test_case.body), test_case.content_type), test_case.text);
}

// Each row's name becomes the test suffix, for example All/BodyTextTest.DecodesToUtf8/Gbk, so the
// names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(All, BodyTextTest, ::testing::ValuesIn(kBodyTextCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace http
