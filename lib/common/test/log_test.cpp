#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace common {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Captures what the logger writes to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe(pipe_), 0);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(pipe_[0]);
  }
  std::string take() {
    restore();
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

class LogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("RUST_LOG", "trace", 1);  // no environment variable changes the filter
    ::setenv("LOG_LEVEL", "trace", 1);
    init_log();
  }
};

TEST_F(LogTest, WritesInfoLineWithTimestampAndColouredLevel) {
  StderrCapture capture;
  log(LogLevel::Info, "sorvane", "sorvane mcp server {}", "started");
  std::string text = capture.take();
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[\x1b\[1;32mINFO\x1b\[0m\] - sorvane mcp server started\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogTest, DropsDebugAndTraceWithoutFormatting) {
  StderrCapture capture;
  log(LogLevel::Debug, "sorvane::image_to_text", "[sorvane]model response: {}", 1);
  log(LogLevel::Trace, "sorvane", "x");
  EXPECT_EQ(capture.take(), "");
}

TEST_F(LogTest, KeepsLineFeedsOfMessageAndAddsExactlyOne) {
  StderrCapture capture;
  log(LogLevel::Warn, "sorvane", "first\nsecond\n");
  std::string text = capture.take();
  ASSERT_GE(text.size(), 14u);
  EXPECT_EQ(text.substr(text.size() - 14), "first\nsecond\n\n");
  EXPECT_NE(text.find("[\x1b[1;33mWARN\x1b[0m] - first"), std::string::npos) << text;
}

TEST_F(LogTest, ReturnsNormallyWithStderrClosed) {
  int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  log(LogLevel::Error, "sorvane", "lost");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  SUCCEED();
}

struct LevelCase {
  std::string_view name;
  LogLevel level;
  std::string_view rendered;
};
class LogLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelTest, WrapsNameInBoldColour) {
  std::string line;
  format_log_line(line, system_clock::now(), GetParam().level, "m");
  EXPECT_NE(line.find(GetParam().rendered), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(All, LogLevelTest,
                         ::testing::Values(LevelCase{"Error", LogLevel::Error, "][\x1b[1;31mERROR\x1b[0m] - m\n"},
                                           LevelCase{"Warn", LogLevel::Warn, "][\x1b[1;33mWARN\x1b[0m] - m\n"},
                                           LevelCase{"Info", LogLevel::Info, "][\x1b[1;32mINFO\x1b[0m] - m\n"},
                                           LevelCase{"Debug", LogLevel::Debug, "][\x1b[1;34mDEBUG\x1b[0m] - m\n"},
                                           LevelCase{"Trace", LogLevel::Trace, "][\x1b[1;36mTRACE\x1b[0m] - m\n"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LogLineTest, TruncatesMillisecondsToThreeDigits) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-01-02 03:04:05 UTC plus 5.9 ms.
  auto time = system_clock::from_time_t(1767323045) + std::chrono::microseconds(5900);
  std::string line;
  format_log_line(line, time, LogLevel::Info, "x");
  EXPECT_EQ(line, "[2026-01-02 03:04:05.005][\x1b[1;32mINFO\x1b[0m] - x\n");
}

TEST(LogLineTest, UsesLocalTimeZone) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  auto time = system_clock::from_time_t(1767323045) + milliseconds(999);
  std::string line;
  format_log_line(line, time, LogLevel::Info, "x");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(line.substr(0, 25), "[2026-01-02 11:04:05.999]");
}

}  // namespace
}  // namespace common
