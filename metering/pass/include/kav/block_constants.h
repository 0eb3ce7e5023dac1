// Build-time values of metered blocks. Shared by the metering pass and by tests that predict the
// signature of instrumented code, so it depends on nothing but the C++ standard library.
#pragma once

#include <cstdint>
#include <string_view>

namespace kav::metering {

// 64-bit FNV-1a of the function's (mangled) name.
constexpr uint64_t name_hash(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The constant a block XORs into the signature: a splitmix64 finaliser over the function name's hash
// and the block's ordinal (its position in the function's block list, entry block 0, counted before
// instrumentation). Never 0, so every metered block leaves a trace.
constexpr uint64_t block_constant(std::string_view function, uint32_t ordinal) {
  uint64_t z = name_hash(function) + 0x9e3779b97f4a7c15ULL * (static_cast<uint64_t>(ordinal) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z != 0 ? z : 0x6b6176626c6f636bULL;
}

}  // namespace kav::metering
