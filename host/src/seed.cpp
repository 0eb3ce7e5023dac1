/*
 * Converts seeds between text and their 32 bytes; parse_seed() takes exactly 64 characters as
 * hexadecimal and hands text of any other length to parse_decimal().
 */
#include "seed.hpp"

#include <limits>

namespace kav_host {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value * 10 + digit fits without computing it: at value 1844674407370955161,
    // digit 5 passes because the bound is that same number, while digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Seed> parse_seed(std::string_view text) {
  Seed seed{};
  // Length alone decides, so a decimal number zero-padded to 64 digits is read as hexadecimal.
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 32; ++i) {
      const int high = hex_digit(text[2 * i]);
      const int low = hex_digit(text[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      seed[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return seed;
  }
  const auto value = parse_decimal(text);
  if (!value) return std::nullopt;
  // Low byte first: 258 gives seed[0] = 2 and seed[1] = 1.
  for (std::size_t i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(*value >> (8 * i));
  return seed;
}

std::string seed_hex(const Seed& seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t byte : seed) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace kav_host
