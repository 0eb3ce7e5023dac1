// Seeds on the command line. Two forms:
//   - 64 hexadecimal digits: the 32 bytes in order, two digits a byte (byte 0 first), either case;
//   - a decimal number from 0 to 18446744073709551615: its 8 bytes little-endian in bytes 0 to 7,
//     bytes 8 to 31 zero. So "1" is 0100000000000000000000000000000000000000000000000000000000000000.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kav_host {

using Seed = std::array<std::uint8_t, 32>;

// A number as the command line writes it: decimal digits only, leading zeros allowed, no sign, no
// spaces and no base prefix; nothing when the text is not one or its value exceeds 2^64 - 1. The
// decimal seed form and every count option follow this one rule.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// The seed the text names, or nothing when it is neither form.
std::optional<Seed> parse_seed(std::string_view text);

// The 64-digit lower-case hexadecimal form, which parse_seed reads back to the same bytes.
std::string seed_hex(const Seed& seed);

}  // namespace kav_host
