#pragma once

#include "chat_completions/completion_types.hpp"

#include <string>

namespace chat_completions {

// The whole reply on one line, for a Debug log record: every record by its type name with its
// members by wire name, absent members as `None`, texts quoted with control characters escaped.
// For people only: no program should parse it.
std::string debug_render(const CompletionReply& reply);

}  // namespace chat_completions
