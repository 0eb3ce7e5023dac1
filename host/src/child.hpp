// Runs a piece of work in a forked child. The plug-in may end its process at once (fuel exhausted:
// exit 87; device-memory budget exceeded: exit 82), so the host runs it in a child and reports how the
// child ended. The child sends what it learns as it goes, one JSON object a line, so the parent knows
// how far it got even when the child never returns.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace kav_host {

class RecordSink {
 public:
  explicit RecordSink(int fd) noexcept : fd_(fd) {}
  // Sends one record; the parent merges the records' keys in the order sent.
  void send(const nlohmann::json& record) const;

 private:
  int fd_;
};

struct ChildOutcome {
  // waitpid's status word.
  int status = 0;
  // What the child wrote to standard output (the plug-in's own messages land here).
  std::string output;
  // Every record, merged.
  nlohmann::json record = nlohmann::json::object();
  // Set when the child could not be started.
  std::string start_error;
};

// While one is alive, SIGTERM, SIGINT and SIGHUP (those not ignored when it was made) end the host
// without leaving a temporary output behind. At first a stop removes the file given to
// remove_on_stop() and ends the host at once by the signal: for work in the host itself, which cannot
// be cut short otherwise. After record(), a stop is recorded and kills the child that run_in_child
// started, so that the host stops its work, makes no output, cleans up and then ends by the same
// signal (end_by_signal).
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  void remove_on_stop(const std::string& path);
  // The file is no longer removed (it was renamed into place, or is kept).
  static void keep_file() noexcept;
  void record();

  // The signal recorded, or 0.
  static int received() noexcept;
  // Holds the signals back and tells whether one was received or is waiting: an output is made only
  // while they are held and none came. release() lets a waiting one in.
  static bool hold() noexcept;
  static void release() noexcept;

 private:
  void install(void (*handler)(int));

  struct sigaction previous_[3];
  bool installed_[3] = {};
};

// Ends the process by `signal` as if it had not been caught; returns 128 + signal if it survives.
int end_by_signal(int signal);

// Forks; the child runs `body` with its standard output on a pipe and exits with the value returned.
// The child dies with the parent, and when the parent is told to stop (StopSignals).
// The parent must not have started threads or opened the device before this call: the child inherits
// neither. Standard error stays shared, for progress and diagnostics.
ChildOutcome run_in_child(const std::function<int(const RecordSink&)>& body);

}  // namespace kav_host
