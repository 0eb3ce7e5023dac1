// Progress on standard error: on a terminal one line per stage, redrawn with the time spent while it
// runs; otherwise a few plain lines (one when a stage starts, one when it ends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kav_host {

class Progress {
 public:
  enum class Mode { Off, Plain, Terminal };
  // Terminal when standard error is one, Plain otherwise; Off when `quiet`.
  static Mode detect(bool quiet);

  explicit Progress(Mode mode) noexcept : mode_(mode) {}
  Progress(const Progress&) = delete;
  ~Progress() { finish_stage(false); }

  // Starts a stage ("generating 100000 hyperedges"); a running one ends first.
  void stage(std::string what);
  // Ends the running stage with its time.
  void done() { finish_stage(true); }
  // Ends it without a verdict, e.g. before an error is reported.
  void abandon() { finish_stage(false); }

 private:
  void finish_stage(bool succeeded);
  void tick();

  Mode mode_;
  std::string what_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread ticker_;
};

}  // namespace kav_host
