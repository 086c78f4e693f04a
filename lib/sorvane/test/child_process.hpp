#pragma once

// The real sorvane binary as a child process on real pipes, the way an MCP client runs it.

#include "fake_service.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sorvane::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::string& binary, std::vector<std::string> args = {}) {
    // A child that stopped reading must fail our writes, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // An ignored signal stays ignored across exec: give the child SIGPIPE's default back, so
    // that a test sees whether the program itself survives a broken pipe.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // The environment of the test process with the ChildEnv overrides of the moment.
    std::vector<std::string> environment = ChildEnv::environment();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data()),
              0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        stderr_text_.append(chunk, static_cast<size_t>(n));
      ::close(fd);
    });
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    close_stdin();
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
    close_stdout();
  }

  pid_t pid() const { return pid_; }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "writing to the child failed";
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Stops reading the child's answers: its next write to standard output meets a broken pipe.
  void close_stdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  // A numeric field of /proc/<pid>/<file>, such as "VmHWM" (kB) or "Threads" of "status", or
  // "syscw" of "io"; nullopt when the child or the field is gone.
  std::optional<long> proc_field(std::string_view file, std::string_view name) const {
    std::ifstream lines("/proc/" + std::to_string(pid_) + "/" + std::string(file));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
          line[name.size()] == ':') {
        return std::stol(line.substr(name.size() + 1));
      }
    }
    return std::nullopt;
  }

  // Plays the client's side of the MCP handshake; false when the initialize answer is missing.
  bool handshake() {
    write(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
        R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
        "\n");
    write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
          "\n");
    auto answer = read_line();
    return answer && answer->starts_with(R"({"jsonrpc":"2.0","id":0,"result":)");
  }

  // The next line of standard output without its line feed, or nullopt at its end or time-out.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto end = stdout_buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = stdout_buffer_.substr(0, end);
        stdout_buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd poll_fd{stdout_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      stdout_buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the exit; the status, or nullopt after the time-out.
  std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_) {
      int status;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a pid, not syncing
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
    return exit_status_;
  }

  // Everything the child wrote to standard error; complete once wait() returned.
  const std::string& stderr_text() const { return stderr_text_; }
  // Standard output not yet returned by read_line, up to its end (the child has exited).
  std::string drain_stdout() {
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(stdout_, chunk, sizeof chunk)) > 0)
      stdout_buffer_.append(chunk, static_cast<size_t>(n));
    return std::exchange(stdout_buffer_, std::string());
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string stdout_buffer_;
  std::string stderr_text_;
  std::thread stderr_reader_;
  std::optional<int> exit_status_;
};

}  // namespace sorvane::testing
