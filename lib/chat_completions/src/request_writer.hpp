#pragma once

#include "chat_completions/completion_types.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace chat_completions {

// A request's JSON text as consecutive pieces. Long strings that need no escaping (an image's
// base64 text) are not copied: their pieces point into the request, which must outlive this.
// Everything else is held in `fragments`. Moving a RequestBody keeps its pieces valid.
struct RequestBody {
  std::vector<std::string> fragments;
  std::vector<std::string_view> pieces;

  std::size_t size() const;
  std::string joined() const;  // for tests and diagnostics; the transfer sends the pieces
};

// Strings at least this long are sent from the request's own memory when they need no escaping;
// shorter ones are copied, so the transfer is not split into many tiny pieces.
inline constexpr std::size_t kMinBorrowedLength = 256;

// Writes compact JSON, members in declaration order, unset optionals left out. Strings are
// escaped as the JSON writer does: '"', '\\' and controls only; '/' and non-ASCII stay raw.
RequestBody write_request_body(const CompletionRequest& request);

}  // namespace chat_completions
