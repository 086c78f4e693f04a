#pragma once

#include <string_view>

namespace common::platform {

// Makes standard error ready for coloured log lines. On a Windows console this asks for
// virtual-terminal processing; elsewhere there is nothing to do.
void prepare_stderr_console();

// Writes one whole log line to standard error in one write. Errors are ignored: the line is lost.
// The caller holds the standard-error lock.
void write_stderr(std::string_view line);

}  // namespace common::platform
