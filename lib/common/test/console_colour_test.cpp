/*
 * Tests write_with_attributes and wants_attribute_translation against a fake console that records
 * each write and each attribute change as a string, in order. Tests therefore compare event lists
 * instead of driving a real console. The parameterised test formats a real log line for each level
 * and checks the colour used for the level name and the return to the original attributes.
 */
#include "platform/console_colour.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace common::platform {
namespace {

// Records what a log line does to a console, as text and attribute changes in order.
class RecordingConsole final : public AttributeConsole {
 public:
  // attributes_ starts as the console's current attributes, the value that the reset sequence is
  // expected to restore.
  explicit RecordingConsole(std::uint16_t attributes) : attributes_(attributes) {}
  void write(std::string_view text) override { events.push_back("write:" + std::string(text)); }
  std::uint16_t attributes() override { return attributes_; }
  void set_attributes(std::uint16_t attributes) override {
    attributes_ = attributes;
    events.push_back("attributes:" + std::to_string(attributes));
  }
  std::vector<std::string> events;

 private:
  std::uint16_t attributes_;
};

struct ColourCase {
  std::string_view name;
  LogLevel level;
  std::string_view level_name;
  std::uint16_t foreground;
};

class AttributeTranslationTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(AttributeTranslationTest, ColoursLevelNameThenRestoresConsole) {
  // A background bit in the starting attributes checks that only the foreground is replaced: the
  // expected colour keeps 0x0010 and adds the level's foreground plus intensity.
  constexpr std::uint16_t kBlueBackgroundGreyText = 0x0010 | 0x0007;
  RecordingConsole console(kBlueBackgroundGreyText);
  std::string line;
  format_log_line(line, std::chrono::system_clock::now(), GetParam().level, "hello");
  write_with_attributes(console, line);

  // Five events: the text up to the level name, the colour change, the name, the restore, and the
  // rest of the line.
  ASSERT_EQ(console.events.size(), 5u);
  EXPECT_EQ(console.events[0].substr(console.events[0].size() - 2), "][");
  EXPECT_EQ(console.events[1],
            "attributes:" + std::to_string(0x0010 | GetParam().foreground | attribute::kIntensity));
  EXPECT_EQ(console.events[2], "write:" + std::string(GetParam().level_name));
  EXPECT_EQ(console.events[3], "attributes:" + std::to_string(kBlueBackgroundGreyText));
  EXPECT_EQ(console.events[4], "write:] - hello\n");
}

INSTANTIATE_TEST_SUITE_P(
    All, AttributeTranslationTest,
    ::testing::Values(
        ColourCase{"Error", LogLevel::Error, "ERROR", attribute::kRed},
        ColourCase{"Warn", LogLevel::Warn, "WARN", attribute::kRed | attribute::kGreen},
        ColourCase{"Info", LogLevel::Info, "INFO", attribute::kGreen},
        ColourCase{"Debug", LogLevel::Debug, "DEBUG", attribute::kBlue},
        ColourCase{"Trace", LogLevel::Trace, "TRACE", attribute::kGreen | attribute::kBlue}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(AttributeTranslationTest, TextWithoutSequencesIsWrittenAsIs) {
  RecordingConsole console(7);
  // An ESC[ that is not followed by a recognised colour sequence is written out as text, in its
  // own write between the surrounding pieces.
  write_with_attributes(console, "plain [text] \x1b[ not a colour, m");
  EXPECT_EQ(console.events, (std::vector<std::string>{"write:plain [text] ", "write:\x1b[",
                                                      "write: not a colour, m"}));
}

// Unset TERM, "dumb" and "cygwin" turn translation on; a terminal type such as xterm-256color
// turns it off.
TEST(AttributeTranslationTest, TermDecidesTranslation) {
  EXPECT_TRUE(wants_attribute_translation(nullptr));
  EXPECT_TRUE(wants_attribute_translation("dumb"));
  EXPECT_TRUE(wants_attribute_translation("cygwin"));
  EXPECT_FALSE(wants_attribute_translation("xterm-256color"));
}

}  // namespace
}  // namespace common::platform
