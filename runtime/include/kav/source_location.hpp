#pragma once

#include <cstdint>

namespace kav {

// Where a fault was raised. clang 14 has no std::source_location, but it has the builtins behind it.
// File names are repository-relative through -ffile-prefix-map.
struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                          std::uint32_t column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, line, column};
  }
};

}  // namespace kav
