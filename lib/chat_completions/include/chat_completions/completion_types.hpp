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
  std::string url;                      // here the base64 text of the image, often megabytes long
  std::optional<std::string> detail{};  // "auto", "high" or "low"
  // Written before `url` inside the same JSON string ("data:image/png;base64,"), so a long text
  // is sent from where it was made instead of being copied behind a prefix. Requests only.
  std::string url_prefix{};

  friend bool operator==(const ImageLink&, const ImageLink&) = default;
};

struct TextPart {
  std::string type = "text";
  std::string text;

  friend bool operator==(const TextPart&, const TextPart&) = default;
};

struct ImagePart {
  std::string type = "image_url";
  ImageLink image_url;

  friend bool operator==(const ImagePart&, const ImagePart&) = default;
};

using MessagePart = std::variant<TextPart, ImagePart>;

struct RequestMessage {
  std::string role;
  std::vector<MessagePart> content;
  std::optional<std::string> name{};

  friend bool operator==(const RequestMessage&, const RequestMessage&) = default;
};

struct ResponseFormat {
  std::string type;  // "text"

  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;
};

// Unset optionals are left out of the written object, never written as null.
struct CompletionRequest {
  std::vector<RequestMessage> messages;
  std::string model;
  std::optional<ResponseFormat> response_format{};
  std::optional<bool> stream{};

  friend bool operator==(const CompletionRequest&, const CompletionRequest&) = default;
};

struct InputAudio {
  std::string data;
  std::string format;

  friend bool operator==(const InputAudio&, const InputAudio&) = default;
};

struct AudioPart {
  std::string type = "input_audio";
  InputAudio input_audio;

  friend bool operator==(const AudioPart&, const AudioPart&) = default;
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

  friend bool operator==(const DeveloperMessage&, const DeveloperMessage&) = default;
};

struct SystemMessage {
  std::optional<MessageContent> content;  // the member is required but may be null
  std::optional<std::string> name;

  friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};

struct UserMessage {
  std::optional<MessageContent> content;  // the member is required but may be null
  std::optional<std::string> name;

  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct AudioReference {
  std::string id;

  friend bool operator==(const AudioReference&, const AudioReference&) = default;
};

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text, as the model wrote it

  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct AssistantMessage {
  std::optional<MessageContent> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> refusal;
  std::optional<std::string> name;
  std::optional<AudioReference> audio;
  std::optional<std::vector<ToolCall>> tool_calls;

  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

struct ToolMessage {
  std::optional<MessageContent> content;  // the member is required but may be null
  std::string tool_call_id;

  friend bool operator==(const ToolMessage&, const ToolMessage&) = default;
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

  friend bool operator==(const TopLogprob&, const TopLogprob&) = default;
};

struct TokenLogprob {
  std::string token;
  double logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::vector<TopLogprob> top_logprobs;

  friend bool operator==(const TokenLogprob&, const TokenLogprob&) = default;
};

struct ChoiceLogprobs {
  std::optional<std::vector<TokenLogprob>> content;
  std::optional<std::vector<TokenLogprob>> refusal;

  friend bool operator==(const ChoiceLogprobs&, const ChoiceLogprobs&) = default;
};

struct ReplyChoice {
  std::uint32_t index = 0;
  ReplyMessage message;
  std::optional<StopReason> finish_reason;
  std::optional<ChoiceLogprobs> logprobs;

  friend bool operator==(const ReplyChoice&, const ReplyChoice&) = default;
};

struct PromptTokenCounts {
  std::uint32_t cached_tokens = 0;
  std::optional<std::uint32_t> audio_tokens;

  friend bool operator==(const PromptTokenCounts&, const PromptTokenCounts&) = default;
};

struct CompletionTokenCounts {
  std::uint32_t reasoning_tokens = 0;
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> accepted_prediction_tokens;
  std::optional<std::uint32_t> rejected_prediction_tokens;

  friend bool operator==(const CompletionTokenCounts&, const CompletionTokenCounts&) = default;
};

struct TokenUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::uint32_t total_tokens = 0;
  std::optional<PromptTokenCounts> prompt_tokens_details;
  std::optional<CompletionTokenCounts> completion_tokens_details;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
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

  friend bool operator==(const CompletionReply&, const CompletionReply&) = default;
};

}  // namespace chat_completions
