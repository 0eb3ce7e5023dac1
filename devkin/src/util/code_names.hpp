// A table of published result-code names, sorted by code and searched by bisection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace devkin {

struct CodeName {
  std::uint32_t code;
  const char* name;
};

// Whether the codes rise strictly, as the search needs.
template <std::size_t N>
constexpr bool codes_ascending(const CodeName (&table)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (table[i - 1].code >= table[i].code) return false;
  return true;
}

// The name of `code`, or null for a code the table leaves out.
template <std::size_t N>
const char* find_code_name(const CodeName (&table)[N], std::uint32_t code) noexcept {
  const CodeName* end = table + N;
  const CodeName* it =
      std::lower_bound(table, end, code, [](const CodeName& row, std::uint32_t c) { return row.code < c; });
  return it != end && it->code == code ? it->name : nullptr;
}

}  // namespace devkin
