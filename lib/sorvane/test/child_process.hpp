#pragma once

// The real sorvane binary as a child process on real pipes, the way an MCP client runs it.

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sorvane::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::string& binary, std::vector<std::string> args = {}) {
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
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) stderr_text_.append(chunk, static_cast<size_t>(n));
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
    ::close(stdout_);
  }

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

  // The next line of standard output without its line feed, or nullopt at its end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto end = stdout_buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = stdout_buffer_.substr(0, end);
        stdout_buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
    while ((n = ::read(stdout_, chunk, sizeof chunk)) > 0) stdout_buffer_.append(chunk, static_cast<size_t>(n));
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
