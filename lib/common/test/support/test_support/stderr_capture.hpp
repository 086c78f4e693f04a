#pragma once

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace test_support {

#ifdef _WIN32
// Captures what the logger writes to the standard-error handle while it lives.
class StderrCapture {
 public:
  StderrCapture() : saved_(GetStdHandle(STD_ERROR_HANDLE)) {
    EXPECT_TRUE(CreatePipe(&read_, &write_, nullptr, 1 << 20));
    SetStdHandle(STD_ERROR_HANDLE, write_);
  }
  ~StderrCapture() {
    restore();
    CloseHandle(read_);
  }
  std::string take() {
    restore();  // closing the write end ends the pipe after what was written
    std::string text;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(read_, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
    return text;
  }

 private:
  void restore() {
    if (write_ == nullptr) return;
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    CloseHandle(write_);
    write_ = nullptr;
  }
  HANDLE saved_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};
#else
// Captures what the logger writes to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe(pipe_), 0);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(pipe_[0]);
  }
  std::string take() {
    restore();
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], chunk, sizeof chunk)) > 0)
      text.append(chunk, static_cast<size_t>(n));
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};
#endif

}  // namespace test_support
