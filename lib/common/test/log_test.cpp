/*
 * Tests the logger. init_log runs once per suite with the level variables set; log() output is
 * captured from standard error, and format_log_line is called directly to check layout, colour
 * codes and local-time timestamps. Each line reads "[local time with milliseconds][coloured level]
 * - message" and ends with one added line feed. Platform blocks supply a time-zone reset, zone
 * names the C runtime accepts, and a way to make standard error unusable. The time-zone tests
 * change TZ for the whole process, so UsesLocalTimeZone sets it back to UTC before asserting.
 */
#include "common/log.hpp"

#include "test_support/environment.hpp"
#include "test_support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace common {
namespace {

using test_support::set_environment;
using test_support::StderrCapture;

using std::chrono::milliseconds;
using std::chrono::system_clock;

#ifdef _WIN32
// _tzset makes the C runtime reread TZ after set_environment, so the next local-time conversion
// uses the new zone.
void reset_time_zone() { ::_tzset(); }
// The C runtime reads TZ in its POSIX form only: "CST-8" is eight hours east of UTC.
constexpr const char* kUtc = "UTC0";
constexpr const char* kShanghai = "CST-8";

// Standard error as a handle that no longer exists while it lives.
class StderrClosed {
 public:
  // Keeps the current handle so the destructor can put it back.
  StderrClosed() : saved_(GetStdHandle(STD_ERROR_HANDLE)) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    // Both pipe ends are closed at once, so the value handed to SetStdHandle no longer refers to
    // an open pipe.
    CloseHandle(read);
    CloseHandle(write);
    SetStdHandle(STD_ERROR_HANDLE, write);
  }
  ~StderrClosed() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

 private:
  HANDLE saved_;
};
#else
// tzset rereads TZ so the next local-time conversion uses the zone just set.
void reset_time_zone() { ::tzset(); }
constexpr const char* kUtc = "UTC";
// Eight hours east of UTC, matching the 03 to 11 hour shift expected below.
constexpr const char* kShanghai = "Asia/Shanghai";

// Standard error as a closed file descriptor while it lives.
class StderrClosed {
 public:
  // dup keeps a copy of descriptor 2 before it is closed, so writes to 2 fail while the object
  // lives; the destructor puts the copy back with dup2 and then closes it.
  StderrClosed() : saved_(::dup(STDERR_FILENO)) { ::close(STDERR_FILENO); }
  ~StderrClosed() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

#endif

class LogTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, so init_log reads its settings after both variables are
  // set.
  static void SetUpTestSuite() {
    set_environment("RUST_LOG", "trace");  // no environment variable changes the filter
    set_environment("LOG_LEVEL", "trace");
    init_log();
  }
};

TEST_F(LogTest, WritesInfoLineWithTimestampAndColouredLevel) {
  StderrCapture capture;
  // The target argument never appears in the expected line; only the timestamp, level and
  // formatted message do.
  log(LogLevel::Info, "sorvane", "sorvane mcp server {}", "started");
  std::string text = capture.take();
  // The regex pins the shape of the timestamp, not its value: three-digit milliseconds, then INFO
  // in bold green escape codes.
  std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[\x1b\[1;32mINFO\x1b\[0m\] - sorvane mcp server started\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogTest, DropsDebugAndTraceWithoutFormatting) {
  StderrCapture capture;
  // Debug and Trace are dropped even though both variables ask for trace, so nothing at all may
  // reach standard error.
  log(LogLevel::Debug, "sorvane::image_to_text", "[sorvane]model response: {}", 1);
  log(LogLevel::Trace, "sorvane", "x");
  EXPECT_EQ(capture.take(), "");
}

TEST_F(LogTest, KeepsLineFeedsOfMessageAndAddsExactlyOne) {
  StderrCapture capture;
  log(LogLevel::Warn, "sorvane", "first\nsecond\n");
  std::string text = capture.take();
  // 14 is the length of "first\nsecond\n\n": the message's own two line feeds plus the one the
  // logger adds.
  ASSERT_GE(text.size(), 14u);
  EXPECT_EQ(text.substr(text.size() - 14), "first\nsecond\n\n");
  EXPECT_NE(text.find("[\x1b[1;33mWARN\x1b[0m] - first"), std::string::npos) << text;
}

TEST_F(LogTest, ReturnsNormallyWithStderrClosed) {
  {
    // The scope ends before SUCCEED so standard error is restored; the test passes if log returns
    // without crashing or throwing.
    StderrClosed closed;
    log(LogLevel::Error, "sorvane", "lost");
  }
  SUCCEED();
}

struct LevelCase {
  std::string_view name;
  LogLevel level;
  std::string_view rendered;
};
class LogLevelTest : public ::testing::TestWithParam<LevelCase> {};

// Searches for the text after the timestamp through the line end, so the current time need not be
// known.
TEST_P(LogLevelTest, WrapsNameInBoldColour) {
  std::string line;
  format_log_line(line, system_clock::now(), GetParam().level, "m");
  EXPECT_NE(line.find(GetParam().rendered), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    All, LogLevelTest,
    ::testing::Values(LevelCase{"Error", LogLevel::Error, "][\x1b[1;31mERROR\x1b[0m] - m\n"},
                      LevelCase{"Warn", LogLevel::Warn, "][\x1b[1;33mWARN\x1b[0m] - m\n"},
                      LevelCase{"Info", LogLevel::Info, "][\x1b[1;32mINFO\x1b[0m] - m\n"},
                      LevelCase{"Debug", LogLevel::Debug, "][\x1b[1;34mDEBUG\x1b[0m] - m\n"},
                      LevelCase{"Trace", LogLevel::Trace, "][\x1b[1;36mTRACE\x1b[0m] - m\n"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LogLineTest, TruncatesMillisecondsToThreeDigits) {
  set_environment("TZ", kUtc);
  reset_time_zone();
  // 2026-01-02 03:04:05 UTC plus 5.9 ms.
  auto time = system_clock::from_time_t(1767323045) + std::chrono::microseconds(5900);
  std::string line;
  format_log_line(line, time, LogLevel::Info, "x");
  EXPECT_EQ(line, "[2026-01-02 03:04:05.005][\x1b[1;32mINFO\x1b[0m] - x\n");
}

TEST(LogLineTest, UsesLocalTimeZone) {
  set_environment("TZ", kShanghai);
  reset_time_zone();
  // 999 ms checks that the top millisecond value is not carried into the seconds.
  auto time = system_clock::from_time_t(1767323045) + milliseconds(999);
  std::string line;
  format_log_line(line, time, LogLevel::Info, "x");
  // TZ is reset before the assertion so that a failure does not leave later tests eight hours off.
  set_environment("TZ", kUtc);
  reset_time_zone();
  // 25 characters cover the bracketed timestamp; the hour moves from 03 in UTC to 11.
  EXPECT_EQ(line.substr(0, 25), "[2026-01-02 11:04:05.999]");
}

}  // namespace
}  // namespace common
