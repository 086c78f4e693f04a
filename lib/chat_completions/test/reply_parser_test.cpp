/*
 * Tests parse_reply, which turns a chat-completion reply body into a CompletionReply or into an
 * error with a kind and a message. Small helpers wrap the member under test in the least body the
 * parser accepts. parsed() unwraps a success, or records a failure and returns an empty reply so
 * the test can go on. Table-driven suites cover each finish_reason spelling and each rejected
 * body. Rejections compare the exact error text, so which problem the parser reports first is
 * itself under test.
 */
#include "reply_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace chat_completions {
namespace {

// A reply with one choice whose members are `choice` (JSON object members, without braces).
std::string reply_with_choice(std::string_view choice) {
  // The choice members go inside braces in a one-element choices array, and the required created
  // and model members are added. For example, "index":0 yields
  // {"choices":[{"index":0}],"created":1,...}. Nothing else is added, so a choice without a
  // message is still rejected, which ChoiceMissingMessage relies on.
  return R"({"choices":[{)" + std::string(choice) + R"(}],"created":1,"model":"glm-4v-flash"})";
}

// `message` must be a complete JSON value, braces included, and the index is always 0.
std::string reply_with_message(std::string_view message) {
  return reply_with_choice(R"("index":0,"message":)" + std::string(message));
}

// Uses ADD_FAILURE instead of an ASSERT so it can still return a value. The default reply it
// returns has no choices, so a later choices.at(0) throws instead of indexing past the end.
CompletionReply parsed(std::string_view body) {
  auto reply = parse_reply(body);
  if (!reply) {
    ADD_FAILURE() << "rejected: " << reply.error().message << "\nbody: " << body;
    return {};
  }
  // Moves the held reply out of the result instead of copying the whole reply tree.
  return std::move(*reply);
}

// Puts unknown members, including nested arrays and objects, at the top, choice and message
// levels; each must be skipped, not rejected. created is 4294967295, the largest u32;
// CreatedBeyondU32 covers one past it.
TEST(ReplyParserTest, ReadsEveryMemberAndIgnoresUnknownOnes) {
  CompletionReply reply = parsed(R"({
    "id": "r-1", "object": "chat.completion", "created": 4294967295, "model": "glm-4v-flash",
    "service_tier": "default", "system_fingerprint": "fp", "unknown": {"deep": [1, 2]},
    "choices": [{
      "index": 0, "finish_reason": "stop", "extra": true,
      "message": {"role": "assistant", "content": "图中是一只猫", "reasoning_content": "r",
                  "refusal": null, "name": "n", "audio": {"id": "a", "expires_at": 1},
                  "tool_calls": [{"id": "t", "type": "function", "index": 0,
                                  "function": {"name": "f", "arguments": "{}"}}],
                  "mystery": 1},
      "logprobs": {"content": [{"token": "a", "logprob": -0.5, "bytes": [97],
                                "top_logprobs": [{"token": "b", "logprob": -1, "bytes": null}]}],
                   "refusal": null}
    }, {"index": 1, "message": {"role": "user", "content": null}}],
    "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15,
              "prompt_tokens_details": {"cached_tokens": 2, "audio_tokens": null},
              "completion_tokens_details": {"reasoning_tokens": 3, "audio_tokens": 0,
                                            "accepted_prediction_tokens": 1,
                                            "rejected_prediction_tokens": 0}}
  })");

  EXPECT_EQ(reply.id, "r-1");
  EXPECT_EQ(reply.object, "chat.completion");
  EXPECT_EQ(reply.created, 4294967295u);
  EXPECT_EQ(reply.model, "glm-4v-flash");
  EXPECT_EQ(reply.service_tier, "default");
  EXPECT_EQ(reply.system_fingerprint, "fp");
  ASSERT_EQ(reply.choices.size(), 2u);

  const ReplyChoice& first = reply.choices[0];
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.finish_reason, StopReason::Stopped);
  // The message alternative is chosen by its role. get_if yields nullptr for any other
  // alternative, so the ASSERT stops the test before a dereference.
  const auto* assistant = std::get_if<AssistantMessage>(&first.message);
  ASSERT_NE(assistant, nullptr);
  ASSERT_TRUE(assistant->content.has_value());
  EXPECT_EQ(std::get<PlainText>(*assistant->content), "图中是一只猫");
  EXPECT_EQ(assistant->reasoning_content, "r");
  // An explicit null reads as absent, the same as a missing member.
  EXPECT_EQ(assistant->refusal, std::nullopt);
  EXPECT_EQ(assistant->name, "n");
  ASSERT_TRUE(assistant->audio.has_value());
  EXPECT_EQ(assistant->audio->id, "a");
  ASSERT_TRUE(assistant->tool_calls.has_value());
  ASSERT_EQ(assistant->tool_calls->size(), 1u);
  EXPECT_EQ((*assistant->tool_calls)[0].function.arguments, "{}");
  ASSERT_TRUE(first.logprobs.has_value() && first.logprobs->content.has_value());
  const TokenLogprob& token = first.logprobs->content->at(0);
  // Exact floating-point comparison holds here because -0.5 is exactly representable, and the
  // integer -1 in the body reads as the double -1.0.
  EXPECT_EQ(token.logprob, -0.5);
  // Each byte is read as a u8; "bytes": null in the top_logprobs entry is also accepted.
  EXPECT_EQ(token.bytes, std::vector<std::uint8_t>{97});
  EXPECT_EQ(token.top_logprobs.at(0).logprob, -1.0);
  EXPECT_EQ(first.logprobs->refusal, std::nullopt);

  // A user message may have null content, but the content member itself must be present (see
  // UserWithoutContent).
  const auto* user = std::get_if<UserMessage>(&reply.choices[1].message);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->content, std::nullopt);
  // A choice without finish_reason gives nullopt instead of a default reason.
  EXPECT_EQ(reply.choices[1].finish_reason, std::nullopt);

  ASSERT_TRUE(reply.usage.has_value());
  EXPECT_EQ(reply.usage->total_tokens, 15u);
  // The details are dereferenced without a check, since the body above always supplies them.
  EXPECT_EQ(reply.usage->prompt_tokens_details->cached_tokens, 2u);
  EXPECT_EQ(reply.usage->prompt_tokens_details->audio_tokens, std::nullopt);
  EXPECT_EQ(reply.usage->completion_tokens_details->accepted_prediction_tokens, 1u);
}

// Only choices, created and model are required. An empty choices list, created 0 and an empty
// model are all accepted, and a null optional member reads as absent.
TEST(ReplyParserTest, AcceptsEmptyChoicesAndAbsentOptionals) {
  CompletionReply reply = parsed(R"({"choices":[],"created":0,"model":"","id":null,"usage":null})");
  EXPECT_TRUE(reply.choices.empty());
  EXPECT_EQ(reply.id, std::nullopt);
  EXPECT_EQ(reply.usage, std::nullopt);
}

// The later value replaces the earlier one, and the earlier value is never type-checked. Alone,
// "created":"not yet" is rejected, but here it is overwritten by 7. The same holds for content "a"
// then "b" inside a message.
TEST(ReplyParserTest, RepeatedMemberKeepsItsLastValue) {
  CompletionReply reply = parsed(
      R"({"model":"first","choices":[{"index":0,"message":{"role":"assistant","content":"a",)"
      R"("content":"b"}}],"created":"not yet","created":7,"model":"second"})");
  EXPECT_EQ(reply.model, "second");
  EXPECT_EQ(reply.created, 7u);
  const auto& assistant = std::get<AssistantMessage>(reply.choices.at(0).message);
  EXPECT_EQ(std::get<PlainText>(assistant.content.value()), "b");
}

// Each role maps to its own message alternative; the tool role also carries tool_call_id.
TEST(ReplyParserTest, ReadsEachRoleAndContentForm) {
  auto message_of = [](std::string_view message) {
    return parsed(reply_with_message(message)).choices.at(0).message;
  };
  EXPECT_TRUE(std::holds_alternative<DeveloperMessage>(
      message_of(R"({"role":"developer","content":"d"})")));
  EXPECT_TRUE(
      std::holds_alternative<SystemMessage>(message_of(R"({"role":"system","content":"s"})")));
  EXPECT_TRUE(std::holds_alternative<UserMessage>(message_of(R"({"role":"user","content":"u"})")));
  ReplyMessage tool = message_of(R"({"role":"tool","content":"t","tool_call_id":"c"})");
  ASSERT_TRUE(std::holds_alternative<ToolMessage>(tool));
  EXPECT_EQ(std::get<ToolMessage>(tool).tool_call_id, "c");

  auto assistant_content = [&](std::string_view message) {
    return std::get<AssistantMessage>(message_of(message)).content;
  };
  // For an assistant, missing and null content both give nullopt, but an empty string gives
  // present, empty text, which is a different state.
  EXPECT_EQ(assistant_content(R"({"role":"assistant"})"), std::nullopt);
  EXPECT_EQ(assistant_content(R"({"role":"assistant","content":null})"), std::nullopt);
  EXPECT_EQ(assistant_content(R"({"role":"assistant","content":""})"), MessageContent(""));

  // Array content becomes a PartList. Each element's "type" selects the alternative, and the
  // member of the same name holds its payload.
  auto parts =
      assistant_content(R"({"role":"assistant","content":[{"type":"text","text":"a"},)"
                        R"({"type":"image_url","image_url":{"url":"u","detail":"low"}},)"
                        R"({"type":"input_audio","input_audio":{"data":"d","format":"wav"}}]})");
  ASSERT_TRUE(parts.has_value() && std::holds_alternative<PartList>(*parts));
  const PartList& list = std::get<PartList>(*parts);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(list[0]).text, "a");
  EXPECT_EQ(std::get<ImagePart>(list[1]).image_url.detail, "low");
  EXPECT_EQ(std::get<AudioPart>(list[2]).input_audio.format, "wav");
}

struct StopReasonCase {
  std::string_view name;
  std::string_view member;  // the "finish_reason" member as written, or empty for none
  // The expected result, nullopt when the member is missing or null.
  std::optional<StopReason> reason;
};

// Both upper- and lower-case spellings map onto one reason, e.g. "STOP" and "stop" both give
// Stopped, and six spellings give Filtered. string_view members over literals let the table be
// constexpr.
constexpr StopReasonCase kStopReasonCases[] = {
    {"Missing", "", std::nullopt},
    {"Null", R"("finish_reason":null)", std::nullopt},
    {"StopUpper", R"("finish_reason":"STOP")", StopReason::Stopped},
    {"Stop", R"("finish_reason":"stop")", StopReason::Stopped},
    {"MaxTokens", R"("finish_reason":"MAX_TOKENS")", StopReason::LengthLimit},
    {"Length", R"("finish_reason":"length")", StopReason::LengthLimit},
    {"Blocklist", R"("finish_reason":"BLOCKLIST")", StopReason::Filtered},
    {"ProhibitedContent", R"("finish_reason":"PROHIBITED_CONTENT")", StopReason::Filtered},
    {"Recitation", R"("finish_reason":"RECITATION")", StopReason::Filtered},
    {"Safety", R"("finish_reason":"SAFETY")", StopReason::Filtered},
    {"Spii", R"("finish_reason":"SPII")", StopReason::Filtered},
    {"ContentFilter", R"("finish_reason":"content_filter")", StopReason::Filtered},
    {"ToolCalls", R"("finish_reason":"tool_calls")", StopReason::ToolCallRequested},
    {"EndTurn", R"("finish_reason":"end_turn")", StopReason::TurnEnded},
    {"Unspecified", R"("finish_reason":"FINISH_REASON_UNSPECIFIED")", StopReason::ReasonUnset},
    {"MalformedCall", R"("finish_reason":"MALFORMED_FUNCTION_CALL")", StopReason::BadFunctionCall},
    {"Other", R"("finish_reason":"OTHER")", StopReason::OtherReason},
};

class StopReasonTest : public ::testing::TestWithParam<StopReasonCase> {};

TEST_P(StopReasonTest, MapsEachSpelling) {
  std::string choice = R"("index":0,"message":{"role":"assistant"})";
  // The comma is added only when there is a member, so the Missing case gives a choice without
  // finish_reason and without a trailing comma. For example, Null yields
  // ..."message":{"role":"assistant"},"finish_reason":null.
  if (!GetParam().member.empty()) choice.append(",").append(GetParam().member);
  EXPECT_EQ(parsed(reply_with_choice(choice)).choices.at(0).finish_reason, GetParam().reason);
}

// Each case name becomes the test-name suffix, so names must stay unique and use only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, StopReasonTest, ::testing::ValuesIn(kStopReasonCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Holds std::string because some bodies are built at run time by the helpers, so these cases come
// from a function instead of a constexpr table.
struct RejectionCase {
  std::string name;
  std::string body;
  ExchangeErrorKind kind;
  std::string message;
};

constexpr auto kUnreadable = ExchangeErrorKind::ReplyUnreadable;
constexpr auto kReported = ExchangeErrorKind::ServiceReportedError;

std::vector<RejectionCase> rejection_cases() {
  // An unclosed assistant-message prefix. Cases close it with "}" either at once or after adding
  // message members, e.g. assistant + "},\"finish_reason\":..." closes the message and then adds a
  // choice member.
  const std::string assistant = R"("index":0,"message":{"role":"assistant")";
  // The order is pinned down as well: a wrong-typed present member is reported before missing
  // ones, and created is reported before model even though model comes first in the body. A bad
  // message beats a missing index, and the first bad choice in array order wins. -0 for created
  // counts as floating point, not as zero.
  return {
      {"Html", "<html><body>Bad Gateway</body></html>", kUnreadable,
       "expected value at line 1 column 1"},
      {"Empty", "", kUnreadable, "EOF while parsing a value at line 1 column 0"},
      {"TrailingCharacters", "{} x", kUnreadable, "trailing characters at line 1 column 4"},
      {"ErrorObjectSortedCompact",
       "{ \"error\" : {\"message\": \"图片过大\", \"code\": \"1210\"} }", kReported,
       R"({"code":"1210","message":"图片过大"})"},
      {"ErrorObjectEscapedByWritingRules", R"({"error":{"message":"a\"b\u0001\/c\n"}})", kReported,
       R"({"message":"a\"b\u0001/c\n"})"},
      {"ErrorStringKeepsQuotes", R"({"error":"quota exceeded"})", kReported, R"("quota exceeded")"},
      {"ErrorNull", R"({"error":null})", kReported, "null"},
      {"ErrorNegativeZero", R"({"error":-0})", kReported, "-0.0"},
      {"ErrorNumbers", R"({"error":[10, 2.50, -3]})", kReported, "[10,2.5,-3]"},
      {"ErrorBesideOtherMember", R"({"error":{"message":"m"},"id":"x"})", kUnreadable,
       "missing field `choices`"},
      {"NotAnObject", "[]", kUnreadable, "invalid type: sequence, expected struct CompletionReply"},
      {"MissingChoices", "{}", kUnreadable, "missing field `choices`"},
      {"MissingCreated", R"({"choices":[],"model":"m"})", kUnreadable, "missing field `created`"},
      {"MissingModel", R"({"choices":[],"created":1})", kUnreadable, "missing field `model`"},
      {"PresentMembersBeforeMissingOnes", R"({"created":"soon"})", kUnreadable,
       R"(invalid type: string "soon", expected u32)"},
      {"MembersInByteOrder", R"({"model":5,"created":-1,"choices":[]})", kUnreadable,
       "invalid value: integer `-1`, expected u32"},
      {"FractionalCreated", R"({"choices":[],"created":1.5,"model":"m"})", kUnreadable,
       "invalid type: floating point `1.5`, expected u32"},
      {"NegativeZeroCreated", R"({"choices":[],"created":-0,"model":"m"})", kUnreadable,
       "invalid type: floating point `-0.0`, expected u32"},
      {"CreatedBeyondU32", R"({"choices":[],"created":4294967296,"model":"m"})", kUnreadable,
       "invalid value: integer `4294967296`, expected u32"},
      {"ChoicesNotAList", R"({"choices":{},"created":1,"model":"m"})", kUnreadable,
       "invalid type: map, expected a sequence"},
      {"ChoiceMissingIndex", reply_with_choice(R"("message":{"role":"assistant"})"), kUnreadable,
       "missing field `index`"},
      {"ChoiceMissingMessage", reply_with_choice(R"("index":0)"), kUnreadable,
       "missing field `message`"},
      {"ChoiceMessageCheckedBeforeMissingIndex", reply_with_choice(R"("message":{"role":"robot"})"),
       kUnreadable,
       "unknown variant `robot`, expected one of `developer`, `system`, `user`, `assistant`, "
       "`tool`"},
      {"FirstBadChoiceWins", R"({"choices":[{"index":-1},{"index":"x"}],"created":1,"model":"m"})",
       kUnreadable, "invalid value: integer `-1`, expected u32"},
      {"MessageWithoutRole", reply_with_message(R"({"content":"x"})"), kUnreadable,
       "missing field `role`"},
      {"UnknownFinishReason", reply_with_choice(assistant + R"(},"finish_reason":"sensitive")"),
       kUnreadable,
       "unknown variant `sensitive`, expected one of `STOP`, `stop`, `MAX_TOKENS`, `length`, "
       "`BLOCKLIST`, `PROHIBITED_CONTENT`, `RECITATION`, `SAFETY`, `SPII`, `content_filter`, "
       "`tool_calls`, `end_turn`, `FINISH_REASON_UNSPECIFIED`, `MALFORMED_FUNCTION_CALL`, "
       "`OTHER`"},
      {"FinishReasonCaseMatters", reply_with_choice(assistant + R"(},"finish_reason":"Stop")"),
       kUnreadable,
       "unknown variant `Stop`, expected one of `STOP`, `stop`, `MAX_TOKENS`, `length`, "
       "`BLOCKLIST`, `PROHIBITED_CONTENT`, `RECITATION`, `SAFETY`, `SPII`, `content_filter`, "
       "`tool_calls`, `end_turn`, `FINISH_REASON_UNSPECIFIED`, `MALFORMED_FUNCTION_CALL`, "
       "`OTHER`"},
      {"ContentNumber", reply_with_choice(assistant + R"(,"content":5})"), kUnreadable,
       "invalid type: integer `5`, expected a string or a sequence of parts"},
      {"ContentObject", reply_with_choice(assistant + R"(,"content":{}})"), kUnreadable,
       "invalid type: map, expected a string or a sequence of parts"},
      {"UnknownPartType", reply_with_choice(assistant + R"(,"content":[{"type":"video"}]})"),
       kUnreadable, "unknown variant `video`, expected one of `text`, `image_url`, `input_audio`"},
      {"UserWithoutContent", reply_with_message(R"({"role":"user","name":"n"})"), kUnreadable,
       "missing field `content`"},
      {"ToolWithoutCallId", reply_with_message(R"({"role":"tool","content":null})"), kUnreadable,
       "missing field `tool_call_id`"},
      {"ToolCallWithoutFunction",
       reply_with_choice(assistant + R"(,"tool_calls":[{"id":"1","type":"function"}]})"),
       kUnreadable, "missing field `function`"},
      {"AudioWithoutId", reply_with_choice(assistant + R"(,"audio":{}})"), kUnreadable,
       "missing field `id`"},
      {"LogprobNotANumber",
       reply_with_choice(
           assistant +
           R"(},"logprobs":{"content":[{"token":"a","logprob":"x","top_logprobs":[]}]})"),
       kUnreadable, R"(invalid type: string "x", expected f64)"},
      {"LogprobByteTooLarge",
       reply_with_choice(
           assistant +
           R"(},"logprobs":{"content":[{"token":"a","logprob":0,"bytes":[256],"top_logprobs":[]}]})"),
       kUnreadable, "invalid value: integer `256`, expected u8"},
      {"UsageWithoutTotal", R"({"choices":[],"created":1,"model":"m","usage":{"prompt_tokens":1}})",
       kUnreadable, "missing field `total_tokens`"},
      {"NegativeTokenCount",
       R"({"choices":[],"created":1,"model":"m","usage":{"total_tokens":-1}})", kUnreadable,
       "invalid value: integer `-1`, expected u32"},
      {"DetailsWithoutRequiredCount",
       R"({"choices":[],"created":1,"model":"m","usage":{"total_tokens":1,)"
       R"("completion_tokens_details":{"audio_tokens":1}}})",
       kUnreadable, "missing field `reasoning_tokens`"},
  };
}

class ReplyRejectionTest : public ::testing::TestWithParam<RejectionCase> {};

// Asserts rejection first, so error() is only read on a failed result; the body is printed to show
// which input was wrongly accepted.
TEST_P(ReplyRejectionTest, EndsWithTheFirstViolation) {
  auto reply = parse_reply(GetParam().body);
  ASSERT_FALSE(reply.has_value()) << GetParam().body;
  EXPECT_EQ(reply.error().kind, GetParam().kind);
  EXPECT_EQ(reply.error().message, GetParam().message);
}

// Case names double as test-name suffixes, so each must be unique.
INSTANTIATE_TEST_SUITE_P(All, ReplyRejectionTest, ::testing::ValuesIn(rejection_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace chat_completions
