/*
 * Tests the JSON writer from common/json.hpp at three levels: append_json_double's number layout,
 * append_json_string's escaping, and write_json/append_json on whole documents, plus a round trip
 * through read_json. Every expectation is an exact byte string, so spacing, escapes and member
 * order are all checked. Plain json objects come out with keys sorted by bytes, while ordered_json
 * keeps insertion order.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace common {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One table row: the gtest name suffix, the double to write, and the exact text expected after it.
struct DoubleCase {
  std::string_view name;
  double value;
  std::string_view text;
};

// The rows bracket each layout switch. 1e15 still prints as a plain whole number with ".0", while
// 1e16 switches to exponent form. 0.00001 stays plain, while 1e-6 uses an exponent, with no plus
// sign or leading zeros. Infinity and NaN, which JSON cannot hold, become null.
constexpr DoubleCase kDoubleCases[] = {
    {"One", 1.0, "1.0"},
    {"NegativeZero", -0.0, "-0.0"},
    {"Zero", 0.0, "0.0"},
    {"Fraction", 12.34, "12.34"},
    {"Tenth", 0.1, "0.1"},
    {"LargestPlainWhole", 1e15, "1000000000000000.0"},
    {"FirstExponentWhole", 1e16, "1e16"},
    {"LongWhole", 123456789012345.0, "123456789012345.0"},
    {"ExponentWithFraction", 1.5e20, "1.5e20"},
    {"SmallestPlain", 0.00001, "0.00001"},
    {"SmallPlainDigits", 0.00012345, "0.00012345"},
    {"FirstSmallExponent", 1e-6, "1e-6"},
    {"SmallExponent", 1e-7, "1e-7"},
    {"NegativeSmallExponent", -2.5e-8, "-2.5e-8"},
    {"ShortestRoundTrip", 0.30000000000000004, "0.30000000000000004"},
    {"Max", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
    {"DenormMin", std::numeric_limits<double>::denorm_min(), "5e-324"},
    {"Infinity", std::numeric_limits<double>::infinity(), "null"},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
};

class JsonDoubleTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(JsonDoubleTest, WritesShortestFormInItsLayout) {
  // Starting from "x" checks that the writer appends to the string instead of replacing it.
  std::string out = "x";
  append_json_double(out, GetParam().value);
  EXPECT_EQ(out, "x" + std::string(GetParam().text));
}

// The lambda turns each row's name into the test name, so a failure reads as, for example,
// All/JsonDoubleTest.WritesShortestFormInItsLayout/Max.
INSTANTIATE_TEST_SUITE_P(All, JsonDoubleTest, ::testing::ValuesIn(kDoubleCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(JsonStringWriterTest, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  // The explicit length 15 keeps the trailing NUL byte, where a plain literal would stop the
  // string.
  append_json_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\0", 15));
  EXPECT_EQ(out, R"("a\"b\\c/\b\f\n\r\t\u0001\u001f)"
                 "\x7f"
                 R"(\u0000")");
}

TEST(JsonStringWriterTest, WritesNonAsciiAndInvalidBytesRaw) {
  std::string out;
  append_json_string(out, "\xe4\xb8\xad\xff\xc3");
  EXPECT_EQ(out, "\"\xe4\xb8\xad\xff\xc3\"");
}

TEST(JsonWriterTest, WritesCompactValues) {
  // One member per JSON type, including the int64 minimum and the uint64 maximum, so both integer
  // kinds must print exactly.
  const json value = {
      {"s", "x y"},
      {"n", nullptr},
      {"t", true},
      {"f", false},
      {"i", std::numeric_limits<std::int64_t>::min()},
      {"u", std::numeric_limits<std::uint64_t>::max()},
      {"d", 2.0},
      {"a", json::array({1, json::array(), json::object()})},
  };
  // Members come out sorted by key with no whitespace, and 2.0 keeps its ".0" so it reads back as
  // a floating-point number.
  EXPECT_EQ(write_json(value),
            R"({"a":[1,[],{}],"d":2.0,"f":false,"i":-9223372036854775808,"n":null,)"
            R"("s":"x y","t":true,"u":18446744073709551615})");
}

TEST(JsonWriterTest, SortsMembersByBytesAndKeepsInsertionOrderWhenOrdered) {
  // Keys compare as bytes: "Z" (0x5A) sorts before the lowercase keys, and the key starting with
  // 0xc3 sorts after every ASCII key.
  const json sorted = {{"message", "m"}, {"code", 1}, {"\xc3\xa9", 0}, {"Z", 2}};
  EXPECT_EQ(write_json(sorted), "{\"Z\":2,\"code\":1,\"message\":\"m\",\"\xc3\xa9\":0}");

  // ordered_json keeps insertion order at every level, including the nested object, where "b"
  // stays before "a".
  ordered_json ordered;
  ordered["jsonrpc"] = "2.0";
  ordered["id"] = 7;
  ordered["result"] = ordered_json::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(write_json(ordered), R"({"jsonrpc":"2.0","id":7,"result":{"b":1,"a":2}})");
}

TEST(JsonWriterTest, AppendsToExistingText) {
  std::string out = "prefix ";
  // The json and ordered_json calls append to the same string one after the other, with no
  // separator.
  append_json(out, json::array({"a"}));
  append_json(out, ordered_json(1));
  EXPECT_EQ(out, R"(prefix ["a"]1)");
}

TEST(JsonWriterTest, WritesCanonicalTextBackUnchanged) {
  // This text is already in the writer's form: sorted keys, shortest numbers, minimal escapes and
  // raw non-ASCII, so a read followed by a write must give it back byte for byte.
  const std::string text =
      R"({"a":[1,-2,3.5,1e-7,18446744073709551615],"b":{"c":"\n\u0000\"é"},"d":null})";
  const auto value = read_json(text);
  // On a parse failure, the error message is printed and the test stops before dereferencing the
  // empty result.
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(write_json(*value), text);
}

}  // namespace
}  // namespace common
