/*
 * Builds the one-line rendering of a CompletionReply from overloaded render functions, one per
 * record, enum or scalar type, each appending to a shared output string. Records go through the
 * Record helper, whose member calls render each value by its type. Optionals, variants and vectors
 * go through templates that unwrap the value and call render again, so nesting of any depth
 * resolves to the same set of overloads. debug_render starts the walk at the reply and returns the
 * finished string.
 */
#include "chat_completions/debug_render.hpp"

#include "common/debug_string.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace chat_completions {
namespace {

// Every overload is declared before the templates below, which find them by ordinary lookup.
void render(std::string& out, const std::string& text);
// Counts and bytes appear as plain decimals, so a logprob byte list reads as [104, 105].
void render(std::string& out, std::uint32_t count);
void render(std::string& out, std::uint8_t byte);
void render(std::string& out, double number);
void render(std::string& out, StopReason reason);
void render(std::string& out, const ImageLink& link);
void render(std::string& out, const InputAudio& audio);
void render(std::string& out, const TextPart& part);
void render(std::string& out, const ImagePart& part);
void render(std::string& out, const AudioPart& part);
void render(std::string& out, const MessageContent& content);
void render(std::string& out, const AudioReference& audio);
void render(std::string& out, const FunctionCall& call);
void render(std::string& out, const ToolCall& call);
void render(std::string& out, const DeveloperMessage& message);
void render(std::string& out, const SystemMessage& message);
void render(std::string& out, const UserMessage& message);
void render(std::string& out, const AssistantMessage& message);
void render(std::string& out, const ToolMessage& message);
void render(std::string& out, const TopLogprob& top);
void render(std::string& out, const TokenLogprob& token);
void render(std::string& out, const ChoiceLogprobs& logprobs);
void render(std::string& out, const ReplyChoice& choice);
void render(std::string& out, const PromptTokenCounts& counts);
void render(std::string& out, const CompletionTokenCounts& counts);
void render(std::string& out, const TokenUsage& usage);
// Each of these three templates calls render on its element, so an optional vector of tool calls
// passes through the optional, vector and ToolCall overloads in turn.
template <class T>
void render(std::string& out, const std::optional<T>& value);
template <class... Cases>
void render(std::string& out, const std::variant<Cases...>& value);
template <class T>
void render(std::string& out, const std::vector<T>& values);

template <class T>
void render(std::string& out, const std::optional<T>& value) {
  // The check is on presence alone: an optional holding an empty string still renders that string,
  // not None.
  if (!value) {
    out += "None";
    return;
  }
  render(out, *value);
}

template <class... Cases>
void render(std::string& out, const std::variant<Cases...>& value) {
  // The variant adds no wrapper of its own: a ReplyMessage holding an assistant message renders
  // straight as AssistantMessage { ... }.
  std::visit([&out](const auto& chosen) { render(out, chosen); }, value);
}

template <class T>
void render(std::string& out, const std::vector<T>& values) {
  // Elements are joined by ", " inside brackets; an empty vector gives [].
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    render(out, values[i]);
  }
  out += ']';
}

// Writes `Name { member: value, member: value }`; the closing brace is written when the
// temporary dies, at the end of the full expression that names the members.
class Record {
 public:
  // Opens the record at once; members are then chained on the same temporary.
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // The closing brace depends on the temporary's lifetime: a Record kept in a named variable would
  // close only at the end of its scope, after any later output. With no members the output is
  // "Name {  }".
  ~Record() { out_ += " }"; }
  // Copying is removed so that no second object could append a second closing brace.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  template <class T>
  Record& member(std::string_view name, const T& value) {
    // Only the first member goes without the ", " separator.
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    // Dispatch happens here by overload on the member's type, so a new member type needs its own
    // render overload declared above.
    render(out_, value);
    return *this;
  }

 private:
  // Refers to the caller's string, which has to outlive the record.
  std::string& out_;
  bool first_ = true;
};

// Text and doubles are handed to the common library, so their escaping and number spelling follow
// it.
void render(std::string& out, const std::string& text) { common::append_debug_string(out, text); }
void render(std::string& out, std::uint32_t count) { out += std::to_string(count); }
void render(std::string& out, std::uint8_t byte) { out += std::to_string(byte); }
void render(std::string& out, double number) { common::append_json_double(out, number); }

// Prints the enum's own case name, not the wire spelling it was read from: "MAX_TOKENS" and
// "length" both show as LengthLimit. A value outside the listed cases appends nothing.
void render(std::string& out, StopReason reason) {
  switch (reason) {
    case StopReason::Stopped:
      out += "Stopped";
      return;
    case StopReason::LengthLimit:
      out += "LengthLimit";
      return;
    case StopReason::Filtered:
      out += "Filtered";
      return;
    case StopReason::ToolCallRequested:
      out += "ToolCallRequested";
      return;
    case StopReason::TurnEnded:
      out += "TurnEnded";
      return;
    case StopReason::ReasonUnset:
      out += "ReasonUnset";
      return;
    case StopReason::BadFunctionCall:
      out += "BadFunctionCall";
      return;
    case StopReason::OtherReason:
      out += "OtherReason";
      return;
  }
}

void render(std::string& out, const ImageLink& link) {
  // url_prefix is left out, being for requests only, so an image shows just its base64 text and
  // detail.
  Record(out, "ImageLink").member("url", link.url).member("detail", link.detail);
}

void render(std::string& out, const InputAudio& audio) {
  Record(out, "InputAudio").member("data", audio.data).member("format", audio.format);
}

void render(std::string& out, const TextPart& part) {
  Record(out, "TextPart").member("type", part.type).member("text", part.text);
}

void render(std::string& out, const ImagePart& part) {
  Record(out, "ImagePart").member("type", part.type).member("image_url", part.image_url);
}

void render(std::string& out, const AudioPart& part) {
  Record(out, "AudioPart").member("type", part.type).member("input_audio", part.input_audio);
}

// MessageContent has its own overload, chosen over the variant template as an exact non-template
// match, so the case is named around the value, as in PartList([TextPart { ... }]).
void render(std::string& out, const MessageContent& content) {
  if (const auto* text = std::get_if<PlainText>(&content)) {
    out += "PlainText(";
    render(out, *text);
  } else {
    // With two cases only, anything other than PlainText is the PartList.
    out += "PartList(";
    render(out, std::get<PartList>(content));
  }
  out += ')';
}

void render(std::string& out, const AudioReference& audio) {
  Record(out, "AudioReference").member("id", audio.id);
}

void render(std::string& out, const FunctionCall& call) {
  Record(out, "FunctionCall").member("name", call.name).member("arguments", call.arguments);
}

// Nested records render inside the outer braces: ToolCall { id: ..., type: ..., function:
// FunctionCall { ... } }.
void render(std::string& out, const ToolCall& call) {
  Record(out, "ToolCall")
      .member("id", call.id)
      .member("type", call.type)
      .member("function", call.function);
}

void render(std::string& out, const DeveloperMessage& message) {
  Record(out, "DeveloperMessage").member("content", message.content).member("name", message.name);
}

void render(std::string& out, const SystemMessage& message) {
  Record(out, "SystemMessage").member("content", message.content).member("name", message.name);
}

void render(std::string& out, const UserMessage& message) {
  Record(out, "UserMessage").member("content", message.content).member("name", message.name);
}

void render(std::string& out, const AssistantMessage& message) {
  Record(out, "AssistantMessage")
      .member("content", message.content)
      .member("reasoning_content", message.reasoning_content)
      .member("refusal", message.refusal)
      .member("name", message.name)
      .member("audio", message.audio)
      .member("tool_calls", message.tool_calls);
}

void render(std::string& out, const ToolMessage& message) {
  Record(out, "ToolMessage")
      .member("content", message.content)
      .member("tool_call_id", message.tool_call_id);
}

void render(std::string& out, const TopLogprob& top) {
  Record(out, "TopLogprob")
      .member("token", top.token)
      .member("logprob", top.logprob)
      .member("bytes", top.bytes);
}

void render(std::string& out, const TokenLogprob& token) {
  Record(out, "TokenLogprob")
      .member("token", token.token)
      .member("logprob", token.logprob)
      .member("bytes", token.bytes)
      .member("top_logprobs", token.top_logprobs);
}

void render(std::string& out, const ChoiceLogprobs& logprobs) {
  Record(out, "ChoiceLogprobs")
      .member("content", logprobs.content)
      .member("refusal", logprobs.refusal);
}

// The message member goes through the variant template, so the record name shown is the role's
// message type.
void render(std::string& out, const ReplyChoice& choice) {
  Record(out, "ReplyChoice")
      .member("index", choice.index)
      .member("message", choice.message)
      .member("finish_reason", choice.finish_reason)
      .member("logprobs", choice.logprobs);
}

void render(std::string& out, const PromptTokenCounts& counts) {
  Record(out, "PromptTokenCounts")
      .member("cached_tokens", counts.cached_tokens)
      .member("audio_tokens", counts.audio_tokens);
}

void render(std::string& out, const CompletionTokenCounts& counts) {
  Record(out, "CompletionTokenCounts")
      .member("reasoning_tokens", counts.reasoning_tokens)
      .member("audio_tokens", counts.audio_tokens)
      .member("accepted_prediction_tokens", counts.accepted_prediction_tokens)
      .member("rejected_prediction_tokens", counts.rejected_prediction_tokens);
}

void render(std::string& out, const TokenUsage& usage) {
  Record(out, "TokenUsage")
      .member("prompt_tokens", usage.prompt_tokens)
      .member("completion_tokens", usage.completion_tokens)
      .member("total_tokens", usage.total_tokens)
      .member("prompt_tokens_details", usage.prompt_tokens_details)
      .member("completion_tokens_details", usage.completion_tokens_details);
}

}  // namespace

std::string debug_render(const CompletionReply& reply) {
  std::string out;
  // The Record temporary dies at the end of this statement, appending the final " }" before out is
  // returned.
  Record(out, "CompletionReply")
      .member("id", reply.id)
      .member("choices", reply.choices)
      .member("created", reply.created)
      .member("model", reply.model)
      .member("service_tier", reply.service_tier)
      .member("system_fingerprint", reply.system_fingerprint)
      .member("object", reply.object)
      .member("usage", reply.usage);
  return out;
}

}  // namespace chat_completions
