/*
 * Tests the JSON decoding helpers: their error messages for wrong types and out-of-range values,
 * the values they return, the missing-field and unknown-variant messages, and ObjectDecoder, which
 * decodes a JSON object into a record through callbacks for each member. Messages take the form
 * "invalid type: <kind>, expected <what>", where strings are quoted and escaped and other scalars
 * appear in backticks. decode_req builds a small record to show how required and optional members,
 * null, unknown members and the order of error reports behave.
 */
#include "common/json_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {
namespace {

using nlohmann::json;

// Turns any decode function that takes a json into one signature returning "ok" or the error text,
// so functions with different result types share one case table.
template <auto Decode>
std::string message_of(const json& value) {
  auto result = Decode(value);
  return result ? std::string("ok") : std::move(result).error().message;
}

struct DecodeCase {
  std::string_view name;
  std::string_view input;
  std::string (*decode)(const json&);
  std::string_view message;
};

// -1 and 4294967296 are integers out of range and fail with "invalid value". 1.0 and 1e20 are
// floats and fail on type even when whole. 4294967295 is the largest accepted.
const DecodeCase kDecodeCases[] = {
    {"StringGivenSequence", "[]", message_of<decode_string>,
     "invalid type: sequence, expected a string"},
    {"StringGivenMap", "{}", message_of<decode_string>, "invalid type: map, expected a string"},
    {"StringGivenBoolean", "true", message_of<decode_string>,
     "invalid type: boolean `true`, expected a string"},
    {"StringGivenNull", "null", message_of<decode_string>, "invalid type: null, expected a string"},
    {"U32GivenEscapedString", R"("a\"b\n")", message_of<decode_u32>,
     R"(invalid type: string "a\"b\n", expected u32)"},
    {"ListGivenString", R"("x")", message_of<decode_string_list>,
     R"(invalid type: string "x", expected a sequence)"},
    {"ListWithNumber", R"(["a",5,true])", message_of<decode_string_list>,
     "invalid type: integer `5`, expected a string"},
    {"U32GivenNegative", "-1", message_of<decode_u32>, "invalid value: integer `-1`, expected u32"},
    {"U32GivenTooLarge", "4294967296", message_of<decode_u32>,
     "invalid value: integer `4294967296`, expected u32"},
    {"U32GivenWholeFloat", "1.0", message_of<decode_u32>,
     "invalid type: floating point `1.0`, expected u32"},
    {"U32GivenLargeFloat", "1e20", message_of<decode_u32>,
     "invalid type: floating point `1e20`, expected u32"},
    {"U32GivenString", R"("1")", message_of<decode_u32>,
     R"(invalid type: string "1", expected u32)"},
    {"U32Largest", "4294967295", message_of<decode_u32>, "ok"},
    {"EmptyList", "[]", message_of<decode_string_list>, "ok"},
};

class DecodeMessageTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeMessageTest, WordsTheFirstProblem) {
  // Inputs are parsed with nlohmann::json::parse, so only the decoders are tested here, not the
  // project's reader.
  const json value = json::parse(GetParam().input);
  EXPECT_EQ(GetParam().decode(value), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(All, DecodeMessageTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(DecodeValueTest, ReturnsTheDecodedValues) {
  EXPECT_EQ(*decode_u32(json(std::int64_t{7})), 7u);
  EXPECT_EQ(*decode_string_list(json::parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
}

TEST(DecodeErrorTest, WordsMissingFieldsAndVariants) {
  EXPECT_EQ(missing_field("choices").message, "missing field `choices`");
  // The variant list is worded "one of" for several names, names the only one for a single name,
  // and says there are none for an empty span.
  constexpr std::string_view kRoles[] = {"developer", "system", "user"};
  EXPECT_EQ(unknown_variant("bot", kRoles).message,
            "unknown variant `bot`, expected one of `developer`, `system`, `user`");
  EXPECT_EQ(unknown_variant("bot", std::span(kRoles, 1)).message,
            "unknown variant `bot`, expected `developer`");
  EXPECT_EQ(unknown_variant("bot", {}).message, "unknown variant `bot`, there are no variants");
}

// The argument record of the one tool, decoded the way the tool server decodes it.
struct Req {
  std::string prompt;
  std::vector<std::string> image_paths;
  // note starts as "unset" so a test can tell whether the optional member was ever assigned.
  std::string note = "unset";
};

Result<Req> decode_req(std::string_view text) {
  Req req;
  // Each callback passes a decoded member to assign with its target. The record name given to
  // ObjectDecoder appears in the error for a non-object.
  auto decoded =
      ObjectDecoder("struct Req")
          .required("prompt", [&](const json& v) { return assign(req.prompt, decode_string(v)); })
          .required("image_paths",
                    [&](const json& v) { return assign(req.image_paths, decode_string_list(v)); })
          .optional("note", [&](const json& v) { return assign(req.note, decode_string(v)); })
          .decode(json::parse(text));
  // On failure the partly filled req is dropped and only the error is returned.
  if (!decoded) return std::move(decoded).error();
  return req;
}

TEST(ObjectDecoderTest, FillsMembersAndIgnoresUnknownOnes) {
  // The unknown member "extra" is skipped, and the order of members in the text does not matter.
  const auto req = decode_req(R"({"extra":[1],"image_paths":["a.png"],"prompt":"hi"})");
  ASSERT_TRUE(req.has_value()) << req.error().message;
  EXPECT_EQ(req->prompt, "hi");
  EXPECT_EQ(req->image_paths, std::vector<std::string>{"a.png"});
  EXPECT_EQ(req->note, "unset");
}

TEST(ObjectDecoderTest, TreatsNullOptionalAsAbsentButNullRequiredAsWrongType) {
  // A null optional member leaves note at "unset", as if it were absent. A null required member is
  // decoded and fails as a wrong type instead.
  const auto with_null_note = decode_req(R"({"image_paths":[],"prompt":"","note":null})");
  ASSERT_TRUE(with_null_note.has_value()) << with_null_note.error().message;
  EXPECT_EQ(with_null_note->note, "unset");

  EXPECT_EQ(decode_req(R"({"image_paths":[],"prompt":null})").error().message,
            "invalid type: null, expected a string");
  EXPECT_EQ(decode_req(R"({"image_paths":[],"prompt":"","note":1})").error().message,
            "invalid type: integer `1`, expected a string");
}

TEST(ObjectDecoderTest, RejectsNonObjectWithRecordName) {
  EXPECT_EQ(decode_req("[]").error().message, "invalid type: sequence, expected struct Req");
  EXPECT_EQ(decode_req("null").error().message, "invalid type: null, expected struct Req");
}

TEST(ObjectDecoderTest, ExaminesPresentMembersInByteOrderBeforeReportingMissingOnes) {
  // prompt is registered first and missing, but the wrong image_paths is reported.
  EXPECT_EQ(decode_req(R"({"image_paths":"a.png"})").error().message,
            R"(invalid type: string "a.png", expected a sequence)");
  // Both wrong: image_paths sorts before prompt, whatever the registration or text order.
  EXPECT_EQ(decode_req(R"({"prompt":5,"image_paths":5})").error().message,
            "invalid type: integer `5`, expected a sequence");
  // Both missing: the first registered is named.
  EXPECT_EQ(decode_req("{}").error().message, "missing field `prompt`");
  // Once prompt is present and valid, the next required member, image_paths, is reported as
  // missing.
  EXPECT_EQ(decode_req(R"({"prompt":"hi"})").error().message, "missing field `image_paths`");
}

}  // namespace
}  // namespace common
