/*
 * Tests the Sorvane tool server in-process, with no child binary. They cover the single tool
 * definition it advertises and its handshake. They check how run_tool decodes JSON arguments into
 * Req, or refuses them before the handler runs. They also cover the log text built from a request
 * and how chat_to_image maps a failed read and a null answer. Handlers are passed to the
 * constructor as lambdas so calls can be counted, while ChatToImageTest points Settings at a
 * FakeService. Coroutines are awaited to completion through the testing helper run.
 */
#include "sorvane/sorvane.hpp"

#include "common/json.hpp"
#include "fake_service.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace sorvane {
namespace {

using mcp_session::CallOutcome;
using mcp_session::ProtocolError;
using mcp_session::ToolResult;
using sorvane::testing::run;

TEST(SorvaneDefinitionTest, ListsOnlyChatToImageWithExactSchema) {
  Sorvane server{image_to_text::Settings{}};
  auto definitions = server.tool_definitions();
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_EQ(definitions[0].name, "chat_to_image");
  ASSERT_TRUE(definitions[0].description);
  // The description's length is pinned, so any change to its wording must update this count.
  EXPECT_EQ(definitions[0].description->size(), 129u);
  EXPECT_FALSE(definitions[0].annotations);
  // The schema is compared as serialized text, with keys in sorted order. A changed key, type or
  // required list breaks the match.
  EXPECT_EQ(common::write_json(definitions[0].input_schema),
            R"({"$schema":"http://json-schema.org/draft-07/schema#",)"
            R"("properties":{"image_paths":{"items":{"type":"string"},"type":"array"},)"
            R"("prompt":{"type":"string"}},"required":["prompt","image_paths"],)"
            R"("title":"Req","type":"object"})");
}

TEST(SorvaneDefinitionTest, HandshakeOffersToolsOnly) {
  auto info = Sorvane(image_to_text::Settings{}).handshake_info();
  EXPECT_EQ(info.protocol_version, "2025-03-26");
  EXPECT_EQ(common::write_json(info.capabilities), R"({"tools":{}})");
  EXPECT_FALSE(info.server_name.empty());
  EXPECT_FALSE(info.instructions);
}

struct ArgumentCase {
  std::string_view name;
  std::string tool;
  std::optional<std::string> arguments;  // JSON text; nullopt: absent
  std::string_view message;              // empty: the handler runs
};

class RunToolTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(RunToolTest, DecodesArgumentsOrRefuses) {
  // Counts handler entries. Refusing cases expect 0, showing that decoding fails before the
  // handler is reached.
  std::atomic<int> calls = 0;
  Req seen;
  Sorvane server([&](Req request) -> asio::awaitable<CallOutcome> {
    ++calls;
    seen = request;
    co_return ToolResult{{{"answer"}}, false};
  });
  std::optional<nlohmann::json> arguments;
  // The text "null" becomes a JSON null, unlike nullopt, which passes no arguments at all. Both
  // still yield the same missing-field message.
  if (GetParam().arguments) arguments = *common::read_json(*GetParam().arguments);

  CallOutcome outcome = run(server.run_tool(GetParam().tool, arguments));
  if (GetParam().message.empty()) {
    ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.prompt, "p");
    EXPECT_EQ(seen.image_paths, std::vector<std::string>({"a", "b"}));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ProtocolError>(outcome));
  // -32602 is the JSON-RPC invalid-params code, and it is used for an unknown tool name as well.
  EXPECT_EQ(std::get<ProtocolError>(outcome).code, -32602);
  EXPECT_EQ(std::get<ProtocolError>(outcome).message, GetParam().message);
  EXPECT_EQ(calls, 0);
}

// Refusal messages quote the offending value and the expected kind. For example, "a.png" given for
// image_paths reads as invalid type: string "a.png", expected a sequence.
INSTANTIATE_TEST_SUITE_P(
    All, RunToolTest,
    ::testing::Values(
        ArgumentCase{"Valid", "chat_to_image", R"({"prompt":"p","image_paths":["a","b"]})", ""},
        ArgumentCase{"ExtraMembersIgnored", "chat_to_image",
                     R"({"x":1,"prompt":"p","image_paths":["a","b"],"z":null})", ""},
        ArgumentCase{"NameIsCaseSensitive", "Chat_To_Image", R"({"prompt":"p","image_paths":[]})",
                     "tool not found"},
        ArgumentCase{"NoArguments", "chat_to_image", std::nullopt,
                     "failed to deserialize parameters: missing field `prompt`"},
        ArgumentCase{"NullArguments", "chat_to_image", "null",
                     "failed to deserialize parameters: missing field `prompt`"},
        ArgumentCase{"EmptyArguments", "chat_to_image", "{}",
                     "failed to deserialize parameters: missing field `prompt`"},
        ArgumentCase{"NoImagePaths", "chat_to_image", R"({"prompt":"p"})",
                     "failed to deserialize parameters: missing field `image_paths`"},
        ArgumentCase{"PathsNotAList", "chat_to_image", R"({"prompt":"p","image_paths":"a.png"})",
                     "failed to deserialize parameters: invalid type: string \"a.png\", expected a "
                     "sequence"},
        // A wrong type is found while examining members, before any missing one is reported.
        ArgumentCase{"WrongTypeBeforeMissing", "chat_to_image", R"({"image_paths":"a.png"})",
                     "failed to deserialize parameters: invalid type: string \"a.png\", expected a "
                     "sequence"},
        ArgumentCase{
            "PromptNotText", "chat_to_image", R"({"image_paths":[],"prompt":5})",
            "failed to deserialize parameters: invalid type: integer `5`, expected a string"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CallLogMessageTest, QuotesSourcesLikeDiagnostics) {
  // The prompt is copied raw, newline included. Each path is quoted with backslash, quote and tab
  // escaped (a real tab shows as \t), while non-ASCII text stays as is.
  Req request{"看图\n说话", {R"(C:\img\a "b".png)", "tab\there", "猫.png"}};
  EXPECT_EQ(call_log_message(request),
            "[sorvane]prompt: 看图\n说话, image_paths: [\"C:\\\\img\\\\a \\\"b\\\".png\", "
            "\"tab\\there\", \"猫.png\"]");
  EXPECT_EQ(call_log_message(Req{"", {}}), "[sorvane]prompt: , image_paths: []");
}

class ChatToImageTest : public ::testing::Test {
 protected:
  sorvane::testing::FakeService service_;
  // This initializer reads service_, so service_ must stay declared above settings_ to be
  // constructed first.
  image_to_text::Settings settings_{.base_url = service_.base_url()};
};

TEST_F(ChatToImageTest, FailedQuestionIsParseErrorWithItsText) {
  // An unreadable image file surfaces as a ProtocolError with the parse-error code -32700,
  // carrying the OS error text and no data.
  CallOutcome outcome = run(chat_to_image(settings_, Req{"q", {"/nonexistent/x.png"}}));
  ASSERT_TRUE(std::holds_alternative<ProtocolError>(outcome));
  EXPECT_EQ(std::get<ProtocolError>(outcome).code, -32700);
  EXPECT_EQ(std::get<ProtocolError>(outcome).message, "No such file or directory (os error 2)");
  EXPECT_FALSE(std::get<ProtocolError>(outcome).data);
}

TEST_F(ChatToImageTest, AbsentAnswerIsEmptyText) {
  // A null content in the service reply becomes one empty text item, not an error.
  service_.reply_with_content("null");
  CallOutcome outcome = run(chat_to_image(settings_, Req{"q", {}}));
  ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome));
  const auto& result = std::get<ToolResult>(outcome);
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content[0].text, "");
  EXPECT_FALSE(result.is_error);
}

}  // namespace
}  // namespace sorvane
