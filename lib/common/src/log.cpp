#include "common/log.hpp"

#include "platform/stderr.hpp"

#include <ctime>
#include <iterator>
#include <mutex>

namespace common {
namespace {

// ECMA-48 SGR: bold plus a foreground colour, then reset.
struct LevelStyle {
  std::string_view name;
  std::string_view colour;
};

LevelStyle style_of(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return {"ERROR", "31"};
    case LogLevel::Warn:
      return {"WARN", "33"};
    case LogLevel::Info:
      return {"INFO", "32"};
    case LogLevel::Debug:
      return {"DEBUG", "34"};
    case LogLevel::Trace:
      return {"TRACE", "36"};
    case LogLevel::Off:
      break;
  }
  return {"", "0"};
}

std::mutex stderr_mutex;

// One buffer per thread, reused for every line so steady-state logging does not allocate.
// A record emitted while the thread is already formatting one gets a temporary buffer.
struct ThreadBuffer {
  std::string text;
  bool in_use = false;
};
thread_local ThreadBuffer thread_buffer;

// "[time][LEVEL] - ", the level name in bold colour.
void append_line_prefix(std::string& out, std::chrono::system_clock::time_point time,
                        LogLevel level) {
  using namespace std::chrono;
  auto seconds = time_point_cast<std::chrono::seconds>(time);
  if (seconds > time) seconds -= std::chrono::seconds(1);  // floor, also before 1970
  auto millis = duration_cast<milliseconds>(time - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  LevelStyle style = style_of(level);
  fmt::format_to(std::back_inserter(out),
                 "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}][\x1b[1;{}m{}\x1b[0m] - ",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, millis, style.colour, style.name);
}

// Formats the message straight into line, after its prefix.
void write_record(std::string& line, LogLevel level, fmt::string_view format,
                  fmt::format_args args) {
  append_line_prefix(line, std::chrono::system_clock::now(), level);
  try {
    fmt::vformat_to(std::back_inserter(line), format, args);
  } catch (const fmt::format_error&) {
    return;  // A malformed format string loses its line; logging never fails the caller.
  }
  line.push_back('\n');
  std::lock_guard lock(stderr_mutex);
  platform::write_stderr(line);
}

}  // namespace

void format_log_line(std::string& out, std::chrono::system_clock::time_point time, LogLevel level,
                     std::string_view message) {
  append_line_prefix(out, time, level);
  out.append(message);
  out.push_back('\n');
}

void init_log() {
  platform::prepare_stderr_console();
  detail::max_level.store(LogLevel::Info, std::memory_order_relaxed);
}

namespace detail {

void emit(LogLevel level, std::string_view /*target*/, fmt::string_view format,
          fmt::format_args args) {
  ThreadBuffer& buffer = thread_buffer;
  if (buffer.in_use) {
    std::string temporary;
    write_record(temporary, level, format, args);
    return;
  }
  buffer.in_use = true;
  write_record(buffer.text, level, format, args);
  buffer.text.clear();  // keeps its capacity
  buffer.in_use = false;
}

}  // namespace detail
}  // namespace common
