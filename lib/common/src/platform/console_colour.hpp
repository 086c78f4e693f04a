#pragma once

#include <cstdint>
#include <string_view>

namespace common::platform {

// Windows console text attributes (wincon.h values), spelled out so the translation below is
// portable and testable anywhere.
namespace attribute {
inline constexpr std::uint16_t kBlue = 0x0001;
inline constexpr std::uint16_t kGreen = 0x0002;
inline constexpr std::uint16_t kRed = 0x0004;
inline constexpr std::uint16_t kIntensity = 0x0008;
inline constexpr std::uint16_t kForegroundMask = 0x000F;
}  // namespace attribute

// A console that shows colour through text attributes instead of escape sequences.
class AttributeConsole {
 public:
  virtual ~AttributeConsole() = default;
  virtual void write(std::string_view text) = 0;
  virtual std::uint16_t attributes() = 0;
  virtual void set_attributes(std::uint16_t attributes) = 0;
};

// Writes a log line, turning each "ESC[1;<colour>m" into bold foreground attributes (background
// unchanged) and each "ESC[0m" back into the attributes the console had before. Other bytes are
// written as they are.
void write_with_attributes(AttributeConsole& console, std::string_view line);

// Whether TERM asks for the translation on a console that refused escape sequences: TERM unset,
// "dumb" or "cygwin". `term` is null when unset.
bool wants_attribute_translation(const char* term);

}  // namespace common::platform
