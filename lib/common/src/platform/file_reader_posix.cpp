/*
 * Opens a file read-only by path on POSIX and reads it in chunks whose size the caller chooses,
 * keeping the descriptor in handle_. A move hands the descriptor over and leaves -1 in the source,
 * so only one object ever closes it, and the destructor closes whatever remains. size_hint and
 * read need a reader that open returned.
 */
#include "common/file_reader.hpp"

#include "common/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace common {

Result<FileReader> FileReader::open(std::string_view path) {
  // The system reads a name up to its first NUL: "a.png\0b" would open a.png, another file.
  if (path.find('\0') != std::string_view::npos) return Error{os_error_text(EINVAL)};
  std::string name(path);
  // O_CLOEXEC keeps the descriptor from leaking into child processes started by exec.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  return FileReader(fd);
}

FileReader::FileReader(FileReader&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<std::uint64_t> FileReader::size_hint() const {
  struct stat status {};
  // A pipe, terminal or directory is not a regular file, so it gets no size and the caller must
  // read until the count is 0.
  if (::fstat(static_cast<int>(handle_), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

Result<std::size_t> FileReader::read(std::span<char> buffer) {
  for (;;) {
    ssize_t count = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    // A count of 0 means end of file. A count smaller than the buffer is returned as it is, so
    // callers loop.
    if (count >= 0) return static_cast<std::size_t>(count);
    // EINTR means the call was interrupted before any data arrived, so the read is simply retried.
    if (errno != EINTR) return Error{os_error_text(errno)};  // a directory fails here: EISDIR
  }
}

}  // namespace common
