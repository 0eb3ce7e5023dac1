#include "text.hpp"

#include <cstdio>

#include "kav/fault.hpp"

namespace devkin::text {

void append_quoted(std::string& out, std::string_view bytes, Escape style) {
  out += '"';
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\'': out += style == Escape::Hex ? "\\'" : "'"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char buf[12];
    if (style == Escape::Hex)
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    else
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
  }
  out += '"';
}

std::string quoted(std::string_view bytes, Escape style) {
  std::string out;
  append_quoted(out, bytes, style);
  return out;
}

namespace {

// Scans the UTF-8 sequence at the start of non-empty `s`: the bytes that belong to it (the lead byte
// and the continuation bytes that fit its pattern) and whether they form a whole, valid sequence.
std::size_t utf8_scan(std::string_view s, bool* complete) noexcept {
  const auto b = static_cast<unsigned char>(s[0]);
  *complete = false;
  if (b < 0x80) {
    *complete = true;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // valid range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
  }
  *complete = k == len;
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  while (!s.empty()) {
    bool complete = false;
    const std::size_t len = utf8_scan(s, &complete);
    if (!complete) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    bool complete = false;
    const std::size_t len = utf8_scan(s, &complete);
    if (complete)
      out.append(s.substr(0, len));
    else
      out += kReplacement;
    s.remove_prefix(len);
  }
  return out;
}

std::string nul_error_debug(std::string_view text, std::size_t position) {
  std::string out = "NulError(" + std::to_string(position) + ", [";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(text[i]));
  }
  return out + "])";
}

std::string result_check_text(std::string_view debug) {
  std::string out(kav::kResultCheckFailed);
  out += ": ";
  out += debug;
  return out;
}

}  // namespace devkin::text
