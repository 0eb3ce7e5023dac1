#include "child.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kav_host {

namespace {

constexpr int kStopSignals[3] = {SIGTERM, SIGINT, SIGHUP};
// The exit status of a child whose parent ended while it started.
constexpr int kChildOrphaned = 1;

// Written by the handler, which may run at any point of the parent; lock-free atomics are safe there.
std::atomic<int> g_received{0};
std::atomic<pid_t> g_child{0};

void on_stop_signal(int signal) {
  g_received.store(signal);
  if (const pid_t child = g_child.load(); child > 0) kill(child, SIGKILL);
}

// The file that a stop removes before it ends the host; empty for none. Written only while the signals
// are held or the handler is not installed, so the handler never reads it while it changes.
char g_remove_on_stop[4096];
std::atomic<bool> g_keep_file{false};

void on_stop_signal_ending(int signal) {
  if (!g_keep_file.load() && g_remove_on_stop[0] != '\0') unlink(g_remove_on_stop);
  std::signal(signal, SIG_DFL);
  raise(signal);  // delivered once the handler returns, since the signal is held while it runs
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void merge_lines(std::string& pending, nlohmann::json& record) {
  std::size_t start = 0;
  for (std::size_t eol; (eol = pending.find('\n', start)) != std::string::npos; start = eol + 1) {
    auto line = nlohmann::json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                                      pending.begin() + static_cast<std::ptrdiff_t>(eol), nullptr, false);
    if (line.is_object()) record.update(line);
  }
  pending.erase(0, start);
}

}  // namespace

StopSignals::StopSignals() {
  for (int i = 0; i < 3; ++i)
    // A signal the host was started with ignored (nohup, a background job) stays ignored.
    installed_[i] = sigaction(kStopSignals[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN;
  g_remove_on_stop[0] = '\0';
  install(on_stop_signal_ending);
}

StopSignals::~StopSignals() {
  for (int i = 0; i < 3; ++i)
    if (installed_[i]) sigaction(kStopSignals[i], &previous_[i], nullptr);
  g_remove_on_stop[0] = '\0';
}

void StopSignals::install(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // Reads and waits go on after a recorded stop; the child is gone by then, and the parent looks at
  // received() before it makes any output.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i)
    if (installed_[i]) sigaction(kStopSignals[i], &action, nullptr);
}

void StopSignals::remove_on_stop(const std::string& path) {
  // A path longer than the buffer is longer than any the system takes: no such file was made.
  if (path.size() >= sizeof g_remove_on_stop) return;
  hold();
  std::memcpy(g_remove_on_stop, path.c_str(), path.size() + 1);
  g_keep_file.store(false);
  release();
}

void StopSignals::record() { install(on_stop_signal); }

void StopSignals::keep_file() noexcept { g_keep_file.store(true); }

int StopSignals::received() noexcept { return g_received.load(); }

bool StopSignals::hold() noexcept {
  const sigset_t set = stop_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  sigset_t pending;
  sigpending(&pending);
  bool waiting = false;
  for (const int signal : kStopSignals) waiting = waiting || sigismember(&pending, signal) == 1;
  return waiting || received() != 0;
}

void StopSignals::release() noexcept {
  const sigset_t set = stop_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int end_by_signal(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  return 128 + signal;
}

void RecordSink::send(const nlohmann::json& record) const {
  const std::string line = record.dump() + "\n";
  write_all(fd_, line.data(), line.size());
}

ChildOutcome run_in_child(const std::function<int(const RecordSink&)>& body) {
  ChildOutcome outcome;
  int out_pipe[2];
  int record_pipe[2];
  if (pipe(out_pipe) != 0) {
    outcome.start_error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return outcome;
  }
  if (pipe(record_pipe) != 0) {
    outcome.start_error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return outcome;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    outcome.start_error = std::string("cannot fork: ") + std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], record_pipe[0], record_pipe[1]}) close(fd);
    return outcome;
  }
  if (pid == 0) {
    // The parent's handlers are no use here: the default actions end the child.
    for (const int signal : kStopSignals) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == on_stop_signal)
        std::signal(signal, SIG_DFL);
    }
    // Killed when the parent ends however it ends; a parent that ended before this line was set is
    // seen as a changed parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(kChildOrphaned);
    close(out_pipe[0]);
    close(record_pipe[0]);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[1]);
    const int code = body(RecordSink(record_pipe[1]));
    std::fflush(stdout);
    std::fflush(stderr);
    // The work's own objects are gone by now; skip the exit processing of what the parent had built.
    _exit(code);
  }
  g_child.store(pid);
  // A stop that came before the child's number was known.
  if (StopSignals::received() != 0) kill(pid, SIGKILL);
  close(out_pipe[1]);
  close(record_pipe[1]);

  std::string pending;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {record_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open_fds;
        continue;
      }
      if (p.fd == out_pipe[0]) {
        outcome.output.append(buffer, static_cast<std::size_t>(n));
      } else {
        pending.append(buffer, static_cast<std::size_t>(n));
        merge_lines(pending, outcome.record);
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  g_child.store(0);
  return outcome;
}

}  // namespace kav_host
