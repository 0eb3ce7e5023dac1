// Text helpers shared by the device layer and the vendor-library wrappers: quoting with escapes for
// debug texts, UTF-8 checks and the debug form of a text with an interior zero byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace devkin::text {

enum class Escape {
  // \u{hex} for a byte outside printable ASCII (other than tab, line feed, carriage return).
  Unicode,
  // \xHH (two lowercase hex digits) for such a byte; the single quote is escaped too.
  Hex,
};

// Appends `bytes` between double quotes: the quote and backslash get a backslash, tab, line feed and
// carriage return become \t, \n, \r, every other byte outside 0x20..0x7E is escaped as `style` says.
void append_quoted(std::string& out, std::string_view bytes, Escape style);
std::string quoted(std::string_view bytes, Escape style);

bool is_valid_utf8(std::string_view s) noexcept;
// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// "NulError(<position>, [<bytes in decimal>, ...])".
std::string nul_error_debug(std::string_view text, std::size_t position);

// The message of a failed result check: the runtime's fixed text, ": ", then the error's debug text.
std::string result_check_text(std::string_view debug);

}  // namespace devkin::text
