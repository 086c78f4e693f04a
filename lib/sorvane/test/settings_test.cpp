// The settings the binary reads from its environment at start-up, seen in what it sends.
#include "child_process.hpp"
#include "common/json.hpp"
#include "fake_service.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace sorvane {
namespace {

using sorvane::testing::ChildEnv;
using sorvane::testing::ChildProcess;
using sorvane::testing::FakeService;

// Bytes served as i.png; the expected URLs in the cases below carry their base64 form given here.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";  // base64 iVBORw0KGgo=

// One start-up configuration. A nullopt model or image_form is the Unset case. sent_model and
// sent_url are what the fake service must find in the body of the request it receives.
struct SettingsCase {
  std::string_view name;
  std::optional<std::string> model;
  std::optional<std::string> image_form;
  std::string_view sent_model;
  std::string_view sent_url;
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// Drives the real binary end to end: one tools/call goes in over stdin, and then the single POST
// the fake service recorded is inspected.
TEST_P(SettingsTest, ReachTheRequest) {
  const SettingsCase& c = GetParam();
  FakeService service;
  service.add_image("i.png", std::string(kPng));
  // The reply content "ok" is what the child must hand back as the text of its tool result,
  // checked below.
  service.reply_with_content(R"("ok")");
  ChildEnv base_url("SORVANE_BASE_URL", service.base_url());
  ChildEnv key("API_KEY", "settings-test-key");
  ChildEnv model("SORVANE_MODEL", c.model);
  ChildEnv image_form("SORVANE_IMAGE_FORM", c.image_form);

  ChildProcess child(SORVANE_BINARY);
  // The handshake has to succeed first; later assertions would only report a confused child.
  ASSERT_TRUE(child.handshake());
  nlohmann::json call = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params",
       {{"name", "chat_to_image"},
        {"arguments", {{"prompt", "?"}, {"image_paths", {service.image_url("i.png")}}}}}}};
  // Messages are newline-terminated JSON lines, which read_line relies on to split the reply.
  child.write(common::write_json(call) + "\n");
  EXPECT_EQ(
      child.read_line(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})");
  // After stdin closes the child is expected to exit on its own with status 0.
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);

  auto posts = service.posts();
  ASSERT_EQ(posts.size(), 1u);
  auto body = common::read_json(posts[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], c.sent_model);
  // The first message's first content part holds the image. Unset or empty SORVANE_IMAGE_FORM
  // sends the bare base64 iVBORw0KGgo=. "data-url" sends data:image/png;base64,iVBORw0KGgo=
  // instead.
  EXPECT_EQ((*body)["messages"][0]["content"][0]["image_url"]["url"], c.sent_url);
}

// Each case's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    All, SettingsTest,
    ::testing::Values(
        SettingsCase{"Unset", std::nullopt, std::nullopt, "glm-4v-flash", "iVBORw0KGgo="},
        // A client's form passes a blank optional field as the empty text: the default holds.
        SettingsCase{"EmptyMeansUnset", "", "", "glm-4v-flash", "iVBORw0KGgo="},
        SettingsCase{"Set", "vision-2", "data-url", "vision-2",
                     "data:image/png;base64,iVBORw0KGgo="}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace sorvane
