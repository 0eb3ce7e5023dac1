// Captures what the process writes to standard output or standard error, at the file-descriptor level
// (so writes through stdio, iostreams and write(2) alike are caught), into a temporary file.
//
//   kav_test::Capture err(STDERR_FILENO);
//   ...code that writes...
//   std::string text = err.text();  // restores the descriptor and returns what was written
//
// The destructor restores the descriptor if text() was not called.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace kav_test {

class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    flush();
    char name[] = "/tmp/kav_capture_XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) {
      ADD_FAILURE() << "cannot create a capture file";
      return;
    }
    unlink(name);
    saved_ = dup(fd_);
    if (saved_ < 0 || dup2(file_, fd_) < 0) ADD_FAILURE() << "cannot redirect descriptor " << fd_;
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { restore(); }

  // Stops capturing and returns everything written since the capture began.
  std::string text() {
    restore();
    std::string out;
    if (file_ < 0) return out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    close(file_);
    file_ = -1;
    return out;
  }

 private:
  static void flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  void restore() {
    if (saved_ < 0) return;
    flush();
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1, saved_ = -1;
};

}  // namespace kav_test
