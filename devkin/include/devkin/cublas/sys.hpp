// The cuBLAS entry-point table and the metered cuBLAS entries.
//
// `devkin::cublas::sys::loaded::<name>` is one entry per cuBLAS function of DEVKIN_CUBLAS_ENTRY_POINTS,
// with that function's prototype (the toolkit's cublas_api.h, or vendor_prototypes.hpp for the three
// names the header overloads). A call
//   1. adds the entry's fuel charge to __devkin_fuel_used (5; 5·m·n·k modulo 2^64 for cublasSgemm_v2),
//   2. XORs the entry's constant into __devkin_runtime_signature,
//   3. loads the cuBLAS table unless it is loaded (a fault when no library is found),
//   4. calls the library's function with the arguments unchanged and returns its status unchanged.
// Steps 1 and 2 are relaxed atomic read-modify-writes and come first, so a call is charged also when
// the load then faults.
#pragma once

#include <cublas_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "devkin/counters.hpp"
#include "devkin/vendor_entry_points.hpp"
#include "devkin/vendor_lib.hpp"
#include "devkin/vendor_prototypes.hpp"

namespace devkin::cublas::sys {

DEVKIN_DECLARE_VENDOR_TABLE(DEVKIN_CUBLAS_ENTRY_POINTS)

// An entry's build-time constant: FNV-1a of its name, never 0.
constexpr std::uint64_t entry_constant_of(const char* name) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char* p = name; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
  return h != 0 ? h : 1;
}

inline constexpr std::uint64_t kEntryConstants[kEntryCount] = {
#define DEVKIN_CUBLAS_CONSTANT(name) entry_constant_of(#name),
    DEVKIN_CUBLAS_ENTRY_POINTS(DEVKIN_CUBLAS_CONSTANT)
#undef DEVKIN_CUBLAS_CONSTANT
};

// 5·m·n·k over the signed sizes, modulo 2^64: m·n exactly in 64 bits, then times k and 5, wrapping.
constexpr std::uint64_t sgemm_charge(int m, int n, int k) noexcept {
  const auto mn = static_cast<std::uint64_t>(static_cast<std::int64_t>(m) * static_cast<std::int64_t>(n));
  return mn * static_cast<std::uint64_t>(static_cast<std::int64_t>(k)) * 5u;
}

namespace detail {

template <Entry E, class F>
struct Metered;

template <Entry E, class R, class... A>
struct Metered<E, R(A...)> {
  static std::uint64_t charge([[maybe_unused]] const A&... args) noexcept {
    if constexpr (E == e_cublasSgemm_v2) {
      const auto all = std::forward_as_tuple(args...);
      return sgemm_charge(std::get<3>(all), std::get<4>(all), std::get<5>(all));
    } else {
      return 5;
    }
  }

  static R call(A... args) {
    std::atomic_ref<std::uint64_t>(__devkin_fuel_used).fetch_add(charge(args...), std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(__devkin_runtime_signature).fetch_xor(kEntryConstants[E], std::memory_order_relaxed);
    return reinterpret_cast<R (*)(A...)>(culib().entries[E])(args...);
  }
};

}  // namespace detail

namespace loaded {
#define DEVKIN_CUBLAS_METERED(name) \
  inline constexpr auto& name = detail::Metered<e_##name, DEVKIN_CUBLAS_PROTOTYPE(name)>::call;
DEVKIN_CUBLAS_ENTRY_POINTS(DEVKIN_CUBLAS_METERED)
#undef DEVKIN_CUBLAS_METERED
}  // namespace loaded

}  // namespace devkin::cublas::sys
