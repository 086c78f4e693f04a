#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace common {

// How a task that died with `error` is reported: "<task> failed abnormally", followed by
// ` with message "<what>"` when the failure was a std::exception.
inline std::string task_failure_text(std::string_view task, const std::exception_ptr& error) {
  std::string text(task);
  text += " failed abnormally";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    text += " with message \"";
    text += exception.what();
    text += '"';
  } catch (...) {
  }
  return text;
}

}  // namespace common
