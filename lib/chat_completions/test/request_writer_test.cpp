/*
 * Tests write_request_body, which turns a CompletionRequest into a RequestBody whose joined()
 * gives compact JSON. Small helpers build parts and a one-message vision request. The tests check
 * member order and string escaping, and that unset optional members are left out. They also check
 * that long image URLs are referenced from the request's own strings rather than copied into the
 * body, and that escaping works at every region of a long string.
 */
#include "request_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chat_completions {
namespace {

// The model, a "text" response format and stream false are set here, so every expected JSON built
// on this request ends with those three members in that order.
CompletionRequest vision_request(std::vector<MessagePart> content) {
  CompletionRequest request;
  request.messages.push_back({.role = "user", .content = std::move(content)});
  request.model = "glm-4v-flash";
  request.response_format = ResponseFormat{"text"};
  request.stream = false;
  return request;
}

ImagePart image(std::string url) { return ImagePart{.image_url = {.url = std::move(url)}}; }
TextPart text(std::string content) { return TextPart{.text = std::move(content)}; }
// The prefix goes to url_prefix and the text to url; the writer emits them as one url value, e.g.
// "data:image/png;base64," plus "iVBO".
ImagePart data_url(std::string prefix, std::string text) {
  ImagePart part = image(std::move(text));
  part.image_url.url_prefix = std::move(prefix);
  return part;
}

TEST(RequestWriterTest, WritesVisionRequestCompactInDeclaredOrder) {
  CompletionRequest request = vision_request(
      {image("aGVsbG8="), image("d29y/bGQ="), data_url("data:image/png;base64,", "iVBO"),
       text("line one\nsay \"hi\" \\ \x01\x1f\b\f\r\t / \xE4\xB8\xAD\xE6\x96\x87 \x7F")});
  EXPECT_EQ(write_request_body(request).joined(),
            R"({"messages":[{"role":"user","content":[)"
            R"({"type":"image_url","image_url":{"url":"aGVsbG8="}},)"
            R"({"type":"image_url","image_url":{"url":"d29y/bGQ="}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},)"
            R"({"type":"text","text":"line one\nsay \"hi\" \\ \u0001\u001f\b\f\r\t / )"
            "\xE4\xB8\xAD\xE6\x96\x87 \x7F"
            R"("}]}],"model":"glm-4v-flash","response_format":{"type":"text"},"stream":false})");
}

struct OptionalMembersCase {
  std::string name;
  CompletionRequest request;
  std::string json;
};

// Each case copies bare, so only the member under test differs; an unset stream, name or detail
// produces no member at all.
std::vector<OptionalMembersCase> optional_members_cases() {
  std::vector<OptionalMembersCase> cases;

  CompletionRequest bare;
  bare.model = "m";
  cases.push_back({"OnlyRequiredMembers", bare, R"({"messages":[],"model":"m"})"});

  CompletionRequest streaming = bare;
  streaming.stream = true;
  cases.push_back({"StreamTrue", streaming, R"({"messages":[],"model":"m","stream":true})"});

  CompletionRequest named = bare;
  ImagePart detailed = image("u");
  detailed.image_url.detail = "low";
  // A caller-given type such as "input_text" is written in place of the default.
  TextPart typed{.type = "input_text", .text = "t"};
  named.messages.push_back({.role = "system", .content = {}, .name = "n"});
  named.messages.push_back({.role = "user", .content = {detailed, typed}, .name = {}});
  cases.push_back({"NameDetailAndCallerTypes", named,
                   R"({"messages":[{"role":"system","content":[],"name":"n"},)"
                   R"({"role":"user","content":[{"type":"image_url","image_url":)"
                   R"({"url":"u","detail":"low"}},{"type":"input_text","text":"t"}]}],)"
                   R"("model":"m"})"});
  return cases;
}

class RequestOptionalMembersTest : public ::testing::TestWithParam<OptionalMembersCase> {};

TEST_P(RequestOptionalMembersTest, LeavesOutWhatIsUnset) {
  EXPECT_EQ(write_request_body(GetParam().request).joined(), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(All, RequestOptionalMembersTest,
                         ::testing::ValuesIn(optional_members_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

// Compares addresses, not contents: true only when piece lies wholly inside owner's buffer.
bool points_into(std::string_view piece, const std::string& owner) {
  return piece.data() >= owner.data() && piece.data() + piece.size() <= owner.data() + owner.size();
}

// With or without a data: URL prefix in front of it.
TEST(RequestWriterTest, SendsLongBase64FromTheRequestItself) {
  // 3 MiB of base64 text; any copy of it would push the owned fragment total far past the limit
  // checked below.
  std::string base64(3 * 1024 * 1024, 'A');
  std::fill(base64.begin(), base64.begin() + 1000, '+');
  base64.replace(base64.size() - 2, 2, "==");
  CompletionRequest request =
      vision_request({image(base64), data_url("data:image/jpeg;base64,", base64), text("why?")});
  // References into the request are taken before writing, because the body's pieces must point
  // into these very strings.
  const std::string& first = std::get<ImagePart>(request.messages[0].content[0]).image_url.url;
  const std::string& second = std::get<ImagePart>(request.messages[0].content[1]).image_url.url;

  RequestBody body = write_request_body(request);
  // The pieces point into the request, not into the body, so they must stay valid after the body
  // is moved.
  RequestBody moved = std::move(body);  // as the exchange keeps it, in its own frame

  auto borrowed = [&](const std::string& url) {
    return std::count_if(moved.pieces.begin(), moved.pieces.end(), [&](std::string_view piece) {
      // Only a piece covering the whole url counts, so each url should appear as exactly one
      // borrowed piece.
      return points_into(piece, url) && piece.size() == url.size();
    });
  };
  EXPECT_EQ(borrowed(first), 1);
  EXPECT_EQ(borrowed(second), 1);
  std::size_t owned = 0;
  for (const std::string& fragment : moved.fragments) owned += fragment.size();
  // Fragments are the bytes the body owns; staying under 1024 shows neither base64 string went
  // there.
  EXPECT_LT(owned, 1024u) << "the base64 text was copied";
  EXPECT_EQ(moved.joined(),
            R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":")" +
                base64 + R"("}},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,)" +
                base64 +
                R"("}},{"type":"text","text":"why?"}]}],"model":"glm-4v-flash",)"
                R"("response_format":{"type":"text"},"stream":false})");
}

// position must be below length; each case puts the escaped character in a different region.
struct LongEscapeCase {
  std::string_view name;
  std::size_t length;
  std::size_t position;  // of the one character that needs escaping
};

// Long strings are scanned in blocks of 64 bytes and then byte by byte: one row per region.
constexpr LongEscapeCase kLongEscapeCases[] = {
    {"FirstByte", 1000, 0},
    {"InsideABlock", 1000, 300},
    {"LastByteOfLastBlock", 1000, 959},
    {"InTheTail", 1000, 999},
};

class RequestLongEscapeTest : public ::testing::TestWithParam<LongEscapeCase> {};

TEST_P(RequestLongEscapeTest, EscapesLongStringsThatNeedIt) {
  constexpr std::pair<std::string_view, std::string_view> kSpecials[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\n", R"(\n)"}, {"\x01", R"(\u0001)"}};
  for (auto [special, escaped] : kSpecials) {
    std::string prompt(GetParam().length, 'x');
    // Each special is one byte, so the prompt keeps its length.
    prompt.replace(GetParam().position, 1, special);
    // For length 1000 and position 959, this is 959 x's, the escape, then 40 x's.
    std::string expected = R"({"type":"text","text":")" + std::string(GetParam().position, 'x') +
                           std::string(escaped) +
                           std::string(GetParam().length - GetParam().position - 1, 'x') + R"("})";
    std::string json = write_request_body(vision_request({text(prompt)})).joined();
    // Searched rather than compared whole, since only the text part is checked.
    EXPECT_NE(json.find(expected), std::string::npos) << json;
  }
}

INSTANTIATE_TEST_SUITE_P(All, RequestLongEscapeTest, ::testing::ValuesIn(kLongEscapeCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace chat_completions
