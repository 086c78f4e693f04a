/*
 * Turns a Windows error code into a UTF-8 message ending in "(os error N)". It asks the system for
 * the text in UTF-16 and converts it, so both platforms report errors in the same form.
 */
#include "common/os_error.hpp"

#include <fmt/format.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace common {

std::string os_error_text(int code) {
  wchar_t buffer[2048];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, buffer, 2048, nullptr);
  std::string text;
  // When the system has no text for the code, the message names the code and the error that
  // FormatMessageW itself set.
  if (length == 0) {
    text = fmt::format("OS Error {} (FormatMessageW() returned error {})", code, GetLastError());
  } else {
    // FormatMessageW ends its messages with CR LF.
    while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r')) --length;
    // The first call measures the UTF-8 length and the second fills the string at that size.
    // Trimming first keeps the line break out of the final message.
    int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                   nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr,
                        nullptr);
  }
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace common
