// The sorvane binary as an MCP client runs it: real pipes, real exit statuses.
#include "child_process.hpp"
#include "fake_service.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace sorvane {
namespace {

using sorvane::testing::ChildEnv;
using sorvane::testing::ChildProcess;
using sorvane::testing::FakeService;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
    "\n";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

const std::string kInfoLine =
    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[\x1b\[1;32mINFO\x1b\[0m\] - )";

class ProgramTest : public ::testing::Test {
 protected:
  FakeService service_;
  ChildEnv base_url_{"SORVANE_BASE_URL", service_.base_url()};
  ChildEnv key_{"API_KEY", "program-test-key"};
};

TEST_F(ProgramTest, EmptyInputFailsTheHandshake) {
  ChildProcess child(SORVANE_BINARY);
  child.close_stdin();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderr_text(), "Error: connection closed: initialized request\n");
  EXPECT_EQ(child.drain_stdout(), "");
}

TEST_F(ProgramTest, InputClosedBeforeInitializedNotificationFails) {
  ChildProcess child(SORVANE_BINARY);
  child.write(kInitialize);
  auto answer = child.read_line();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << *answer;
  child.close_stdin();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderr_text(), "Error: connection closed: initialize notification\n");
}

TEST_F(ProgramTest, ServesUntilInputEndsAndIgnoresArguments) {
  ChildProcess child(SORVANE_BINARY, {"--help", "-v"});
  child.write(kInitialize);
  child.write(kInitialized);
  child.write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  ASSERT_TRUE(child.read_line());
  EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(
      std::regex_match(child.stderr_text(), std::regex(kInfoLine + "sorvane mcp server started\n" +
                                                       kInfoLine + "sorvane mcp server stopped\n")))
      << child.stderr_text();
}

TEST_F(ProgramTest, AnswersAQuestionAboutLocalAndDownloadedImages) {
  auto local =
      std::filesystem::temp_directory_path() / ("sorvane_program_" + std::to_string(::getpid()));
  std::ofstream(local, std::ios::binary) << "local";
  service_.add_image("remote.png", "remote");
  service_.reply_with_content(R"("一只猫\n")");

  ChildProcess child(SORVANE_BINARY);
  child.write(kInitialize);
  child.write(kInitialized);
  nlohmann::json call = {
      {"jsonrpc", "2.0"},
      {"id", 7},
      {"method", "tools/call"},
      {"params",
       {{"name", "chat_to_image"},
        {"arguments",
         {{"prompt", "这是什么？"},
          {"image_paths", {local.string(), service_.image_url("remote.png")}}}}}}};
  child.write(common::write_json(call) + "\n");
  ASSERT_TRUE(child.read_line());
  EXPECT_EQ(
      child.read_line(),
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"一只猫\n"}],"isError":false}})");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  std::filesystem::remove(local);

  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].get_header_value("Authorization"), "Bearer program-test-key");
  auto body = common::read_json(posts[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"][0]["content"],
            nlohmann::json::parse(R"([{"type":"image_url","image_url":{"url":"bG9jYWw="}},)"
                                  R"({"type":"image_url","image_url":{"url":"cmVtb3Rl"}},)"
                                  R"({"type":"text","text":"这是什么？"}])"));
  EXPECT_NE(child.stderr_text().find("[sorvane]prompt: 这是什么？, image_paths: [\""),
            std::string::npos);
  EXPECT_EQ(child.stderr_text().find("program-test-key"), std::string::npos);
}

TEST_F(ProgramTest, InputEndingWhileACallWaitsExitsWithoutItsAnswer) {
  service_.hold_replies();
  ChildProcess child(SORVANE_BINARY);
  child.write(kInitialize);
  child.write(kInitialized);
  child.write(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"chat_to_image","arguments":{"prompt":"q","image_paths":[]}}})"
      "\n");
  ASSERT_TRUE(child.read_line());
  ASSERT_TRUE(service_.wait_for_posts(1));
  child.close_stdin();
  EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(child.drain_stdout(), "");
  EXPECT_TRUE(std::regex_search(child.stderr_text(),
                                std::regex(kInfoLine + "sorvane mcp server stopped\n$")))
      << child.stderr_text();
}

}  // namespace
}  // namespace sorvane
