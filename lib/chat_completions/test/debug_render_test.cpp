/*
 * Checks that debug_render writes a whole CompletionReply on a single line in a struct-like
 * notation. Each record is shown by its type name with its fields in braces, unset optionals
 * become None, variant contents appear under the alternative's name, strings are quoted with their
 * escapes, and vectors appear in brackets.
 */
#include "chat_completions/debug_render.hpp"

#include <gtest/gtest.h>

#include <string>

namespace chat_completions {
namespace {

TEST(DebugRenderTest, ShowsWholeReplyOnOneLine) {
  AssistantMessage answer;
  // The text holds a double quote and a newline, and the expected output shows both escaped as \"
  // and \n inside the quoted string.
  answer.content = MessageContent(PlainText("图中是\"猫\"\n"));
  UserMessage echoed;
  // No part sets its type field, yet the expected text shows "text" and "image_url" for them, so
  // those values come from the part types themselves.
  echoed.content =
      MessageContent(PartList{TextPart{.text = "a"}, ImagePart{.image_url = {.url = "u"}}});

  CompletionReply reply;
  reply.id = "r1";
  reply.choices.push_back(
      {.index = 0,
       .message = answer,
       .finish_reason = StopReason::Stopped,
       .logprobs = ChoiceLogprobs{
           .content = std::vector<TokenLogprob>{{.token = "x",
                                                 .logprob = -0.25,
                                                 .bytes = std::vector<std::uint8_t>{120},
                                                 .top_logprobs = {}}},
           .refusal = {}}});
  // Leaving finish_reason and logprobs empty makes this choice check that unset optional fields
  // render as None, even on a non-assistant message.
  reply.choices.push_back({.index = 1, .message = echoed, .finish_reason = {}, .logprobs = {}});
  reply.created = 1700000000;
  reply.model = "glm-4v-flash";
  reply.usage =
      TokenUsage{.prompt_tokens = 7,
                 .completion_tokens = {},
                 .total_tokens = 9,
                 .prompt_tokens_details = PromptTokenCounts{.cached_tokens = 0, .audio_tokens = {}},
                 .completion_tokens_details = {}};

  // The expectation is built from adjacent raw strings, so the backslashes in it are literal.
  // Fields appear in declaration order, separated by ", ", with no line breaks anywhere.
  EXPECT_EQ(
      debug_render(reply),
      R"(CompletionReply { id: "r1", choices: [)"
      R"(ReplyChoice { index: 0, message: AssistantMessage { content: PlainText("图中是\"猫\"\n"), )"
      R"(reasoning_content: None, refusal: None, name: None, audio: None, tool_calls: None }, )"
      R"(finish_reason: Stopped, logprobs: ChoiceLogprobs { content: [TokenLogprob { token: "x", )"
      R"(logprob: -0.25, bytes: [120], top_logprobs: [] }], refusal: None } }, )"
      R"(ReplyChoice { index: 1, message: UserMessage { content: PartList([TextPart { type: "text", )"
      R"(text: "a" }, ImagePart { type: "image_url", image_url: ImageLink { url: "u", detail: None } }]), )"
      R"(name: None }, finish_reason: None, logprobs: None }], created: 1700000000, )"
      R"(model: "glm-4v-flash", service_tier: None, system_fingerprint: None, object: None, )"
      R"(usage: TokenUsage { prompt_tokens: 7, completion_tokens: None, total_tokens: 9, )"
      R"(prompt_tokens_details: PromptTokenCounts { cached_tokens: 0, audio_tokens: None }, )"
      R"(completion_tokens_details: None } })");
}

}  // namespace
}  // namespace chat_completions
