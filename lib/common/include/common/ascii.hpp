#pragma once

// Case and whitespace handling for protocol text: header names, media types, proxy lists. Only
// ASCII letters change case; every other byte compares as itself.

#include <algorithm>
#include <string_view>

namespace common::ascii {

inline constexpr std::string_view kWhitespace = " \t\r\n";

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

constexpr std::string_view trim(std::string_view text, std::string_view whitespace = kWhitespace) {
  auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

}  // namespace common::ascii
