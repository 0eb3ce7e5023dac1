#include "devkin/counters.hpp"

#include <atomic>

// Plain words so that the host can read and set them through dlsym like any data symbol; every update
// below goes through an atomic_ref. Statistics only: relaxed ordering orders nothing else.
extern "C" {
std::uint64_t __devkin_fuel_used = 0;
std::uint64_t __devkin_runtime_signature = 0;
std::uint64_t __devkin_host_memory_used = 0;
std::uint64_t __devkin_device_memory_used = 0;
}

namespace devkin {

namespace {
std::atomic_ref<std::uint64_t> word(std::uint64_t& w) noexcept { return std::atomic_ref<std::uint64_t>(w); }
}  // namespace

std::uint64_t RTSigFuel::take_fuel_used() noexcept {
  return word(__devkin_fuel_used).exchange(0, std::memory_order_relaxed);
}

void RTSigFuel::add_host_memory_used(std::uint64_t bytes) noexcept {
  word(__devkin_host_memory_used).fetch_add(bytes, std::memory_order_relaxed);
}

// A removal adds the two's complement, so a removal of more than the counter holds wraps below zero.
void RTSigFuel::remove_host_memory_used(std::uint64_t bytes) noexcept {
  word(__devkin_host_memory_used).fetch_sub(bytes, std::memory_order_relaxed);
}

void RTSigFuel::add_device_memory_used(std::uint64_t bytes) noexcept {
  word(__devkin_device_memory_used).fetch_add(bytes, std::memory_order_relaxed);
}

void RTSigFuel::remove_device_memory_used(std::uint64_t bytes) noexcept {
  word(__devkin_device_memory_used).fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace devkin
