/*
 * Sends log lines to the Windows standard-error handle, either unchanged or through
 * write_with_attributes. The second path is used when the console refused virtual-terminal
 * processing and TERM asks for translation; it turns colour sequences into console text
 * attributes. prepare_stderr_console decides this once and stores it in translate_colours, and
 * write_stderr reads that flag for each line, so preparation must come first.
 */
#include "platform/stderr.hpp"

#include "platform/console_colour.hpp"

#include <cstdlib>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace common::platform {
namespace {

// Set once by prepare_stderr_console, before any line is written; read-only afterwards.
bool translate_colours = false;

class WindowsConsole final : public AttributeConsole {
 public:
  explicit WindowsConsole(HANDLE handle) : handle_(handle) {}
  void write(std::string_view text) override {
    DWORD written = 0;
    // The write result is not checked: a failed line is lost, as the header allows.
    WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  std::uint16_t attributes() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // If no screen-buffer info can be read, 0x0007 is returned so restoring after a colour still
    // sets a definite attribute.
    if (!GetConsoleScreenBufferInfo(handle_, &info)) return 0x0007;
    return info.wAttributes;
  }
  void set_attributes(std::uint16_t attributes) override {
    SetConsoleTextAttribute(handle_, attributes);
  }

 private:
  HANDLE handle_;
};

}  // namespace

void prepare_stderr_console() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return;  // not a console
  // Once the console accepts virtual-terminal processing, escape sequences reach it unchanged and
  // translation stays off.
  if (SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return;
  translate_colours = wants_attribute_translation(std::getenv("TERM"));
}

void write_stderr(std::string_view line) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  // The handle is fetched for each line; a process with no standard error gets null and writes
  // nothing.
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  WindowsConsole console(handle);
  if (translate_colours) {
    write_with_attributes(console, line);
  } else {
    console.write(line);
  }
}

}  // namespace common::platform
