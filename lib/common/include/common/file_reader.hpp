#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// A file opened for reading only, closed when the reader goes. Other processes may go on
// reading, writing or deleting it meanwhile (on Windows: full sharing). Failures carry
// os_error_text, e.g. "No such file or directory (os error 2)".
class FileReader {
 public:
  // The path is used as given; a relative path resolves against the current directory. A path
  // holding a NUL names no file and fails as an invalid argument.
  static Result<FileReader> open(std::string_view path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // The size of a regular file, to reserve memory; nullopt when unknown.
  std::optional<std::uint64_t> size_hint() const;

  // Blocks for the next bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  explicit FileReader(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
};

}  // namespace common
