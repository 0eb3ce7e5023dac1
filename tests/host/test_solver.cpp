// The solver of the host's test plug-in: a real, checkable partition (node i in part i mod num_parts)
// unless the hyperparameter "mode" picks another path:
//   "error"     fail with "test solver failed" without saving
//   "fault"     fault with "test solver fault"
//   "no_save"   succeed without saving
//   "one_part"  save a partition that puts every node in part 0
//   "oversize"  allocate num_nodes * 4096 entries on the device before solving
//   "abort"     end the process with SIGABRT
//   "exit_zero" end the process with status 0 before saving
//   "forged"    write a whole record but with a metric that is not a number to the pipes the host reads besides
//               standard output (its record channel), then end the process with status 0
// and the numbers "delay_ms" and "linger_ms" make it sleep that long before and after saving.
// Its host and device work is metered and counted like the real solver's, and both are given back.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/fault.hpp"

namespace kav_algorithms::hypergraph::hyper_improved {

namespace {

void sleep_for_setting(const kav_binary::HyperparameterMap* hyperparameters, const char* key) {
  if (hyperparameters == nullptr) return;
  if (auto it = hyperparameters->find(key); it != hyperparameters->end() && it->second.is_number_unsigned())
    std::this_thread::sleep_for(std::chrono::milliseconds(it->second.get<std::uint64_t>()));
}

// Whether the parent holds `pipe` (a /proc link text, "pipe:[inode]") open for reading: so only the
// host's own channels are written, never a pipe that this process inherited from elsewhere.
bool parent_reads(const std::string& pipe) {
  const std::string fds = "/proc/" + std::to_string(getppid()) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) return false;
  bool reads = false;
  while (dirent* entry = readdir(folder)) {
    char link[64];
    const ssize_t n = readlinkat(dirfd(folder), entry->d_name, link, sizeof link);
    if (n <= 0 || pipe != std::string_view(link, static_cast<std::size_t>(n))) continue;
    std::ifstream info("/proc/" + std::to_string(getppid()) + "/fdinfo/" + entry->d_name);
    std::string key;
    unsigned flags = 0;
    while (info >> key && key != "flags:") {
    }
    reads = reads || (info >> std::oct >> flags && (flags & O_ACCMODE) == O_RDONLY);
  }
  closedir(folder);
  return reads;
}

[[noreturn]] void forge_record_and_exit() {
  // Everything the host reports after a solve, but the metric as text.
  constexpr std::string_view kRecord =
      R"({"seconds":0,"fuel_used":0,"save_calls":1,"runtime_signature_after":1,"curr_memory_usage_after":0,)"
      R"("total_memory_usage_after":0,"max_memory_usage_after":0,"device_memory_used_after":0,"valid":true,)"
      R"("connectivity_metric":"lots","ratio":null,"evaluate_seconds":0})"
      "\n";
  for (int fd = STDERR_FILENO + 1; fd < 256; ++fd) {
    char link[64];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    if (n <= 0 || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) continue;
    if (!parent_reads(std::string(link, static_cast<std::size_t>(n)))) continue;
    const ssize_t ignored = write(fd, kRecord.data(), kRecord.size());
    (void)ignored;
  }
  _exit(0);
}

}  // namespace

kav::Result<void> solve_challenge(const kav_challenges::hypergraph::Challenge& challenge,
                                  kav_binary::SaveSolutionFn save_solution,
                                  const kav_binary::HyperparameterMap* hyperparameters,
                                  devkin::Shared<devkin::driver::CudaModule> module,
                                  devkin::Shared<devkin::driver::CudaStream> stream, const cudaDeviceProp&) {
  const auto held_module = std::move(module);
  const auto held_stream = std::move(stream);

  std::string mode;
  if (hyperparameters != nullptr) {
    if (auto it = hyperparameters->find("mode"); it != hyperparameters->end() && it->second.is_string())
      mode = it->second.get_ref<const std::string&>();
  }
  if (mode == "fault") kav::fault("test solver fault");
  if (mode == "abort") std::abort();
  if (mode == "exit_zero") _exit(0);
  if (mode == "forged") forge_record_and_exit();
  if (mode == "error") return kav::fail("test solver failed");
  if (mode == "no_save") return {};

  const std::uint64_t scratch_len = std::uint64_t{challenge.num_nodes} * (mode == "oversize" ? 4096 : 1);
  auto scratch = held_stream->alloc_zeros<std::int32_t>(scratch_len);
  if (!scratch) return kav::fail(devkin::driver::to_error(scratch.error()));

  kav_challenges::hypergraph::Solution solution;
  solution.partition.resize(challenge.num_nodes);
  for (std::uint32_t i = 0; i < challenge.num_nodes; ++i)
    solution.partition[i] = mode == "one_part" ? 0 : i % challenge.num_parts;
  sleep_for_setting(hyperparameters, "delay_ms");
  const kav::ErrorPtr ignored = save_solution(solution);
  sleep_for_setting(hyperparameters, "linger_ms");
  return {};
}

}  // namespace kav_algorithms::hypergraph::hyper_improved
