#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace common {

// Most severe first; a record passes when its level is at or above the maximum level.
enum class LogLevel : int { Off = 0, Error, Warn, Info, Debug, Trace };

namespace detail {
// Off until init_log runs; read without a lock on every log call.
inline std::atomic<LogLevel> max_level{LogLevel::Off};
void emit(LogLevel level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

// Installs the process-wide logger: lines on standard error, filter fixed at Info. Call once,
// before anything is logged; records emitted earlier are discarded.
void init_log();

inline bool log_enabled(LogLevel level) noexcept {
  return level <= detail::max_level.load(std::memory_order_relaxed);
}

// Logs one record. A record below the filter costs one comparison: the message is not formatted.
// The target names the emitting module ("sorvane", "sorvane::image_to_text"); it is not written.
template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!log_enabled(level)) return;
  detail::emit(level, target, format, fmt::make_format_args(args...));
}

// Appends one whole log line ("[time][LEVEL] - message\n", the level name in bold colour) to
// out. Exposed so the line format can be checked against a fixed clock.
void format_log_line(std::string& out, std::chrono::system_clock::time_point time, LogLevel level,
                     std::string_view message);

}  // namespace common
