/*
 * Turns a chat-completion reply body into a CompletionReply or an ExchangeError. parse_reply reads
 * the text as JSON, sets aside an object whose only member is "error", and otherwise hands the
 * value to decode_reply, which walks down through choices, messages, parts, logprobs and usage.
 * Each struct decoder lists its required and optional members on an ObjectDecoder, binds each one
 * with into() to a field of a local value, and returns that value only if decode() succeeds. A
 * failure at any depth comes back up as the Result's error. Tagged unions (messages by "role",
 * parts by "type") read their tag with decode_tag first, then choose the struct decoder for that
 * tag.
 */
#include "reply_parser.hpp"

#include "common/json.hpp"
#include "common/json_decode.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace chat_completions {
namespace {

using common::Error;
using common::ObjectDecoder;
using common::Result;
using nlohmann::json;

// A member handler that decodes the value with `decode` and stores it in `target`.
template <class T, class Decode>
ObjectDecoder::Handler into(T& target, Decode decode) {
  // The handler captures target by reference, so it must run while the struct that owns the field
  // is alive. Every caller here runs decode() before it returns that local struct. The handler's
  // result is whatever common::assign returns for the decoded value or error.
  return [&target, decode](const json& value) { return common::assign(target, decode(value)); };
}

// Builds a decoder for a JSON array from a decoder for one element. Element is the value type
// inside decode's Result, found by dereferencing the type of a call. An empty array gives an empty
// vector.
template <class Decode>
auto list_of(Decode decode) {
  using Element = std::decay_t<decltype(*decode(std::declval<const json&>()))>;
  return [decode](const json& value) -> Result<std::vector<Element>> {
    if (!value.is_array()) return common::invalid_type(value, "a sequence");
    std::vector<Element> elements;
    elements.reserve(value.size());
    for (const json& element : value) {
      auto decoded = decode(element);
      // The first bad element ends the whole list with that element's error. For [1, "x", 3] under
      // decode_u8, only the error for "x" is reported.
      if (!decoded) return std::move(decoded).error();
      elements.push_back(std::move(*decoded));
    }
    return elements;
  };
}

// Any JSON number passes, integer or floating, and is converted to double. Strings, booleans and
// null are rejected.
Result<double> decode_f64(const json& value) {
  if (!value.is_number()) return common::invalid_type(value, "f64");
  return value.get<double>();
}

// Only non-negative integers up to 255 pass. An out-of-range integer such as 256 or -1 is an
// invalid value. Anything else, including 1.0, is an invalid type.
Result<std::uint8_t> decode_u8(const json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFF) {
    return static_cast<std::uint8_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return common::invalid_value(value, "u8");
  return common::invalid_type(value, "u8");
}

// The tag of an internally tagged object, e.g. "role" of a message: must be present, a string.
Result<std::string> decode_tag(const json& value, const char* tag, std::string_view expected) {
  // A non-object is reported with `expected` as the wanted shape, so the error names the union
  // being decoded.
  if (!value.is_object()) return common::invalid_type(value, expected);
  auto found = value.find(tag);
  if (found == value.end()) return common::missing_field(tag);
  if (!found->is_string()) return common::invalid_type(*found, "variant identifier");
  // The tag is returned as written. Each caller compares it exactly against its own known names.
  return found->get<std::string>();
}

// The detail values decode_detail accepts. Its unknown-variant error also lists them in this
// order.
constexpr std::string_view kDetails[] = {"auto", "high", "low"};

// The comparison is exact and case-sensitive, so "high" is kept and "High" fails with an
// unknown-variant error.
Result<std::string> decode_detail(const json& value) {
  auto detail = common::decode_string(value);
  // A non-string fails here, before the list is searched.
  if (!detail) return detail;
  for (std::string_view known : kDetails) {
    if (*detail == known) return detail;
  }
  return common::unknown_variant(*detail, kDetails);
}

// "url" must be present. "detail" may be left out, but when present it must be one of kDetails.
Result<ImageLink> decode_image_link(const json& value) {
  ImageLink link;
  auto decoded = ObjectDecoder("struct ImageLink")
                     .required("url", into(link.url, common::decode_string))
                     .optional("detail", into(link.detail, decode_detail))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return link;
}

// Both members are required strings. Unlike detail, "format" is not checked against a list of
// values.
Result<InputAudio> decode_input_audio(const json& value) {
  InputAudio audio;
  auto decoded = ObjectDecoder("struct InputAudio")
                     .required("data", into(audio.data, common::decode_string))
                     .required("format", into(audio.format, common::decode_string))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return audio;
}

// Listed by the unknown-variant error when a part's "type" matches none of the branches in
// decode_part. It names the same three tags those branches test, in the same order.
constexpr std::string_view kPartTypes[] = {"text", "image_url", "input_audio"};

// After the tag is read, the same object is decoded again as the chosen struct. For example
// {"type":"text","text":"hi"} becomes a TextPart holding "hi".
Result<ReplyPart> decode_part(const json& value) {
  auto type = decode_tag(value, "type", "internally tagged enum ReplyPart");
  if (!type) return std::move(type).error();
  if (*type == "text") {
    TextPart part;
    auto decoded = ObjectDecoder("struct TextPart")
                       .required("text", into(part.text, common::decode_string))
                       .decode(value);
    if (!decoded) return std::move(decoded).error();
    return ReplyPart(std::move(part));
  }
  if (*type == "image_url") {
    ImagePart part;
    auto decoded = ObjectDecoder("struct ImagePart")
                       .required("image_url", into(part.image_url, decode_image_link))
                       .decode(value);
    if (!decoded) return std::move(decoded).error();
    return ReplyPart(std::move(part));
  }
  if (*type == "input_audio") {
    AudioPart part;
    auto decoded = ObjectDecoder("struct AudioPart")
                       .required("input_audio", into(part.input_audio, decode_input_audio))
                       .decode(value);
    if (!decoded) return std::move(decoded).error();
    return ReplyPart(std::move(part));
  }
  return common::unknown_variant(*type, kPartTypes);
}

// Content is either a bare string, kept as PlainText, or an array of tagged parts, kept as
// PartList. If any part fails, the whole content fails. in_place_type names the alternative
// explicitly. Null is rejected here as neither a string nor an array.
Result<MessageContent> decode_content(const json& value) {
  if (value.is_string()) {
    return MessageContent(std::in_place_type<PlainText>, value.get<std::string>());
  }
  if (!value.is_array()) return common::invalid_type(value, "a string or a sequence of parts");
  auto parts = list_of(decode_part)(value);
  if (!parts) return std::move(parts).error();
  return MessageContent(std::in_place_type<PartList>, std::move(*parts));
}

// For roles whose "content" must be present: null there means no content.
Result<std::optional<MessageContent>> decode_nullable_content(const json& value) {
  // Null gives an empty optional where decode_content would report an invalid type.
  if (value.is_null()) return std::optional<MessageContent>();
  auto content = decode_content(value);
  if (!content) return std::move(content).error();
  return std::optional<MessageContent>(std::move(*content));
}

// Shared by developer, system and user messages, which differ only in the Message type built and
// the name used in errors. "content" must be present, though null is allowed, and "name" is
// optional.
template <class Message>
Result<ReplyMessage> decode_authored_message(const json& value, std::string expected) {
  Message message;
  auto decoded = ObjectDecoder(std::move(expected))
                     .required("content", into(message.content, decode_nullable_content))
                     .optional("name", into(message.name, common::decode_string))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return ReplyMessage(std::move(message));
}

Result<AudioReference> decode_audio_reference(const json& value) {
  AudioReference audio;
  auto decoded = ObjectDecoder("struct AudioReference")
                     .required("id", into(audio.id, common::decode_string))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return audio;
}

Result<FunctionCall> decode_function_call(const json& value) {
  FunctionCall call;
  auto decoded = ObjectDecoder("struct FunctionCall")
                     .required("name", into(call.name, common::decode_string))
                     .required("arguments", into(call.arguments, common::decode_string))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return call;
}

Result<ToolCall> decode_tool_call(const json& value) {
  ToolCall call;
  auto decoded = ObjectDecoder("struct ToolCall")
                     .required("id", into(call.id, common::decode_string))
                     .required("type", into(call.type, common::decode_string))
                     .required("function", into(call.function, decode_function_call))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return call;
}

// Every member is optional for this role. Present content goes straight to decode_content, not
// through decode_nullable_content. "tool_calls" is an array, and one bad call fails the message.
Result<ReplyMessage> decode_assistant_message(const json& value) {
  AssistantMessage message;
  auto decoded =
      ObjectDecoder("struct AssistantMessage")
          .optional("content", into(message.content, decode_content))
          .optional("reasoning_content", into(message.reasoning_content, common::decode_string))
          .optional("refusal", into(message.refusal, common::decode_string))
          .optional("name", into(message.name, common::decode_string))
          .optional("audio", into(message.audio, decode_audio_reference))
          .optional("tool_calls", into(message.tool_calls, list_of(decode_tool_call)))
          .decode(value);
  if (!decoded) return std::move(decoded).error();
  return ReplyMessage(std::move(message));
}

// A tool message must carry both "content" (which may be null) and the id of the call it answers.
Result<ReplyMessage> decode_tool_message(const json& value) {
  ToolMessage message;
  auto decoded = ObjectDecoder("struct ToolMessage")
                     .required("content", into(message.content, decode_nullable_content))
                     .required("tool_call_id", into(message.tool_call_id, common::decode_string))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return ReplyMessage(std::move(message));
}

// Names for the unknown-variant error, in the same order as the branches in decode_message.
constexpr std::string_view kRoles[] = {"developer", "system", "user", "assistant", "tool"};

// The role decides what the other members mean, so it is read before them.
Result<ReplyMessage> decode_message(const json& value) {
  // A message with no "role" member fails through common::missing_field("role") before any other
  // member is looked at.
  auto role = decode_tag(value, "role", "internally tagged enum ReplyMessage");
  if (!role) return std::move(role).error();
  if (*role == "developer") {
    return decode_authored_message<DeveloperMessage>(value, "struct DeveloperMessage");
  }
  if (*role == "system") {
    return decode_authored_message<SystemMessage>(value, "struct SystemMessage");
  }
  if (*role == "user") return decode_authored_message<UserMessage>(value, "struct UserMessage");
  if (*role == "assistant") return decode_assistant_message(value);
  if (*role == "tool") return decode_tool_message(value);
  return common::unknown_variant(*role, kRoles);
}

// Pairs one finish_reason spelling with the StopReason it maps to. Several spellings share a
// reason; for example "STOP" and "stop" both give Stopped.
struct StopReasonName {
  std::string_view name;
  StopReason reason;
};

// In the order the unknown-variant message lists them.
constexpr StopReasonName kStopReasons[] = {
    {"STOP", StopReason::Stopped},
    {"stop", StopReason::Stopped},
    {"MAX_TOKENS", StopReason::LengthLimit},
    {"length", StopReason::LengthLimit},
    {"BLOCKLIST", StopReason::Filtered},
    {"PROHIBITED_CONTENT", StopReason::Filtered},
    {"RECITATION", StopReason::Filtered},
    {"SAFETY", StopReason::Filtered},
    {"SPII", StopReason::Filtered},
    {"content_filter", StopReason::Filtered},
    {"tool_calls", StopReason::ToolCallRequested},
    {"end_turn", StopReason::TurnEnded},
    {"FINISH_REASON_UNSPECIFIED", StopReason::ReasonUnset},
    {"MALFORMED_FUNCTION_CALL", StopReason::BadFunctionCall},
    {"OTHER", StopReason::OtherReason},
};

// Built at compile time from kStopReasons so the list passed to unknown_variant cannot drift from
// the table: 15 names, "STOP" first and "OTHER" last.
constexpr auto kStopReasonNames = [] {
  std::array<std::string_view, std::size(kStopReasons)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kStopReasons[i].name;
  return names;
}();

// There is no fallback entry. Matching is exact and case-sensitive, so "Stop" or "sensitive" fails
// the whole reply.
Result<StopReason> decode_stop_reason(const json& value) {
  if (!value.is_string()) return common::invalid_type(value, "variant identifier");
  // get_ref reads the stored string in place. It requires a string value, which the check above
  // ensures.
  const auto& name = value.get_ref<const std::string&>();
  for (const StopReasonName& known : kStopReasons) {
    if (name == known.name) return known.reason;
  }
  return common::unknown_variant(name, kStopReasonNames);
}

// "token" and "logprob" are required. "bytes", when present, must be an array of integers from 0
// to 255.
Result<TopLogprob> decode_top_logprob(const json& value) {
  TopLogprob top;
  auto decoded = ObjectDecoder("struct TopLogprob")
                     .required("token", into(top.token, common::decode_string))
                     .required("logprob", into(top.logprob, decode_f64))
                     .optional("bytes", into(top.bytes, list_of(decode_u8)))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return top;
}

// Like TopLogprob, but also requires "top_logprobs", an array of TopLogprob objects, which may be
// empty.
Result<TokenLogprob> decode_token_logprob(const json& value) {
  TokenLogprob token;
  auto decoded =
      ObjectDecoder("struct TokenLogprob")
          .required("token", into(token.token, common::decode_string))
          .required("logprob", into(token.logprob, decode_f64))
          .optional("bytes", into(token.bytes, list_of(decode_u8)))
          .required("top_logprobs", into(token.top_logprobs, list_of(decode_top_logprob)))
          .decode(value);
  if (!decoded) return std::move(decoded).error();
  return token;
}

// Either list may be left out, and the struct then keeps its default-constructed field.
Result<ChoiceLogprobs> decode_logprobs(const json& value) {
  ChoiceLogprobs logprobs;
  auto decoded = ObjectDecoder("struct ChoiceLogprobs")
                     .optional("content", into(logprobs.content, list_of(decode_token_logprob)))
                     .optional("refusal", into(logprobs.refusal, list_of(decode_token_logprob)))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return logprobs;
}

// "index" and "message" are required. An unrecognised finish_reason is not skipped: it fails the
// choice and, through list_of, the whole reply.
Result<ReplyChoice> decode_choice(const json& value) {
  ReplyChoice choice;
  auto decoded = ObjectDecoder("struct ReplyChoice")
                     .required("index", into(choice.index, common::decode_u32))
                     .required("message", into(choice.message, decode_message))
                     .optional("finish_reason", into(choice.finish_reason, decode_stop_reason))
                     .optional("logprobs", into(choice.logprobs, decode_logprobs))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return choice;
}

// Only "cached_tokens" is required. Every count goes through common::decode_u32.
Result<PromptTokenCounts> decode_prompt_counts(const json& value) {
  PromptTokenCounts counts;
  auto decoded = ObjectDecoder("struct PromptTokenCounts")
                     .required("cached_tokens", into(counts.cached_tokens, common::decode_u32))
                     .optional("audio_tokens", into(counts.audio_tokens, common::decode_u32))
                     .decode(value);
  if (!decoded) return std::move(decoded).error();
  return counts;
}

// Only "reasoning_tokens" is required. The audio and prediction counts are optional.
Result<CompletionTokenCounts> decode_completion_counts(const json& value) {
  CompletionTokenCounts counts;
  auto decoded =
      ObjectDecoder("struct CompletionTokenCounts")
          .required("reasoning_tokens", into(counts.reasoning_tokens, common::decode_u32))
          .optional("audio_tokens", into(counts.audio_tokens, common::decode_u32))
          .optional("accepted_prediction_tokens",
                    into(counts.accepted_prediction_tokens, common::decode_u32))
          .optional("rejected_prediction_tokens",
                    into(counts.rejected_prediction_tokens, common::decode_u32))
          .decode(value);
  if (!decoded) return std::move(decoded).error();
  return counts;
}

// Only "total_tokens" is required. Both detail objects are optional, but each must match its shape
// when present.
Result<TokenUsage> decode_usage(const json& value) {
  TokenUsage usage;
  auto decoded =
      ObjectDecoder("struct TokenUsage")
          .optional("prompt_tokens", into(usage.prompt_tokens, common::decode_u32))
          .optional("completion_tokens", into(usage.completion_tokens, common::decode_u32))
          .required("total_tokens", into(usage.total_tokens, common::decode_u32))
          .optional("prompt_tokens_details",
                    into(usage.prompt_tokens_details, decode_prompt_counts))
          .optional("completion_tokens_details",
                    into(usage.completion_tokens_details, decode_completion_counts))
          .decode(value);
  if (!decoded) return std::move(decoded).error();
  return usage;
}

// "choices", "created" and "model" are required. "created" must pass common::decode_u32, so a
// value such as 1.5 fails the reply.
Result<CompletionReply> decode_reply(const json& value) {
  CompletionReply reply;
  auto decoded =
      ObjectDecoder("struct CompletionReply")
          .optional("id", into(reply.id, common::decode_string))
          .required("choices", into(reply.choices, list_of(decode_choice)))
          .required("created", into(reply.created, common::decode_u32))
          .required("model", into(reply.model, common::decode_string))
          .optional("service_tier", into(reply.service_tier, common::decode_string))
          .optional("system_fingerprint", into(reply.system_fingerprint, common::decode_string))
          .optional("object", into(reply.object, common::decode_string))
          .optional("usage", into(reply.usage, decode_usage))
          .decode(value);
  if (!decoded) return std::move(decoded).error();
  return reply;
}

}  // namespace

common::Result<CompletionReply, ExchangeError> parse_reply(std::string_view text) {
  auto value = common::read_json(text);
  // Any text that is not a JSON value fails here with the reader's message, an empty body
  // included.
  if (!value) return ExchangeError{ExchangeErrorKind::ReplyUnreadable, value.error().message};

  // Services report failures as {"error": ...} under any status, 200 included. An object with
  // other members beside "error" is judged as a reply, so its shape message names what is missing.
  if (value->is_object() && value->size() == 1 && value->contains("error")) {
    // The member's value is written back out as compact JSON. {"error":"overloaded"} reports
    // "overloaded" with its quotes, and an object loses any whitespace the service sent.
    return ExchangeError{ExchangeErrorKind::ServiceReportedError,
                         common::write_json((*value)["error"])};
  }

  auto reply = decode_reply(*value);
  if (!reply) return ExchangeError{ExchangeErrorKind::ReplyUnreadable, reply.error().message};
  return std::move(*reply);
}

}  // namespace chat_completions
