#include "child.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kav_host {

namespace {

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
  const pid_t pid = fork();
  if (pid < 0) {
    outcome.start_error = std::string("cannot fork: ") + std::strerror(errno);
    for (int fd : {out_pipe[0], out_pipe[1], record_pipe[0], record_pipe[1]}) close(fd);
    return outcome;
  }
  if (pid == 0) {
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
  return outcome;
}

}  // namespace kav_host
