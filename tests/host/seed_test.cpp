/*
 * Checks how seed text becomes a Seed and back, and how the decimal parser treats its limits. The
 * tables pair each text with the exact bytes or number expected, or with no value when the text
 * must be refused. Expected seeds are built by two local helpers, not by the parser, so a parsing
 * error cannot hide in its own expectation.
 */
#include <gtest/gtest.h>

#include <string>

#include "seed.hpp"

using kav_host::parse_seed;
using kav_host::Seed;
using kav_host::seed_hex;

namespace {

// Fills from index 0 and leaves the rest zero, so bytes({2, 1}) is 2, 1, then zeros. The index is
// not checked: pass no more values than a Seed holds.
Seed bytes(std::initializer_list<std::uint8_t> leading) {
  Seed seed{};
  std::size_t i = 0;
  for (const std::uint8_t b : leading) seed[i++] = b;
  return seed;
}

Seed counting() {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

}  // namespace

TEST(HostSeed, BothFormsGiveTheDocumentedBytes) {
  const struct {
    const char* text;
    Seed expected;
  } cases[] = {
      {"0", Seed{}},
      {"1", bytes({1})},
      // 258 = 0x0102, little-endian.
      {"258", bytes({2, 1})},
      {"18446744073709551615", bytes({255, 255, 255, 255, 255, 255, 255, 255})},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", counting()},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", counting()},
      // 64 characters are always the byte form, even when every one is a decimal digit.
      {"1000000000000000000000000000000000000000000000000000000000000000", bytes({0x10})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto seed = parse_seed(c.text);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(*seed, c.expected);
  }
}

TEST(HostSeed, RejectsEverythingElse) {
  const char* const cases[] = {
      "",
      "-1",
      "+1",
      " 1",
      "1 ",
      "1.5",
      "0x10",
      "18446744073709551616",  // 2^64
      "99999999999999999999",
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1",    // 63 digits
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0",  // 65 digits
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_seed(text).has_value()) << '"' << text << '"';
}

TEST(HostSeed, HexFormReadsBackToTheSameBytes) {
  for (const Seed& seed : {Seed{}, counting(), bytes({255, 0, 171})}) {
    const std::string hex = seed_hex(seed);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(parse_seed(hex), seed) << hex;
  }
  // The parser takes both letter cases, so the round trip cannot tell which one is written. This
  // fixes lowercase, first byte first and two digits per byte: 0x01 gives "01", and 4 characters
  // plus 60 zeros make 64.
  EXPECT_EQ(seed_hex(bytes({0xab, 0x01})), "ab01" + std::string(60, '0'));
}

TEST(HostDecimal, DigitsOnlyWithLeadingZerosUpToTwoToThe64) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"017", 17},
      {"0100", 100},
      {"18446744073709551615", 18446744073709551615u},
      {"000000000000000000000018446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  // Compares whole optionals, so a parsed 0 and a refusal stay distinct.
  for (const auto& c : cases) EXPECT_EQ(kav_host::parse_decimal(c.text), c.expected) << '"' << c.text << '"';
}
