// Runs kav-host as a user does, for the suites that test it from outside: the simulated driver on the
// library search path, standard input empty, both outputs captured.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kav_host_test {

struct HostRun {
  int status = -1;
  std::string out;
  std::string err;

  nlohmann::json out_json() const { return nlohmann::json::parse(out, nullptr, false); }
};

inline std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (const char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A folder of this test process's own, removed at exit.
class Scratch {
 public:
  Scratch() : folder_(std::filesystem::temp_directory_path() / ("kav_host_cli_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(folder_);
  }
  ~Scratch() { std::filesystem::remove_all(folder_); }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

 private:
  std::filesystem::path folder_;
};

inline const Scratch& scratch() {
  static const Scratch s;
  return s;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs kav-host with the simulated driver on the library search path, as a user does. `env` holds
// extra assignments for the command; `launcher` a command that runs kav-host (such as prlimit);
// `binary` a copy of kav-host to run instead.
inline HostRun host(const std::vector<std::string>& args, const std::string& env = "", const std::string& launcher = "",
                    const std::string& binary = KAV_HOST_BINARY) {
  std::string command = "LD_LIBRARY_PATH=" + quoted(KAV_SIM_LIBDIR) + " " + env + " " + launcher + " " + quoted(binary);
  for (const auto& a : args) command += " " + quoted(a);
  const std::string out = scratch().path("stdout"), err = scratch().path("stderr");
  command += " >" + quoted(out) + " 2>" + quoted(err) + " </dev/null";
  HostRun run;
  const int status = std::system(command.c_str());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

inline std::string described(const HostRun& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace kav_host_test
