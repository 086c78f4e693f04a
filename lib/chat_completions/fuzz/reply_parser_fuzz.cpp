// Reads arbitrary bytes as a reply body. Parsing never throws and ends in one of three ways:
// a reply, whose body must be a JSON object and whose debug rendering is one printable line;
// a service error, whose message is compact JSON read from an object holding only "error";
// or an unreadable reply with a message saying why.
#include "reply_parser.hpp"

#include "chat_completions/debug_render.hpp"
#include "common/json.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using chat_completions::ExchangeErrorKind;

using fuzz_check::fail;

void check_rendering(const std::string& rendered) {
  constexpr std::string_view kStart = "CompletionReply { ";
  constexpr std::string_view kEnd = " }";
  if (!std::string_view(rendered).starts_with(kStart) ||
      !std::string_view(rendered).ends_with(kEnd)) {
    fail("rendering is not one CompletionReply record", rendered);
  }
  for (char c : rendered) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) fail("control character in the rendering", rendered);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = chat_completions::parse_reply(text);
  if (parsed) {
    const auto value = common::read_json(text);
    if (!value || !value->is_object()) fail("a reply from a body that is no JSON object", text);
    check_rendering(chat_completions::debug_render(*parsed));
    return 0;
  }

  const auto& error = parsed.error();
  switch (error.kind) {
    case ExchangeErrorKind::ServiceReportedError: {
      const auto value = common::read_json(text);
      if (!value || !value->is_object() || value->size() != 1 || !value->contains("error")) {
        fail("service error from a body that is not {\"error\": ...}", text);
      }
      const auto message = common::read_json(error.message);
      if (!message || *message != (*value)["error"]) fail("service error message", error.message);
      if (error.message.find('\n') != std::string::npos) fail("message spans lines", error.message);
      break;
    }
    case ExchangeErrorKind::ReplyUnreadable:
      if (error.message.empty()) fail("unreadable reply without a message", text);
      break;
    default:
      fail("unexpected error kind", error.message);
  }
  return 0;
}
