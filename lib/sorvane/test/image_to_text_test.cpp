/*
 * Tests image_url_to_base64 and extra, which turn image sources into base64 text and post one
 * question with them to a chat-completion service. A source counts as a download only when it
 * starts with an exact lower-case network prefix; anything else is read as a local path, and the
 * failure text of that read or download becomes the error message. extra loads its sources one by
 * one, stops at the first failure without posting, and otherwise sends one user message listing
 * the images and then the prompt. It returns the first choice's assistant text. Each operation
 * goes through run, whose result is checked with error().message.
 */
#include "sorvane/image_to_text.hpp"

#include "common/json.hpp"
#include "fake_service.hpp"
#include "sorvane/base64.hpp"
#include "test_support/process_id.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace sorvane::image_to_text {
namespace {

using sorvane::testing::FakeService;
using sorvane::testing::run;

// Puts the process id in the file name so test binaries running at once in the same temp directory
// do not overwrite each other's files. The file is not removed here, so each caller removes it
// once the code under test has read it.
std::filesystem::path write_temp_file(const std::string& name, const std::string& bytes) {
  auto path = std::filesystem::temp_directory_path() /
              ("sorvane_test_" + std::to_string(test_support::process_id()) + "_" + name);
  // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
  // disk before the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Uses a fixed seed, so every call of the same size yields the same bytes and a failure
// reproduces. Only the low byte of each 32-bit draw is kept.
std::string random_bytes(std::size_t size) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Local files ------------------------------------------------------------------------------

struct FileCase {
  std::string_view name;
  std::string bytes;
  std::string_view encoded;  // empty: compare with base64_encode
};

class LocalFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(LocalFileTest, EncodesWholeFileAsPaddedBase64) {
  // Removes the file before asserting, so a failed assertion does not leave it behind.
  auto path = write_temp_file(std::string(GetParam().name), GetParam().bytes);
  auto text = run(image_url_to_base64(path.string()));
  std::filesystem::remove(path);
  ASSERT_TRUE(text) << text.error().message;
  // An empty encoded field means the expected text comes from base64_encode, unless the bytes are
  // empty too. For Empty both are empty, so the expected text is the empty string.
  std::string expected = GetParam().encoded.empty() && !GetParam().bytes.empty()
                             ? base64_encode(GetParam().bytes)
                             : std::string(GetParam().encoded);
  EXPECT_EQ(*text, expected);
}

// The three short cases cover one, two and three input bytes, which give two, one and no '='
// padding characters. The last lambda turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    All, LocalFileTest,
    ::testing::Values(FileCase{"Empty", "", ""}, FileCase{"OneByte", "M", "TQ=="},
                      FileCase{"TwoBytes", "Ma", "TWE="}, FileCase{"ThreeBytes", "Man", "TWFu"},
                      FileCase{"Binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10),
                               "iVBORw0KGgoAAA=="},
                      // Larger than one read chunk, not a multiple of 3.
                      FileCase{"TwoMegabytes", random_bytes((2u << 20) + 1), ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct SourceErrorCase {
  std::string_view name;
  std::string source;
  std::string_view message;
};

class SourceErrorTest : public ::testing::TestWithParam<SourceErrorCase> {};

// Only the message is compared, so these cases pin the exact error text that reaches the caller.
TEST_P(SourceErrorTest, FailsWithTheUnderlyingText) {
  auto text = run(image_url_to_base64(GetParam().source));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    All, SourceErrorTest,
    ::testing::Values(SourceErrorCase{"MissingFile", "/nonexistent/sorvane/a.png",
                                      "No such file or directory (os error 2)"},
                      SourceErrorCase{"Directory", "/", "Is a directory (os error 21)"},
                      SourceErrorCase{"EmptySource", "", "No such file or directory (os error 2)"},
                      // Only the exact lower-case prefixes name the network: these are paths.
                      SourceErrorCase{"UpperCaseScheme", "HTTP://127.0.0.1/a.png",
                                      "No such file or directory (os error 2)"},
                      SourceErrorCase{"FileScheme", "file:///etc/hostname",
                                      "No such file or directory (os error 2)"},
                      SourceErrorCase{"SchemeWithoutHost", "http://", "builder error"},
                      // The name before the NUL is a file that exists; it must not be read instead.
                      SourceErrorCase{"EmbeddedNul",
                                      std::string(SORVANE_BINARY) + std::string("\0.png", 5),
                                      "Invalid argument (os error 22)"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Network sources -------------------------------------------------------------------------

class NetworkSourceTest : public ::testing::Test {
 protected:
  // Each test gets its own FakeService, so images added in one test are not seen by another.
  FakeService service_;
};

TEST_F(NetworkSourceTest, EncodesDownloadedBody) {
  // 300001 leaves a remainder of 1 when divided by 3, so the encoded download ends in two '='
  // characters.
  std::string bytes = random_bytes(300001);
  service_.add_image("a.png", bytes);
  auto text = run(image_url_to_base64(service_.image_url("a.png")));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, base64_encode(bytes));
}

// No image is added under this name, so the service answers 404. The message carries that status
// and the full URL.
TEST_F(NetworkSourceTest, ErrorStatusFailsTheDownload) {
  std::string url = service_.image_url("missing.png");
  auto text = run(image_url_to_base64(url));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "HTTP status client error (404 Not Found) for url (" + url + ")");
}

// Only 4xx and 5xx are error statuses; what a status from 600 up carries is the image.
TEST(UnusualStatusTest, StatusesFromSixHundredUpAreNotErrors) {
  // Each status gets a fresh LoopbackServer whose handler sends the same three-byte body, which
  // encodes to four characters with no padding.
  for (int status : {600, 999}) {
    sorvane::testing::LoopbackServer server(
        [status](const httplib::Request&, httplib::Response& response) {
          response.status = status;
          response.set_content("odd", "image/png");
        });
    auto text = run(image_url_to_base64(server.url("/a.png")));
    ASSERT_TRUE(text) << status << ": " << text.error().message;
    EXPECT_EQ(*text, "b2Rk") << status;
  }
  // 599 is the top of the server-error range, so the same body now fails the download.
  sorvane::testing::LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
    response.status = 599;
    response.set_content("odd", "image/png");
  });
  auto text = run(image_url_to_base64(server.url("/a.png")));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "HTTP status server error (599) for url (" + server.url("/a.png") + ")");
}

// The whole question ----------------------------------------------------------------------

class ExtraTest : public ::testing::Test {
 protected:
  // Returns a null JSON value instead of throwing when the post is missing or its body does not
  // parse. The nonfatal expectations above have already failed the test, so the caller's
  // comparisons still run and report.
  nlohmann::json posted_body(std::size_t index = 0) {
    auto posts = service_.posts();
    EXPECT_GT(posts.size(), index);
    if (posts.size() <= index) return nullptr;
    auto body = common::read_json(posts[index].body);
    EXPECT_TRUE(body) << body.error().message;
    return body ? *body : nullptr;
  }

  FakeService service_;
  // Must follow service_, because members are built in declaration order and this one reads
  // service_.base_url(). The key is a callable, so a test can swap in one that returns another
  // value.
  Settings settings_{.base_url = service_.base_url(), .api_key = [] { return "test-key"; }};
};

TEST_F(ExtraTest, SendsImagesInOrderThenPrompt) {
  service_.add_image("1", "one");
  service_.add_image("3", "three");
  auto local = write_temp_file("two", "two");
  service_.reply_with_content(R"("three images")");

  // The sources mix download, local file and download. The posted body must list them in that same
  // order.
  auto answer = run(extra(settings_, "what?",
                          {service_.image_url("1"), local.string(), service_.image_url("3")}));
  std::filesystem::remove(local);
  ASSERT_TRUE(answer) << answer.error().message;
  // The sentinel tells an absent answer apart from an empty one.
  EXPECT_EQ(answer->value_or("<absent>"), "three images");

  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].get_header_value("Authorization"), "Bearer test-key");
  // Compared byte for byte, so this also pins the key order and the default model. Each image is
  // bare base64 text: the three bytes of the first give four characters, and the five bytes of the
  // third end in one '='.
  EXPECT_EQ(posts[0].body, R"({"messages":[{"role":"user","content":[)"
                           R"({"type":"image_url","image_url":{"url":"b25l"}},)"
                           R"({"type":"image_url","image_url":{"url":"dHdv"}},)"
                           R"({"type":"image_url","image_url":{"url":"dGhyZWU="}},)"
                           R"({"type":"text","text":"what?"}]}],"model":"glm-4v-flash",)"
                           R"("response_format":{"type":"text"},"stream":false})");
}

TEST_F(ExtraTest, NoSourcesSendsOnlyThePrompt) {
  service_.reply_with_content(R"("ok")");
  // An empty source list still posts, with the prompt as the only content part.
  auto answer = run(extra(settings_, "hello", {}));
  ASSERT_TRUE(answer) << answer.error().message;
  auto body = posted_body();
  EXPECT_EQ(body["messages"][0]["content"],
            nlohmann::json::parse(R"([{"type":"text","text":"hello"}])"));
}

TEST_F(ExtraTest, FailingSourceStopsBeforeLaterSourcesAndSendsNothing) {
  service_.add_image("1", "one");
  service_.add_image("3", "three");
  // The second source fails, so image 1 has been fetched once but image 3 is never requested and
  // nothing is posted.
  auto answer = run(extra(
      settings_, "q", {service_.image_url("1"), "/nonexistent/two.png", service_.image_url("3")}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(service_.image_requests("1"), 1);
  EXPECT_EQ(service_.image_requests("3"), 0);
  EXPECT_TRUE(service_.posts().empty());
}

TEST_F(ExtraTest, ErrorPageImageFailsTheQuestion) {
  std::string url = service_.image_url("gone.png");
  // A 404 download fails the whole question with the download's own message, before any post.
  auto answer = run(extra(settings_, "q", {url}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "HTTP status client error (404 Not Found) for url (" + url + ")");
  EXPECT_TRUE(service_.posts().empty());
}

TEST_F(ExtraTest, EmptyKeySendsEmptyBearer) {
  // An empty key still sends the header. The service's 401 body becomes the error message
  // unchanged.
  settings_.api_key = [] { return std::string(); };
  service_.reply_with(401, R"({"error":{"code":"1000","message":"bad key"}})");
  auto answer = run(extra(settings_, "q", {}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, R"({"error":{"code":"1000","message":"bad key"}})");
  ASSERT_EQ(service_.posts().size(), 1u);
  // The test server drops the trailing blank of "Bearer "; the exchange's tests check the bytes.
  EXPECT_EQ(service_.posts()[0].get_header_value("Authorization"), "Bearer");
}

TEST_F(ExtraTest, ModelCanBeReplaced) {
  settings_.model = "other-model";
  service_.reply_with_content(R"("ok")");
  ASSERT_TRUE(run(extra(settings_, "q", {})));
  EXPECT_EQ(posted_body()["model"], "other-model");
}

// The answer is the same when local files are read on a pool of their own.
TEST_F(ExtraTest, ReadsLocalFilesOnTheBlockingPool) {
  // This one-thread pool is handed to settings_ as the executor for file reads. It is destroyed
  // only at the end of the test, after both extra calls have finished.
  asio::thread_pool blocking(1);
  settings_.file_executor = blocking.get_executor();
  // 3 MiB is a multiple of 3, so both parts carry the full unpadded text of the same file.
  std::string bytes = random_bytes(3u << 20);
  auto local = write_temp_file("pooled", bytes);
  service_.reply_with_content(R"("ok")");
  auto answer = run(extra(settings_, "q", {local.string(), local.string()}));
  std::filesystem::remove(local);
  ASSERT_TRUE(answer) << answer.error().message;
  auto body = posted_body();
  EXPECT_EQ(body["messages"][0]["content"][0]["image_url"]["url"], base64_encode(bytes));
  EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["url"], base64_encode(bytes));
  // A failing read on the pool must give the same message as a direct read.
  EXPECT_EQ(run(extra(settings_, "q", {"/nonexistent/x.png"})).error().message,
            "No such file or directory (os error 2)");
}

struct ImageFormCase {
  std::string_view name;
  std::optional<std::string> form;
};

// Needs ExtraTest for the service and settings, and WithParamInterface for the case.
class ImageFormTest : public ExtraTest, public ::testing::WithParamInterface<ImageFormCase> {};

// Unset and "raw" keep the bare base64 text byte for byte.
TEST_P(ImageFormTest, RawFormSendsBareBase64) {
  settings_.image_form = GetParam().form;
  service_.add_image("1", "one");
  service_.reply_with_content(R"("ok")");
  ASSERT_TRUE(run(extra(settings_, "q", {service_.image_url("1")})));
  ASSERT_EQ(service_.posts().size(), 1u);
  // These are the same bytes a raw source produces elsewhere, with no data: prefix.
  EXPECT_EQ(service_.posts()[0].body, R"({"messages":[{"role":"user","content":[)"
                                      R"({"type":"image_url","image_url":{"url":"b25l"}},)"
                                      R"({"type":"text","text":"q"}]}],"model":"glm-4v-flash",)"
                                      R"("response_format":{"type":"text"},"stream":false})");
}

INSTANTIATE_TEST_SUITE_P(All, ImageFormTest,
                         ::testing::Values(ImageFormCase{"Unset", std::nullopt},
                                           ImageFormCase{"Raw", "raw"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ExtraTest, DataUrlFormNamesEachImagesMediaType) {
  settings_.image_form = "data-url";
  const std::string jpeg("\xff\xd8\xff\xe0", 4);
  service_.add_image("photo", jpeg, "application/octet-stream");  // the bytes decide
  service_.add_image("drawing", "<svg/>", "image/svg+xml");       // the header decides
  service_.add_image("blob", "blob", "text/plain");               // nothing decides
  // Longer than the writer's copy threshold, so the text goes out from where it was encoded.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + random_bytes(4000);
  auto local = write_temp_file("local.png", png);
  service_.reply_with_content(R"("four images")");

  // A URL's media type comes first from the signature in its bytes, then from an image/ header,
  // and otherwise falls back to application/octet-stream. The local file's type comes from its PNG
  // signature.
  auto answer = run(extra(settings_, "which?",
                          {service_.image_url("photo"), service_.image_url("drawing"),
                           service_.image_url("blob"), local.string()}));
  std::filesystem::remove(local);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(service_.posts().size(), 1u);
  EXPECT_EQ(
      service_.posts()[0].body,
      R"({"messages":[{"role":"user","content":[)"
      R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4A=="}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/svg+xml;base64,PHN2Zy8+"}},)"
      R"({"type":"image_url","image_url":{"url":"data:application/octet-stream;base64,YmxvYg=="}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
          base64_encode(png) +
          R"("}},{"type":"text","text":"which?"}]}],"model":"glm-4v-flash",)"
          R"("response_format":{"type":"text"},"stream":false})");
}

TEST_F(ExtraTest, UnknownImageFormFailsBeforeAnyImageIsLoaded) {
  // An empty string is a set value, not an unset one, so it fails like any unknown value. Matching
  // is exact, so a wrong separator or upper case is refused.
  for (std::string form : {"", "data_url", "DATA-URL", "base64"}) {
    settings_.image_form = form;
    // The image is added again on each pass. The request count of 0 after the loop shows the
    // setting is checked before any source is touched.
    service_.add_image("1", "one");
    auto answer = run(extra(settings_, "q", {service_.image_url("1")}));
    ASSERT_FALSE(answer) << form;
    EXPECT_EQ(answer.error().message,
              "SORVANE_IMAGE_FORM must be raw or data-url, or unset (raw: bare base64 text; "
              "data-url: data:<media type>;base64,<text>)");
  }
  EXPECT_EQ(service_.image_requests("1"), 0);
  EXPECT_TRUE(service_.posts().empty());
}

struct ReplyCase {
  std::string_view name;
  std::string body;
  std::optional<std::string> answer;  // nullopt: absent
  std::string_view error;             // non-empty: the question fails with it
};

// Wraps a choices array in a minimal completion object, so each case states only the array.
std::string reply_with_choices(const std::string& choices) {
  return R"({"created":1,"model":"m","choices":)" + choices + "}";
}

class FirstChoiceTest : public ExtraTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(FirstChoiceTest, TakesTheFirstAssistantText) {
  service_.reply_with(200, GetParam().body);
  auto answer = run(extra(settings_, "q", {}));
  // A non-empty error field selects the failure branch, and the answer field is then ignored.
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, GetParam().error);
    return;
  }
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, GetParam().answer);
}

// Only the first choice counts. A missing or null content there gives no answer even when a later
// choice has text, while a non-assistant role, a list of parts or an empty array fails with the
// format error. A service error is reported as its inner object re-serialized: the reply's
// message-then-code order comes out as code then message.
INSTANTIATE_TEST_SUITE_P(
    All, FirstChoiceTest,
    ::testing::Values(
        ReplyCase{
            "Text",
            reply_with_choices(R"([{"index":0,"message":{"role":"assistant","content":"猫"}}])"),
            "猫", ""},
        ReplyCase{
            "EmptyText",
            reply_with_choices(R"([{"index":0,"message":{"role":"assistant","content":""}}])"), "",
            ""},
        ReplyCase{
            "NullContent",
            reply_with_choices(R"([{"index":0,"message":{"role":"assistant","content":null}}])"),
            std::nullopt, ""},
        ReplyCase{"NoContent",
                  reply_with_choices(R"([{"index":0,"message":{"role":"assistant"}}])"),
                  std::nullopt, ""},
        ReplyCase{
            "LaterChoiceIgnored",
            reply_with_choices(
                R"([{"index":0,"message":{"role":"assistant"}},{"index":1,"message":{"role":"assistant","content":"x"}}])"),
            std::nullopt, ""},
        ReplyCase{"UserRole",
                  reply_with_choices(R"([{"index":0,"message":{"role":"user","content":"x"}}])"),
                  std::nullopt, "返回格式错误"},
        ReplyCase{
            "PartList",
            reply_with_choices(
                R"([{"index":0,"message":{"role":"assistant","content":[{"type":"text","text":"x"}]}}])"),
            std::nullopt, "返回格式错误"},
        ReplyCase{"NoChoices", reply_with_choices("[]"), std::nullopt, "返回格式错误"},
        ReplyCase{"ServiceError", R"({"error":{"message":"busy","code":1302}})", std::nullopt,
                  R"({"code":1302,"message":"busy"})"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace sorvane::image_to_text
