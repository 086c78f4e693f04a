#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Typed decoding of JSON values into records. The messages are what users read, in one
// consistent wording:
//   missing field `prompt`
//   invalid type: string "x", expected a sequence
//   invalid value: integer `-1`, expected u32
//   unknown variant `sensitive`, expected one of `STOP`, `stop`
// What was found is written as: string "x" (quoted and escaped like a debug string),
// integer `5`, floating point `1.5`, boolean `true`, null, map, sequence.

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map" or
// "sequence".
std::string describe_found(const nlohmann::json& value);

Error missing_field(std::string_view name);
Error invalid_type(const nlohmann::json& found, std::string_view expected);
Error invalid_value(const nlohmann::json& found, std::string_view expected);
// Lists the variants in backquotes separated by ", ", after "expected one of ".
Error unknown_variant(std::string_view found, std::span<const std::string_view> variants);

// Leaf readers; `expected` wording: "a string", "u32", "u64", "f64", "a sequence".
Result<std::string> decode_string(const nlohmann::json& value);
Result<std::uint32_t> decode_u32(const nlohmann::json& value);
Result<std::vector<std::string>> decode_string_list(const nlohmann::json& value);

// Decodes the members of one JSON object. Members are examined in ascending byte order of their
// names (the order nlohmann::json keeps them in) and the first failure wins; a missing required
// member is reported only after every present member has been examined, in the order the members
// were registered. Members that were not registered are ignored.
//
//   std::string prompt;
//   auto result = ObjectDecoder("struct Req")
//       .required("prompt", [&](const nlohmann::json& v) { return assign(prompt, decode_string(v));
//       }) .decode(arguments);
class ObjectDecoder {
 public:
  using Handler = std::function<Result<void>(const nlohmann::json& value)>;

  // `expected` names the record in the message for a value that is not an object,
  // e.g. "struct Req" gives "invalid type: sequence, expected struct Req".
  explicit ObjectDecoder(std::string expected);

  // A required member must be present; its handler also sees null, so a member that must be
  // present but may be null is decoded as required.
  ObjectDecoder& required(std::string name, Handler handler);
  // An optional member may be missing or null, both meaning absent: its handler runs only for
  // a present, non-null value.
  ObjectDecoder& optional(std::string name, Handler handler);

  Result<void> decode(const nlohmann::json& value) const;

 private:
  struct Member {
    std::string name;
    bool required;
    Handler handler;
  };
  std::string expected_;
  std::vector<Member> members_;
};

// Stores a decoded value into target, or passes the error on: the usual body of a handler.
template <class T, class U>
Result<void> assign(T& target, Result<U> decoded) {
  if (!decoded) return std::move(decoded).error();
  target = std::move(*decoded);
  return {};
}

}  // namespace common
