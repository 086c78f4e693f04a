/*
 * Translates ECMA-48 SGR colour escapes in a line of text into attribute calls on a console that
 * does not interpret them. write_with_attributes writes the plain runs of text. It maps each
 * ESC[...m sequence onto attributes built from the console's attributes at the start of the call,
 * and passes other escape bytes through. wants_attribute_translation decides from a terminal name
 * whether this translation is used.
 */
#include "platform/console_colour.hpp"

#include <charconv>

namespace common::platform {
namespace {

// ECMA-48 colour parameter (30-37) to console foreground attributes.
std::uint16_t foreground_of(int colour) {
  using namespace attribute;
  switch (colour) {
    case 30:
      return 0;
    case 31:
      return kRed;
    case 32:
      return kGreen;
    case 33:
      return kRed | kGreen;
    case 34:
      return kBlue;
    case 35:
      return kRed | kBlue;
    case 36:
      return kGreen | kBlue;
    case 37:
      return kRed | kGreen | kBlue;
    default:
      return kRed | kGreen | kBlue;
  }
}

}  // namespace

void write_with_attributes(AttributeConsole& console, std::string_view line) {
  // Captured once, so a reset and every new colour start from the same base and colours never pile
  // up across sequences.
  std::uint16_t original = console.attributes();
  while (!line.empty()) {
    std::size_t escape = line.find("\x1b[");
    if (escape == std::string_view::npos) {
      console.write(line);
      return;
    }
    if (escape > 0) console.write(line.substr(0, escape));
    line.remove_prefix(escape + 2);
    std::size_t end = line.find_first_not_of("0123456789;");
    // If no 'm' follows the digits and semicolons, only "\x1b[" is written and scanning resumes
    // right after it, so the rest prints as ordinary text.
    if (end == std::string_view::npos || line[end] != 'm') {
      console.write("\x1b[");  // not a colour sequence: its bytes pass through
      continue;
    }
    std::string_view parameters = line.substr(0, end);
    line.remove_prefix(end + 1);
    if (parameters == "0" || parameters.empty()) {
      console.set_attributes(original);
      continue;
    }
    // For "1;31", bold is set, the foreground becomes red, and intensity is added afterwards. A
    // "0" inside a list such as "0;31" is not treated as a reset.
    std::uint16_t attributes = original;
    bool bold = false;
    while (!parameters.empty()) {
      std::size_t separator = parameters.find(';');
      std::string_view parameter = parameters.substr(0, separator);
      int value = 0;
      // A parameter that does not parse leaves value at 0, which matches neither bold nor a colour
      // and is ignored.
      std::from_chars(parameter.data(), parameter.data() + parameter.size(), value);
      if (value == 1) bold = true;
      if (value >= 30 && value <= 37) {
        attributes = static_cast<std::uint16_t>((attributes & ~attribute::kForegroundMask) |
                                                foreground_of(value));
      }
      parameters = separator == std::string_view::npos ? std::string_view()
                                                       : parameters.substr(separator + 1);
    }
    if (bold) attributes |= attribute::kIntensity;
    console.set_attributes(attributes);
  }
}

bool wants_attribute_translation(const char* term) {
  // A missing terminal name, "dumb" or "cygwin" asks for translation, and any other name does not.
  if (term == nullptr) return true;
  std::string_view value(term);
  return value == "dumb" || value == "cygwin";
}

}  // namespace common::platform
