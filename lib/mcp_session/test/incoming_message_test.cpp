/*
 * Tests decode_line, which sorts one input line into a Message (request, notification, batch or
 * response), Dropped or Undecodable. A table of lines is reduced to short outcome strings and
 * compared case by case, which pins down the rules on ids, versions, parameter shapes, batches and
 * the textual skip of private notifications. Separate tests check that invalid UTF-8 is never
 * dropped, that a text id stays text and params stay readable, and that cancelled_request_id
 * answers only for a cancellation notice.
 */
#include "incoming_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace mcp_session::detail {
namespace {

// "request <method>", "notification <method>", "response", "batch of <n>", "dropped" or
// "undecodable".
std::string outcome(std::string_view line) {
  // Dropped and Undecodable are tested first; any other result holds a Message, so the std::get
  // below cannot throw.
  DecodedLine decoded = decode_line(line);
  if (std::holds_alternative<Dropped>(decoded)) return "dropped";
  if (std::holds_alternative<Undecodable>(decoded)) return "undecodable";
  const Message& message = std::get<Message>(decoded);
  if (auto* request = std::get_if<Request>(&message)) {
    // Requests of kind UnknownMethod get the prefix "unknown request ", so the table can tell a
    // method kept without checks apart from a known method whose params were checked.
    return (request->kind == RequestKind::UnknownMethod ? "unknown request " : "request ") +
           request->method;
  }
  if (auto* notification = std::get_if<Notification>(&message)) {
    return "notification " + notification->method;
  }
  if (auto* batch = std::get_if<Batch>(&message)) {
    // Only the element count is reported, so a batch case shows how many elements survived
    // decoding, not what they were.
    return "batch of " + std::to_string(batch->elements.size());
  }
  // Any other Message alternative lands here; the BatchOfResponses case shows that a whole batch
  // of responses also decodes to this and not to a Batch.
  return "response";
}

// One table row: name becomes the gtest name, line is fed to decode_line, and outcome is the
// string outcome() must return for it.
struct DecodeCase {
  std::string_view name, line, outcome;
};

// Rules the rows trace: an id is text or a non-negative integer that fits 64 bits, so -0, -1, 1e2,
// true and 2^64 fail; an unknown method keeps any params but still needs a valid id; a known
// method with bad params stays undecodable instead of turning into an unknown one; a standard
// notification name sent with an id fails; a batch must be non-empty, flat and all of one kind;
// the private-notification skip needs the exact text "method":"notifications/x" at the top level,
// so an added space or a wrapping array stops it, while a wrong version or an id does not.
constexpr DecodeCase kDecodeCases[] = {
    // Requests and their parameter shapes.
    {"PingWithoutParams", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", "request ping"},
    {"PingNullParams", R"({"jsonrpc":"2.0","id":0,"method":"ping","params":null})", "request ping"},
    {"EmptyTextId", R"({"jsonrpc":"2.0","id":"","method":"ping"})", "request ping"},
    {"NegativeZeroId", R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", "undecodable"},
    {"UnknownMembersIgnored", R"({"jsonrpc":"2.0","id":1,"method":"ping","x":[],"params":{"y":1}})",
     "request ping"},
    {"InitializeFull",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{"roots":{"listChanged":true},"sampling":{},"experimental":{"a":{}}},"clientInfo":{"name":"n","version":"v"},"_meta":{"progressToken":"p"}}})",
     "request initialize"},
    {"ToolCall",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":1}}})",
     "request tools/call"},
    {"ResourceCompletion",
     R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/resource","uri":"u"},"argument":{"name":"a","value":"v"}}})",
     "request completion/complete"},
    // Requests for methods this server does not know: kept, params unchecked.
    {"UnknownMethod", R"({"jsonrpc":"2.0","id":1,"method":"tools/delete"})",
     "unknown request tools/delete"},
    {"UnknownMethodAnyParams", R"({"jsonrpc":"2.0","id":"a","method":"x","params":7})",
     "unknown request x"},
    {"UnknownMethodBadId", R"({"jsonrpc":"2.0","id":-1,"method":"x"})", "undecodable"},
    {"KnownMethodBadParamsStaysUndecodable",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", "undecodable"},
    {"IdOverflowingU64", R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
     "undecodable"},
    {"ExponentId", R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", "undecodable"},
    {"BooleanId", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "undecodable"},
    {"ArrayId", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", "undecodable"},
    {"ObjectId", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", "undecodable"},
    {"MissingVersion", R"({"id":1,"method":"ping"})", "undecodable"},
    {"OtherVersion", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "undecodable"},
    {"NumericVersion", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", "undecodable"},
    {"MethodNotText", R"({"jsonrpc":"2.0","id":1,"method":1})", "undecodable"},
    {"ParamsArray", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", "undecodable"},
    {"MetaNotObject", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":1}})",
     "undecodable"},
    {"ProgressTokenBoolean",
     R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":true}}})",
     "undecodable"},
    {"InitializeWithoutClientInfo",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{}}})",
     "undecodable"},
    {"InitializeClientInfoWithoutVersion",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"n"}}})",
     "undecodable"},
    {"InitializeRootsListChangedText",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{"roots":{"listChanged":"yes"}},"clientInfo":{"name":"n","version":"v"}}})",
     "undecodable"},
    {"InitializeVersionNumber",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"capabilities":{},"clientInfo":{"name":"n","version":"v"}}})",
     "undecodable"},
    {"ToolCallWithoutParams", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "undecodable"},
    {"ToolCallArgumentsArray",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":[1]}})",
     "undecodable"},
    {"ToolsListCursorNumber",
     R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":1}})", "undecodable"},
    {"PromptArgumentNotText",
     R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p","arguments":{"a":1}}})",
     "undecodable"},
    {"UnknownLogLevel",
     R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"verbose"}})",
     "undecodable"},
    {"UnknownReferenceType",
     R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/x","name":"p"},"argument":{"name":"a","value":"v"}}})",
     "undecodable"},
    {"ResourceReadWithoutUri", R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{}})",
     "undecodable"},
    // Notifications.
    {"Cancelled",
     R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a"}})",
     "notification notifications/cancelled"},
    {"CancelledWithoutRequestId",
     R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", "undecodable"},
    {"CancelledNegativeRequestId",
     R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-1}})",
     "undecodable"},
    {"ProgressWithoutProgress",
     R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1}})",
     "undecodable"},
    {"ServerOnlyNotification", R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})",
     "undecodable"},
    {"StandardNotificationSentAsRequest",
     R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", "undecodable"},
    // Responses.
    {"Response", R"({"jsonrpc":"2.0","id":"r","result":{}})", "response"},
    {"ErrorResponse", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"m","data":[]}})",
     "response"},
    {"ResultAndError", R"({"jsonrpc":"2.0","id":2,"result":{},"error":{"code":1,"message":"m"}})",
     "undecodable"},
    {"ErrorWithFractionalCode", R"({"jsonrpc":"2.0","id":2,"error":{"code":1.5,"message":"m"}})",
     "undecodable"},
    {"ResponseWithNullId", R"({"jsonrpc":"2.0","id":null,"result":{}})", "undecodable"},
    // Batches.
    {"Batch",
     R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}])",
     "batch of 2"},
    {"BatchOfResponses",
     R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])", "response"},
    {"EmptyBatch", "[]", "undecodable"},
    {"NestedBatch", R"([[{"jsonrpc":"2.0","id":1,"method":"ping"}]])", "undecodable"},
    {"MixedBatch",
     R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"result":{}}])",
     "undecodable"},
    {"BatchWithBadElement",
     R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":-2,"method":"ping"}])",
     "undecodable"},
    // Lines that are no message at all.
    {"Empty", "", "undecodable"},
    {"Spaces", "   ", "undecodable"},
    {"Null", "null", "undecodable"},
    {"Text", R"("ping")", "undecodable"},
    {"TrailingGarbage", R"({"jsonrpc":"2.0","id":1,"method":"ping"}x)", "undecodable"},
    // Private notifications: skipped only in the exact spelling, with a "notifications/" method
    // outside MCP's nine names.
    {"PrivateNotification", R"({"jsonrpc":"2.0","method":"notifications/x"})", "dropped"},
    {"PrivateNotificationAnyParams", R"({"jsonrpc":"2.0","method":"notifications/x","params":"p"})",
     "dropped"},
    {"PrivateNotificationWithId", R"({"jsonrpc":"2.0","id":1,"method":"notifications/x"})",
     "dropped"},
    {"PrivateNotificationOtherVersion", R"({"jsonrpc":"1.0","method":"notifications/x"})",
     "dropped"},
    {"PrivateNotificationSpaceAfterColon", R"({"jsonrpc":"2.0","method": "notifications/x"})",
     "undecodable"},
    {"PrivateNotificationSpaceBeforeColon", R"({"jsonrpc":"2.0","method" :"notifications/x"})",
     "undecodable"},
    {"MarkerInNestedObjectOnly",
     R"({"jsonrpc":"2.0","x":{"method":"notifications/x"},"method":"tools/x"})", "undecodable"},
    {"MarkerInInvalidJson", R"({"jsonrpc":"2.0","method":"notifications/x")", "undecodable"},
    {"MarkerInArray", R"([{"jsonrpc":"2.0","method":"notifications/x"}])", "undecodable"},
    {"StandardNameWithBadParams",
     R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":"all"}})",
     "undecodable"},
    {"NameThatOnlyStartsLikeStandard", R"({"jsonrpc":"2.0","method":"notifications/cancelledx"})",
     "dropped"},
};

class DecodeLineTest : public ::testing::TestWithParam<DecodeCase> {};

// Only the outcome string is compared here; the id type and params contents get their own tests
// below.
TEST_P(DecodeLineTest, ClassifiesTheLine) {
  EXPECT_EQ(outcome(GetParam().line), GetParam().outcome);
}

// The row's name is used as the test name, so each must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(All, DecodeLineTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Although the method text matches the private-notification spelling, the invalid UTF-8 byte in
// params makes the whole line undecodable rather than dropped.
TEST(DecodeLineTest, InvalidUtf8IsNeverDropped) {
  EXPECT_EQ(
      outcome("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\",\"params\":{\"a\":\"\xc3\"}}"),
      "undecodable");
}

TEST(DecodeLineTest, KeepsTheIdTypeAndTheParams) {
  DecodedLine decoded =
      decode_line(R"({"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"t"}})");
  // decode_line must give a request here; a different result makes std::get throw and fails the
  // test.
  const auto& request = std::get<Request>(std::get<Message>(decoded));
  // The id "7" is JSON text, so it must stay the std::string alternative and not become the
  // integer 7.
  EXPECT_EQ(request.id, RequestId(std::string("7")));
  // params is optional, so presence is asserted before it is dereferenced.
  ASSERT_TRUE(request.params);
  // params keeps the parsed JSON object, so its members are reachable by key.
  EXPECT_EQ(request.params->at("name"), "t");
}

TEST(CancelledRequestIdTest, NamesTheRequestOfACancelledNotificationOnly) {
  // Decodes a line that must be a notification and asks which request it cancels.
  auto id_of = [](std::string_view line) {
    return cancelled_request_id(std::get<Notification>(std::get<Message>(decode_line(line))));
  };
  // requestId 5 is a JSON integer, so the answer is the uint64 alternative of RequestId.
  EXPECT_EQ(
      id_of(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"),
      RequestId(std::uint64_t{5}));
  // A progress notification gives nullopt even though it carries the numeric token 5: only
  // notifications/cancelled names a request.
  EXPECT_EQ(
      id_of(
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":5,"progress":1}})"),
      std::nullopt);
}

}  // namespace
}  // namespace mcp_session::detail
