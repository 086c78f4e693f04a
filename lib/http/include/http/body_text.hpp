#pragma once

#include <string>
#include <string_view>

namespace http {

// Decodes a response body to UTF-8 the way browsers do (WHATWG Encoding "decode"): a leading
// byte-order mark picks UTF-8, UTF-16LE or UTF-16BE and is dropped; otherwise the charset
// parameter of content_type (the final response's Content-Type value, possibly empty) names the
// encoding, and a missing or unknown label means UTF-8. Malformed input becomes U+FFFD, one per
// maximal invalid subpart; never fails. Valid UTF-8 is returned in the same buffer.
std::string body_text(std::string body, std::string_view content_type);

}  // namespace http
