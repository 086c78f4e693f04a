#pragma once

#include "chat_completions/chat_client.hpp"
#include "chat_completions/completion_types.hpp"
#include "common/result.hpp"

#include <string_view>

namespace chat_completions {

// Reads a reply body in three stages. Not JSON: ReplyUnreadable with the JSON reader's syntax
// message. An object whose only member is "error": ServiceReportedError with that member's value
// as compact JSON. Otherwise the value must have the reply's shape, else ReplyUnreadable with the
// first violation (members in ascending byte order, missing ones after the present ones).
common::Result<CompletionReply, ExchangeError> parse_reply(std::string_view text);

}  // namespace chat_completions
