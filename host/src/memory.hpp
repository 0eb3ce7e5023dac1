// The host memory an instance needs and what the machine can give, so that an instance too large for
// the machine is refused before any work instead of growing until the kernel kills the process.
#pragma once

#include <cstdint>
#include <string>

#include "kav/error.hpp"

namespace kav_host {

// What is done with the instance: each also makes it (generated or read from a file).
enum class Work { generate, evaluate, solve };

// The resident memory, in bytes, that `work` on an instance of `num_hyperedges` needs at its peak.
std::uint64_t memory_needed(Work work, std::uint64_t num_hyperedges);

// What the machine has: its physical memory, or the address-space limit when that is lower.
struct MachineMemory {
  std::uint64_t bytes = 0;
  bool address_space_limit = false;
};
MachineMemory machine_memory();

// The most a file that the host reads may hold: a quarter of what the machine has (none when that is
// unknown), so that an input that never ends, such as /dev/zero, is refused instead of filling memory.
std::uint64_t readable_bytes(const MachineMemory& machine);

// Bytes as gigabytes with one decimal, "12.3 GB".
std::string gigabytes(std::uint64_t bytes);

// Fails, in one line naming both amounts, when the need is larger than what the machine has.
kav::Result<void> check_memory(Work work, std::uint64_t num_hyperedges, const MachineMemory& machine);

}  // namespace kav_host
