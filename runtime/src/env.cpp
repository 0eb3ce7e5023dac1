#include "kav/env.hpp"

#include <cstdint>
#include <cstdlib>

namespace kav {

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    // The allowed range of the second byte narrows at the edges: it excludes overlong forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;  // a continuation byte, C0/C1 (overlong) or F5 and above
    }
    if (n - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += extra + 1;
  }
  return true;
}

Result<std::string> env_var(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail("environment variable not found");
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return fail("environment variable not found");
  std::string text(value);
  if (!is_valid_utf8(text)) return fail("environment variable was not valid unicode");
  return text;
}

}  // namespace kav
