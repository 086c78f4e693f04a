#include "stdio_streams.hpp"

#include "common/os_error.hpp"

#include <cerrno>

#ifdef _WIN32
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace sorvane {
namespace {

#ifdef _WIN32
using IoSize = int;
// _read and _write count in unsigned int: larger spans go in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;
unsigned slice(std::size_t size) {
  return static_cast<unsigned>(size < kMaxSlice ? size : kMaxSlice);
}
int read_fd(int fd, char* data, std::size_t size) { return ::_read(fd, data, slice(size)); }
int write_fd(int fd, const char* data, std::size_t size) { return ::_write(fd, data, slice(size)); }
constexpr int kStdin = 0;
constexpr int kStdout = 1;
// The Windows error code behind the C runtime's errno, which is what os_error_text speaks.
int last_os_error() { return static_cast<int>(_doserrno); }
#else
ssize_t read_fd(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t write_fd(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
constexpr int kStdin = STDIN_FILENO;
constexpr int kStdout = STDOUT_FILENO;
int last_os_error() { return errno; }
#endif

}  // namespace

StdinStream::StdinStream() {
#ifdef _WIN32
  ::_setmode(kStdin, _O_BINARY);  // no CRLF translation of protocol bytes
#endif
}

std::size_t StdinStream::read_some(std::span<char> buffer) {
  for (;;) {
    auto count = read_fd(kStdin, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return 0;  // a read error ends the input
  }
}

StdoutStream::StdoutStream() {
#ifdef _WIN32
  ::_setmode(kStdout, _O_BINARY);
#endif
}

common::Result<void> StdoutStream::write_all(std::string_view data) {
  while (!data.empty()) {
    auto count = write_fd(kStdout, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return common::Error{common::os_error_text(last_os_error())};
    }
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

}  // namespace sorvane
