#include "memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

namespace kav_host {

namespace {

// Peak resident sizes measured on the simulated device: generation took 511 MB at 100 000
// hyperedges, 549 MB at 400 000, 624 MB at 1 000 000 and 748 MB at 2 000 000; a solve with the
// plug-in 1.50 to 1.61 GB at 100 000 (three seeds), 2.56 GB at 200 000, 3.77 GB at 300 000 and
// about 11 GB at 1 000 000. Evaluation adds little to making the instance. Device memory costs host
// memory only where it is written, so most of a solve's large scratch buffers do not count. The
// figures below lie a little above every measurement.
constexpr std::uint64_t kFixedBytes = std::uint64_t{512} << 20;
constexpr std::uint64_t kGenerateBytesPerHyperedge = 128;
constexpr std::uint64_t kSolveBytesPerHyperedge = 11 << 10;

}  // namespace

std::string gigabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

std::uint64_t readable_bytes(const MachineMemory& machine) {
  return machine.bytes == 0 ? std::numeric_limits<std::uint64_t>::max() : machine.bytes / 4;
}

std::uint64_t memory_needed(Work work, std::uint64_t num_hyperedges) {
  const std::uint64_t per_hyperedge = work == Work::solve ? kSolveBytesPerHyperedge : kGenerateBytesPerHyperedge;
  return kFixedBytes + per_hyperedge * num_hyperedges;
}

MachineMemory machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  MachineMemory machine;
  if (pages > 0 && page_size > 0)
    machine.bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      (machine.bytes == 0 || limit.rlim_cur < machine.bytes)) {
    machine.bytes = limit.rlim_cur;
    machine.address_space_limit = true;
  }
  return machine;
}

kav::Result<void> check_memory(Work work, std::uint64_t num_hyperedges, const MachineMemory& machine) {
  // Nothing known of the machine refuses nothing.
  if (machine.bytes == 0) return {};
  const std::uint64_t needed = memory_needed(work, num_hyperedges);
  if (needed <= machine.bytes) return {};
  return kav::fail(
      "an instance of " + std::to_string(num_hyperedges) + " hyperedges needs about " + gigabytes(needed) +
      " of memory to " +
      (work == Work::solve      ? "solve"
       : work == Work::evaluate ? "evaluate"
                                : "generate") +
      ", more than the " + gigabytes(machine.bytes) +
      (machine.address_space_limit ? " that the address-space limit allows" : " of physical memory this machine has"));
}

}  // namespace kav_host
