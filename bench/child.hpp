#pragma once

// The sorvane binary as a child process on pipes, for the benchmarks: stdin and stdout are ours,
// stderr goes to /dev/null. Any failure aborts: a benchmark has nothing to report then.

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench {

// The client's side of the handshake, and a service reply with the answer "a picture".
inline constexpr char kHandshake[] =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
inline constexpr std::string_view kServiceReply =
    R"({"id":"1","created":1,"model":"glm-4v-flash","choices":[{"index":0,"finish_reason":"stop",)"
    R"("message":{"role":"assistant","content":"a picture"}}]})";

class Child {
 public:
  // `environment` as NAME=value texts; empty: this process's environment.
  explicit Child(const char* binary, const std::vector<std::string>& environment = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(binary), nullptr};
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char** env = environment.empty() ? environ : envp.data();
    if (::posix_spawn(&pid_, binary, &actions, nullptr, argv, env) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { finish(); }

  // Closes the child's input and waits for it to exit; its resource usage, once.
  rusage finish() {
    rusage usage{};
    if (pid_ == 0) return usage;
    ::close(stdin_);
    int status;
    ::wait4(pid_, &status, 0, &usage);
    ::close(stdout_);
    pid_ = 0;
    return usage;
  }

  pid_t pid() const { return pid_; }

  void write(std::string_view bytes) {
    if (::write(stdin_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
  }

  std::string read_line() {
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

}  // namespace bench
