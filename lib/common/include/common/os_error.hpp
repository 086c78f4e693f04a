#pragma once

#include <string>

namespace common {

// The operating system's message for an error code followed by " (os error N)", e.g.
// "No such file or directory (os error 2)". On Windows the code is a GetLastError value.
std::string os_error_text(int code);

}  // namespace common
