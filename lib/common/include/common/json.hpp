#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace common {

// Reads one JSON text (RFC 8259, strict). Whitespace may surround the value; anything else
// after it fails. Numbers: a non-negative integer that fits is unsigned 64-bit, a negative one
// signed 64-bit, anything else a double. A repeated member name keeps its last value. Up to 127
// nested arrays/objects read; the 128th opening bracket fails. On failure the message is the
// description followed by " at line N column M", e.g. "expected value at line 1 column 1".
Result<nlohmann::json> read_json(std::string_view text);

// Writes a value as compact JSON: no whitespace; in strings only '"', '\\' and U+0000..U+001F
// are escaped (\b \f \n \r \t, others \u00xx in lower case); integers in decimal; doubles in the
// shortest form that reads back to the same value. nlohmann::json objects come out in ascending
// byte order of their member names, nlohmann::ordered_json objects in insertion order.
std::string write_json(const nlohmann::json& value);
std::string write_json(const nlohmann::ordered_json& value);
void append_json(std::string& out, const nlohmann::json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);

// Appends text as a JSON string literal, quotes included, escaped as write_json does.
void append_json_string(std::string& out, std::string_view text);

// Appends a double the way write_json writes it: 1.0, 12.34, 0.00001, 1e16, 1.5e20, 1e-7.
void append_json_double(std::string& out, double value);

}  // namespace common
