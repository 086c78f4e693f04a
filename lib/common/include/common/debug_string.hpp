#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends text between double quotes for log lines and messages: a backslash before each
// backslash and double quote; tab, carriage return, line feed and NUL as \t \r \n \0; other
// non-printable characters (controls, format and separator characters, private use,
// noncharacters) as \u{hex}; printable non-ASCII as it is. A byte that is not part of
// well-formed UTF-8 is written as \x{hex}. Hex digits are lowercase without leading zeros.
void append_debug_string(std::string& out, std::string_view text);

std::string debug_string(std::string_view text);

}  // namespace common
