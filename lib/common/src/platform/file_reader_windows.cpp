/*
 * Opens a file read-only by UTF-8 path on Windows and reads it in chunks, keeping the HANDLE as an
 * integer in handle_ so the shared header needs no windows.h. Paths are widened to UTF-16 for
 * CreateFileW. Moves leave kNoHandle in the source, so exactly one object closes a handle. A
 * reader comes only from open, and size_hint and read use its handle.
 */
#include "common/file_reader.hpp"

#include "common/os_error.hpp"

#include <string>
#include <utility>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace common {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
constexpr std::intptr_t kNoHandle = -1;  // INVALID_HANDLE_VALUE

// Converts in two passes: the first call measures the UTF-16 length and the second fills a string
// of exactly that size. Empty text returns early because a zero-length input cannot be measured
// this way.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

}  // namespace

Result<FileReader> FileReader::open(std::string_view path) {
  // The system reads a name up to its first NUL: "a.png\0b" would open a.png, another file.
  if (path.find('\0') != std::string_view::npos) return Error{os_error_text(ERROR_INVALID_NAME)};
  // Widening lets paths with non-ASCII characters reach the wide API unchanged.
  std::wstring name = widen(path);
  // Full sharing: other processes keep reading, writing or deleting the file meanwhile.
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // GetLastError is read right after the failed call, before anything else can overwrite it.
  if (handle == INVALID_HANDLE_VALUE) return Error{os_error_text(static_cast<int>(GetLastError()))};
  return FileReader(reinterpret_cast<std::intptr_t>(handle));
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
}

std::optional<std::uint64_t> FileReader::size_hint() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return std::nullopt;
  // The size is the file's size at the time of the call; with full sharing, another process may
  // change it before the reads finish.
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> FileReader::read(std::span<char> buffer) {
  DWORD count = 0;
  // A single request is capped at 0x40000000 bytes so the span size always fits the DWORD
  // argument; a larger buffer is simply filled over several calls.
  DWORD wanted = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  if (!ReadFile(as_handle(handle_), buffer.data(), wanted, &count, nullptr)) {
    return Error{os_error_text(static_cast<int>(GetLastError()))};
  }
  // A synchronous ReadFile that succeeds with count 0 means end of file, matching the POSIX
  // reader.
  return static_cast<std::size_t>(count);
}

}  // namespace common
