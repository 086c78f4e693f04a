#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace common {

std::string os_error_text(int code) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
#else
  const char* text = ::strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace common
