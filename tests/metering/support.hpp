// Helpers shared by the metering tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "kav/block_constants.h"
#include "kav/metering.h"

namespace metering_test {

// A block of a metered function and how often a run passes through it.
struct BlockRun {
  const char* function;
  uint32_t ordinal;
  uint64_t times = 1;
};

// The signature change of a run: every block that ran an odd number of times.
inline uint64_t signature_of(std::initializer_list<BlockRun> blocks) {
  uint64_t sig = 0;
  for (const BlockRun& b : blocks)
    if (b.times % 2 == 1) sig ^= kav::metering::block_constant(b.function, b.ordinal);
  return sig;
}

inline void expect_nothing_pending_setup() {
  __thread_local_fuel_used = 0;
  __thread_local_runtime_signature = 0;
}

inline void zero_heap_counters() {
  __curr_memory_usage = 0;
  __total_memory_usage = 0;
  __max_memory_usage = 0;
}

// Sends this process's standard output to `path` (for death tests, whose parent reads it back).
inline void redirect_stdout(const std::string& path) {
  std::fflush(stdout);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::abort();
  ::close(fd);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string exhaustion_text(uint64_t signature) {
  return "\nRuntime signature: " + std::to_string(signature) + "\n";
}

}  // namespace metering_test
