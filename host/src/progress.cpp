/*
 * Prints stage lines to standard error and, on a terminal, runs a thread per stage that redraws
 * the elapsed time. stage() first closes a running stage; done(), abandon() and the destructor all
 * go through finish_stage(), which stops and joins that thread. what_ and start_ change only while
 * no such thread runs, so tick() can read them freely.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace kav_host {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Progress::Mode Progress::detect(bool quiet) {
  if (quiet) return Mode::Off;
  return isatty(STDERR_FILENO) ? Mode::Terminal : Mode::Plain;
}

void Progress::stage(std::string what) {
  finish_stage(true);
  if (mode_ == Mode::Off) return;
  what_ = std::move(what);
  start_ = std::chrono::steady_clock::now();
  if (mode_ == Mode::Plain) {
    std::fprintf(stderr, "kav-host: %s...\n", what_.c_str());
    running_ = true;
    return;
  }
  std::fprintf(stderr, "\rkav-host: %s...\033[K", what_.c_str());
  std::fflush(stderr);
  // Set before the thread starts, or tick() could find it false and return at once.
  running_ = true;
  ticker_ = std::thread([this] { tick(); });
}

void Progress::tick() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !running_; })) {
    std::fprintf(stderr, "\rkav-host: %s... %.1f s\033[K", what_.c_str(), seconds_since(start_));
    std::fflush(stderr);
  }
}

void Progress::finish_stage(bool succeeded) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
  // Joined after the lock is released, since tick() must retake it to leave wait_for; once joined,
  // no redraw can follow the closing line.
  if (ticker_.joinable()) ticker_.join();
  const double seconds = seconds_since(start_);
  if (mode_ == Mode::Terminal) {
    if (succeeded)
      std::fprintf(stderr, "\rkav-host: %s: done in %.2f s\033[K\n", what_.c_str(), seconds);
    else
      std::fprintf(stderr, "\n");
  } else if (succeeded) {
    std::fprintf(stderr, "kav-host: %s: done in %.2f s\n", what_.c_str(), seconds);
  }
  std::fflush(stderr);
}

}  // namespace kav_host
