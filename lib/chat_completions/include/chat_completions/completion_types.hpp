#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Records of the OpenAI Chat Completions wire format, as far as this program writes and reads it.
// Members are declared in wire order: the request is written in this order and the debug
// rendering of a reply shows them in this order.
namespace chat_completions {

struct ImageLink {
  std::string url;  // here the bare base64 text of the image, often megabytes long
  std::optional<std::string> detail{};  // "auto", "high" or "low"
};

struct TextPart {
  std::string type = "text";
  std::string text;
};

struct ImagePart {
  std::string type = "image_url";
  ImageLink image_url;
};

using MessagePart = std::variant<TextPart, ImagePart>;

struct RequestMessage {
  std::string role;
  std::vector<MessagePart> content;
  std::optional<std::string> name{};
};

struct ResponseFormat {
  std::string type;  // "text"
};

// Unset optionals are left out of the written object, never written as null.
struct CompletionRequest {
  std::vector<RequestMessage> messages;
  std::string model;
  std::optional<ResponseFormat> response_format{};
  std::optional<bool> stream{};
};

struct InputAudio {
  std::string data;
  std::string format;
};

struct AudioPart {
  std::string type = "input_audio";
  InputAudio input_audio;
};

// Chosen by the part's "type": "text", "image_url" or "input_audio".
using ReplyPart = std::variant<TextPart, ImagePart, AudioPart>;

// A JSON string or an array of parts.
using PlainText = std::string;
using PartList = std::vector<ReplyPart>;
using MessageContent = std::variant<PlainText, PartList>;

struct DeveloperMessage {
  std::optional<MessageContent> content;  // the member is required but may be null
  std::optional<std::string> name;
};

struct SystemMessage {
  std::optional<MessageContent> content;  // the member is required but may be null
  std::optional<std::string> name;
};

struct UserMessage {
  std::optional<MessageContent> content;  // the member is required but may be null
  std::optional<std::string> name;
};

struct AudioReference {
  std::string id;
};

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text, as the model wrote it
};

struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;
};

struct AssistantMessage {
  std::optional<MessageContent> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> refusal;
  std::optional<std::string> name;
  std::optional<AudioReference> audio;
  std::optional<std::vector<ToolCall>> tool_calls;
};

struct ToolMessage {
  std::optional<MessageContent> content;  // the member is required but may be null
  std::string tool_call_id;
};

// Chosen by the message's "role": "developer", "system", "user", "assistant" or "tool".
using ReplyMessage =
    std::variant<DeveloperMessage, SystemMessage, UserMessage, AssistantMessage, ToolMessage>;

// Several services spell the same reason differently ("stop" and "STOP"); each case stands for
// all of its spellings.
enum class StopReason {
  Stopped,            // "stop", "STOP"
  LengthLimit,        // "length", "MAX_TOKENS"
  Filtered,           // "content_filter", "SAFETY", "RECITATION", "BLOCKLIST", ...
  ToolCallRequested,  // "tool_calls"
  TurnEnded,          // "end_turn"
  ReasonUnset,        // "FINISH_REASON_UNSPECIFIED"
  BadFunctionCall,    // "MALFORMED_FUNCTION_CALL"
  OtherReason,        // "OTHER"
};

struct TopLogprob {
  std::string token;
  double logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct TokenLogprob {
  std::string token;
  double logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::vector<TopLogprob> top_logprobs;
};

struct ChoiceLogprobs {
  std::optional<std::vector<TokenLogprob>> content;
  std::optional<std::vector<TokenLogprob>> refusal;
};

struct ReplyChoice {
  std::uint32_t index = 0;
  ReplyMessage message;
  std::optional<StopReason> finish_reason;
  std::optional<ChoiceLogprobs> logprobs;
};

struct PromptTokenCounts {
  std::uint32_t cached_tokens = 0;
  std::optional<std::uint32_t> audio_tokens;
};

struct CompletionTokenCounts {
  std::uint32_t reasoning_tokens = 0;
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> accepted_prediction_tokens;
  std::optional<std::uint32_t> rejected_prediction_tokens;
};

struct TokenUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::uint32_t total_tokens = 0;
  std::optional<PromptTokenCounts> prompt_tokens_details;
  std::optional<CompletionTokenCounts> completion_tokens_details;
};

struct CompletionReply {
  std::optional<std::string> id;
  std::vector<ReplyChoice> choices;
  std::uint32_t created = 0;
  std::string model;
  std::optional<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  std::optional<std::string> object;
  std::optional<TokenUsage> usage;
};

}  // namespace chat_completions
