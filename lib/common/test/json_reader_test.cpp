#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace common {
namespace {

using nlohmann::json;

// Builds the deeply nested inputs; a count of 0 or less gives an empty string.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

struct SyntaxErrorCase {
  std::string_view name;
  std::string input;
  std::string_view message;
};

// Each case reports only the first problem met. For example, "trux" is read as t, r, u and fails
// on x at column 4. In "{\"a\" 1}" the colon is missing where the 1 stands, at column 6.
const SyntaxErrorCase kSyntaxErrorCases[] = {
    {"Empty", "", "EOF while parsing a value at line 1 column 0"},
    {"OnlyWhitespace", " \t ", "EOF while parsing a value at line 1 column 3"},
    {"AfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"AfterColon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"AfterMemberComma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"CutIdent", "tru", "EOF while parsing a value at line 1 column 3"},
    {"LoneMinus", "-", "EOF while parsing a value at line 1 column 1"},
    {"CutFraction", "1.", "EOF while parsing a value at line 1 column 2"},
    {"CutExponent", "1e+", "EOF while parsing a value at line 1 column 3"},
    {"CutObject", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"CutBeforeColon", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"CutList", "[1,2", "EOF while parsing a list at line 1 column 4"},
    {"CutListAtLineFeed", "[\n", "EOF while parsing a list at line 2 column 0"},
    {"CutString", "\"abc", "EOF while parsing a string at line 1 column 4"},
    {"CutEscape", "\"\\", "EOF while parsing a string at line 1 column 2"},
    {"CutHexEscape", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"CutSurrogatePair", "\"\\uD800", "EOF while parsing a string at line 1 column 7"},
    {"Html", "<html>", "expected value at line 1 column 1"},
    {"LeadingPlus", "+1", "expected value at line 1 column 1"},
    {"BareFraction", ".5", "expected value at line 1 column 1"},
    {"MissingElement", "[,1]", "expected value at line 1 column 2"},
    {"BadIdent", "trux", "expected ident at line 1 column 4"},
    {"BadIdentLaterLine", "{\n\"a\":\n  nul}", "expected ident at line 3 column 6"},
    {"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"MissingObjectComma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"MissingListComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"NumberKey", "{1:2}", "key must be a string at line 1 column 2"},
    {"LeadingComma", "{,}", "key must be a string at line 1 column 2"},
    {"UnknownEscape", "\"\\x\"", "invalid escape at line 1 column 3"},
    {"BadHexDigit", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"LeadingZero", "01", "invalid number at line 1 column 2"},
    {"MinusLetter", "-a", "invalid number at line 1 column 2"},
    {"FractionWithoutDigits", "1.e5", "invalid number at line 1 column 3"},
    {"ExponentWithoutDigits", "1e+x", "invalid number at line 1 column 4"},
    {"Overflow", "[1e400]", "number out of range at line 1 column 6"},
    {"NegativeOverflow", "-1.8e308", "number out of range at line 1 column 8"},
    {"ExponentBeyond32Bits", "1e99999999999", "number out of range at line 1 column 12"},
    {"InvalidUtf8", "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
    {"EncodedSurrogate", "[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 6"},
    {"TruncatedUtf8BeforeEscape", "\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
    {"LoneTrailingSurrogate", "\"\\uDC00\"",
     "lone leading surrogate in hex escape at line 1 column 7"},
    {"HighSurrogateThenBmp", "\"\\uD800\\u0041\"",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"HighSurrogateAlone", "\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"HighSurrogateThenOtherEscape", "\"\\uD800\\n\"",
     "unexpected end of hex escape at line 1 column 9"},
    {"RawTab", "\"a\tb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"RawLineFeed", "\"a\nb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"ListTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
    {"ObjectTrailingComma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"AfterObject", "{} x", "trailing characters at line 1 column 4"},
    {"SecondValue", "1 2", "trailing characters at line 1 column 3"},
    {"ExtraBracket", "[1]]", "trailing characters at line 1 column 4"},
    {"NonJsonWhitespace", "\f1", "expected value at line 1 column 1"},
    {"TooDeepLists", repeat("[", 128) + repeat("]", 128),
     "recursion limit exceeded at line 1 column 128"},
    {"TooDeepObjects", repeat("{\"a\":", 128) + "0" + repeat("}", 128),
     "recursion limit exceeded at line 1 column 636"},
    {"HugeNesting", repeat("[", 100000), "recursion limit exceeded at line 1 column 128"},
};

class JsonSyntaxErrorTest : public ::testing::TestWithParam<SyntaxErrorCase> {};

TEST_P(JsonSyntaxErrorTest, ReportsDescriptionAndPosition) {
  const auto result = read_json(GetParam().input);
  // If the reader wrongly succeeds, the assertion prints the value it accepted; write_json is
  // reached only in that case.
  ASSERT_FALSE(result.has_value()) << write_json(*result);
  EXPECT_EQ(result.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(All, JsonSyntaxErrorTest, ::testing::ValuesIn(kSyntaxErrorCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Records a test failure instead of stopping, and returns null json on error so the caller can
// keep going.
json read_ok(std::string_view text) {
  auto result = read_json(text);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return result ? std::move(*result) : json();
}

// Non-negative integers, 0 included, are stored unsigned up to 18446744073709551615; negative
// integers are stored signed down to the int64 minimum.
TEST(JsonReaderNumberTest, IntegersKeepTheirSignedness) {
  const json zero = read_ok("0");
  EXPECT_TRUE(zero.is_number_unsigned());
  const json max = read_ok("18446744073709551615");
  ASSERT_TRUE(max.is_number_unsigned());
  EXPECT_EQ(max.get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  const json minus_one = read_ok("-1");
  ASSERT_TRUE(minus_one.is_number_integer() && !minus_one.is_number_unsigned());
  EXPECT_EQ(minus_one.get<std::int64_t>(), -1);
  const json min = read_ok("-9223372036854775808");
  ASSERT_TRUE(min.is_number_integer() && !min.is_number_unsigned());
  EXPECT_EQ(min.get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

// Integers just outside those ranges, any number with a fraction or exponent, values that
// underflow, and huge exponents on a zero mantissa all become doubles. 1e-400 rounds to 0.0 rather
// than failing, while 1e400 is out of range.
TEST(JsonReaderNumberTest, EverythingElseIsACorrectlyRoundedDouble) {
  struct Case {
    std::string_view text;
    double value;
  };
  // The last case shows that digits beyond 64 bits are kept before scaling: shifting 30 digits
  // down by 10 gives exactly the double for 12345678901234567890.
  const Case cases[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.5", 1.5},
      {"1E2", 100.0},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"0e99999999999", 0.0},
      {"123456789012345678901234567890e-10", 12345678901234567890.0},
  };
  for (const auto& c : cases) {
    const json value = read_ok(c.text);
    ASSERT_TRUE(value.is_number_float()) << c.text;
    EXPECT_EQ(value.get<double>(), c.value) << c.text;
  }
  // Negative zero keeps its sign, and a bare "-0" becomes a double instead of the unsigned integer
  // 0.
  for (std::string_view text : {"-1e-400", "-0", "-0.0", "-0e5"}) {
    const json negative_zero = read_ok(text);
    ASSERT_TRUE(negative_zero.is_number_float()) << text;
    EXPECT_TRUE(std::signbit(negative_zero.get<double>())) << text;
  }
}

TEST(JsonReaderStringTest, DecodesEscapesAndSurrogatePairs) {
  EXPECT_EQ(read_ok(R"("\"\\\/\b\f\n\r\t\u00e9\u0000")"),
            json(std::string("\"\\/\b\f\n\r\t\xc3\xa9\0", 11)));
  // The pair D83D DE00 is combined into the single code point U+1F600 and written as four UTF-8
  // bytes; hex digits may be upper or lower case.
  EXPECT_EQ(read_ok(R"("\ud83d\uDE00")"), json("\xf0\x9f\x98\x80"));
}

TEST(JsonReaderStringTest, PassesUtf8Through) {
  EXPECT_EQ(read_ok("\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\""),
            json("\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"));
}

TEST(JsonReaderStructureTest, ReadsNestedValuesInsideWhitespace) {
  // Space, tab, CR and LF are accepted around any token; form feed is not, as NonJsonWhitespace
  // shows.
  const json value = read_ok(" \t\r\n{\"a\" : [1, {\"b\":null}, \"x\"], \"c\":true,\"d\":{}} \n");
  EXPECT_EQ(value, json::parse(R"({"a":[1,{"b":null},"x"],"c":true,"d":{}})"));
}

TEST(JsonReaderStructureTest, RepeatedMemberKeepsLastValue) {
  // A later duplicate member replaces the earlier value whatever its type, and other members are
  // unaffected.
  EXPECT_EQ(read_ok(R"({"a":1,"b":2,"a":{"c":3}})"), json::parse(R"({"a":{"c":3},"b":2})"));
}

// 127 nested lists are accepted while TooDeepLists shows that 128 fail, so 127 is the deepest
// level. TooDeepObjects fails on the 128th "{" at column 636, after 127 five-byte prefixes. The
// loop walks down through front() and counts levels from 1 for the outer list.
TEST(JsonReaderStructureTest, ReadsTheDeepestAllowedNesting) {
  const json value = read_ok(repeat("[", 127) + repeat("]", 127));
  const json* inner = &value;
  int depth = 1;
  while (!inner->empty()) {
    inner = &inner->front();
    ++depth;
  }
  EXPECT_EQ(depth, 127);
}

}  // namespace
}  // namespace common
