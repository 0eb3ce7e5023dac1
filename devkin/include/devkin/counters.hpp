// The device layer's exported counters and RTSigFuel, the operations that change them.
//
// The host reads and may set the four counters around a call; they start at 0 when the library is
// loaded. Every update is one relaxed atomic read-modify-write and wraps modulo 2^64.
#pragma once

#include <cstdint>

extern "C" {
// Fuel charged since it was last taken (the BLAS wrappers add to it; take_fuel_used empties it).
extern std::uint64_t __devkin_fuel_used;
// Running XOR of the BLAS entry points called.
extern std::uint64_t __devkin_runtime_signature;
// Host bytes reported as in use.
extern std::uint64_t __devkin_host_memory_used;
// Device bytes held through tracked allocations.
extern std::uint64_t __devkin_device_memory_used;
}

namespace devkin {

struct RTSigFuel {
  // Exchanges __devkin_fuel_used with 0 and returns what it held, so each unit of fuel goes to exactly
  // one taker.
  static std::uint64_t take_fuel_used() noexcept;
  static void add_host_memory_used(std::uint64_t bytes) noexcept;
  static void remove_host_memory_used(std::uint64_t bytes) noexcept;
  static void add_device_memory_used(std::uint64_t bytes) noexcept;
  static void remove_device_memory_used(std::uint64_t bytes) noexcept;
};

}  // namespace devkin
