/*
 * Turns text holding one JSON object into a HyperparameterMap by recursive descent, straight from
 * the characters without a separate token stage. read_map drives it: read_entries reads the keys
 * and hands the values to read_value, which picks a reader by the first character and is
 * re-entered through read_object and read_array for nested values. The readers share one cursor,
 * pos_, and one depth budget; read_map resets neither, so a reader object serves for a single
 * read. A failing step stores its error in error_ and returns false, which the callers pass up
 * unchanged until read_map moves the error into its result.
 */
#include "kav/binary/hyperparameters.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

namespace kav_binary {

namespace {

bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Accepts both letter cases; -1 marks a character that is no hex digit and cannot collide with a
// value from 0 to 15.
int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as one to four bytes, the lead byte carrying the top bits and the later
// ones six bits apiece. For example 0x20AC gives E2 82 AC. It does not test for surrogates;
// read_string rejects or combines them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decimal exponent of the leading significant digit of a well-formed JSON number with a non-zero
// digit, saturated; tells an overflow from an underflow when the conversion reports out of range.
std::int64_t leading_exponent(std::string_view token) {
  std::size_t i = token.front() == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < token.size() && is_digit(static_cast<unsigned char>(token[i]))) ++i;
  std::int64_t lead = 0;
  bool found = false;
  for (std::size_t k = int_start; k < i && !found; ++k) {
    if (token[k] != '0') {
      // The distance from the units digit: in "1234" the 1 is at k = 0 with i = 4, which gives 3.
      lead = static_cast<std::int64_t>(i - k) - 1;
      found = true;
    }
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    // Runs even when a digit was found before the point, because i has to reach the exponent. In
    // "0.0012e5" the first non-zero digit is at place -3, and the exponent then makes the result
    // 2, matching the value 120.
    for (std::int64_t place = -1; i < token.size() && is_digit(static_cast<unsigned char>(token[i])); ++i, --place) {
      if (!found && token[i] != '0') {
        lead = place;
        found = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    // Reading token[i] without a bounds check relies on read_number having already required a
    // digit after the exponent mark and its sign.
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    // Digits are dropped once the exponent reaches the cap, so it stays below about 1.1e13 and the
    // multiplication cannot overflow however long the exponent is. Only the sign of the final sum
    // matters to the caller.
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    for (; i < token.size(); ++i)
      if (exponent < kCap) exponent = exponent * 10 + (token[i] - '0');
    if (negative) exponent = -exponent;
  }
  return lead + exponent;
}

// Gives the shortest text that reads back as the same double, which fits easily in the buffer.
std::string format_double(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace

// Quotes and escapes the message so that it stays on one line, then appends the position. Bytes
// from 0x80 up are copied unchanged, which keeps multi-byte characters whole.
std::string JsonError::debug_string() const {
  std::string text = "Error(\"";
  for (unsigned char c : message) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", c);
          text += escape;
        } else {
          text += static_cast<char>(c);
        }
    }
  }
  text += "\", line: ";
  text += std::to_string(line);
  text += ", column: ";
  text += std::to_string(column);
  text += ')';
  return text;
}

// Turns a count of consumed bytes into a line and column by rescanning the text, so successful
// reads pay nothing for positions. With "{\n  x" and consumed = 5 the line is 2, line_start is 2
// and the column is 3. Columns count bytes, and a newline as the last consumed byte gives column
// 0. The result is false in every case, so callers can return it directly.
bool JsonReader::fail_at(std::size_t consumed, std::string message) {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = JsonError{std::move(message), line, consumed - line_start};
  return false;
}

void JsonReader::skip_whitespace() noexcept {
  while (!at_end()) {
    const unsigned char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Takes one level from the budget before a bracket is entered, which bounds the recursion and with
// it the native stack. The level that brings the budget to zero is already refused, so a budget of
// N admits N - 1 open levels, the top-level object included.
bool JsonReader::open_nesting() {
  if (--depth_budget_ == 0) return fail_here("recursion limit exceeded");
  return true;
}

tl::expected<HyperparameterMap, JsonError> JsonReader::read_map() {
  skip_whitespace();
  if (at_end()) {
    fail_eof("EOF while parsing a value");
    return tl::unexpected(std::move(error_));
  }
  if (peek() != '{') {
    invalid_top_level_type(pos_);
    return tl::unexpected(std::move(error_));
  }
  HyperparameterMap map;
  if (!open_nesting()) return tl::unexpected(std::move(error_));
  ++pos_;
  if (!read_entries(map)) return tl::unexpected(std::move(error_));
  // Only whitespace may follow the closing brace; a second value after the object is an error.
  skip_whitespace();
  if (!at_end()) {
    fail_here("trailing characters");
    return tl::unexpected(std::move(error_));
  }
  return map;
}

// The top level holds something other than an object. A scalar is read whole so that the error can
// show its value; one that does not even read as a value is named by its kind alone.
bool JsonReader::invalid_top_level_type(std::size_t start) {
  const unsigned char c = peek();
  std::string found;
  if (c == '[') {
    found = "sequence";
  } else if (c == '"') {
    std::string s;
    // If the string itself is malformed, the error that read_string stored is replaced by the type
    // error below.
    found = read_string(s) ? "string \"" + s + "\"" : "string";
  } else if (c == 't' || c == 'f' || c == 'n') {
    JsonValue v;
    if (!read_literal(v))
      found = c == 'n' ? "null" : "boolean";
    else if (v.is_null())
      found = "null";
    else
      found = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  } else if (c == '-' || is_digit(c)) {
    JsonValue v;
    if (!read_number(v))
      found = "number";
    else if (v.is_number_unsigned())
      found = "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    else if (v.is_number_integer())
      found = "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    else
      found = "floating point `" + format_double(v.get<double>()) + "`";
  } else {
    return fail_here("expected value");
  }
  // Points at the first character of the value, although reading a scalar has moved pos_ past it.
  return fail_at(start + 1, "invalid type: " + found + ", expected a map");
}

// The items of an object or array after its opening bracket, through the closing one: none, or items
// separated by commas, without a trailing comma.
template <class ReadItem>
bool JsonReader::read_items(char close, const char* eof_message, const char* separator_message, ReadItem read_item) {
  skip_whitespace();
  if (at_end()) return fail_eof(eof_message);
  if (peek() != close) {
    for (;;) {
      if (!read_item()) return false;
      skip_whitespace();
      if (at_end()) return fail_eof(eof_message);
      if (peek() != ',') break;
      ++pos_;
      skip_whitespace();
      if (at_end()) return fail_eof(eof_message);
      // Catches input such as "[1,]" here, before the item reader would report the bracket as a
      // bad value.
      if (peek() == close) return fail_here("trailing comma");
    }
    if (peek() != close) return fail_here(separator_message);
  }
  ++pos_;
  // Pairs with the caller's open_nesting, so siblings do not add up against the budget. The
  // failure returns skip it because an error ends the whole read.
  close_nesting();
  return true;
}

bool JsonReader::read_entries(HyperparameterMap& map) {
  return read_items('}', "EOF while parsing an object", "expected `,` or `}`", [&] {
    if (peek() != '"') return fail_here("key must be a string");
    std::string key;
    if (!read_string(key)) return false;
    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() != ':') return fail_here("expected `:`");
    ++pos_;
    JsonValue value;
    if (!read_value(value)) return false;
    // A repeated key keeps its last value; assigning releases the earlier one.
    map.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

bool JsonReader::read_value(JsonValue& out) {
  skip_whitespace();
  if (at_end()) return fail_eof("EOF while parsing a value");
  const unsigned char c = peek();
  switch (c) {
    case '{': return read_object(out);
    case '[': return read_array(out);
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f':
    case 'n': return read_literal(out);
    default:
      if (c == '-' || is_digit(c)) return read_number(out);
      return fail_here("expected value");
  }
}

bool JsonReader::read_object(JsonValue& out) {
  if (!open_nesting()) return false;
  ++pos_;
  // The value must become an object before get_ref can hand out its map; the entries are then read
  // into it in place.
  out = JsonValue::object();
  return read_entries(out.get_ref<HyperparameterMap&>());
}

bool JsonReader::read_array(JsonValue& out) {
  if (!open_nesting()) return false;
  ++pos_;
  out = JsonValue::array();
  auto& items = out.get_ref<JsonValue::array_t&>();
  return read_items(']', "EOF while parsing a list", "expected `,` or `]`", [&] {
    JsonValue item;
    if (!read_value(item)) return false;
    items.push_back(std::move(item));
    return true;
  });
}

// Reads exactly four hex digits, most significant first, and leaves the cursor after them. On a
// bad digit the cursor stays on it.
bool JsonReader::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail_eof("EOF while parsing a string");
    const int v = hex_value(peek());
    if (v < 0) return fail_here("invalid escape");
    out = out << 4 | static_cast<std::uint32_t>(v);
    ++pos_;
  }
  return true;
}

// At the opening quote. Text without escapes is copied straight out of the input; escaped text is
// decoded through the reader's working buffer.
bool JsonReader::read_string(std::string& out) {
  ++pos_;
  const std::size_t start = pos_;
  while (!at_end()) {
    const unsigned char c = peek();
    if (c == '"') {
      out.assign(text_.substr(start, pos_ - start));
      ++pos_;
      return true;
    }
    if (c == '\\') break;
    // c is unsigned, so bytes from 0x80 up are not mistaken for control characters. A raw tab or
    // newline is refused and has to be written as an escape.
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
  }
  if (at_end()) return fail_eof("EOF while parsing a string");

  // Keeps the plain text before the first backslash; the cursor is still on that backslash, so the
  // loop below starts with the escape. The buffer is copied out at the end, not moved, so its
  // storage can be reused by later strings.
  scratch_.assign(text_.substr(start, pos_ - start));
  for (;;) {
    if (at_end()) return fail_eof("EOF while parsing a string");
    const unsigned char c = peek();
    if (c == '"') {
      ++pos_;
      out.assign(scratch_);
      return true;
    }
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (c != '\\') {
      scratch_ += static_cast<char>(c);
      continue;
    }
    if (at_end()) return fail_eof("EOF while parsing a string");
    const unsigned char e = peek();
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        ++pos_;
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_, "lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The length test comes first because it protects both index reads.
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            // Separates text that stops where the second escape could still follow, with nothing
            // or a single backslash left, from text where something else stands there.
            if (text_.size() - pos_ < 2 && (at_end() || text_[pos_] == '\\'))
              return fail_eof("EOF while parsing a string");
            return fail_at(pos_, "lone leading surrogate in hex escape");
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_, "lone leading surrogate in hex escape");
          // Each half supplies ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        continue;  // read_hex4 has moved past the digits
      }
      default: return fail_here("invalid escape");
    }
    ++pos_;
  }
}

// Checks the JSON grammar by hand first, since from_chars alone would also take forms such as "1."
// that JSON forbids. Integers that fit become unsigned, or signed when negative; the rest become
// double.
bool JsonReader::read_number(JsonValue& out) {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_eof("invalid number");
  if (peek() == '0') {
    ++pos_;
    // A leading zero must stand alone, so "01" is refused while "0" and "0.5" pass.
    if (!at_end() && is_digit(peek())) return fail_here("invalid number");
  } else if (is_digit(peek())) {
    while (!at_end() && is_digit(peek())) ++pos_;
  } else {
    return fail_here("invalid number");
  }
  bool integral = true;
  if (!at_end() && peek() == '.') {
    ++pos_;
    integral = false;
    if (at_end()) return fail_eof("invalid number");
    if (!is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    integral = false;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return fail_eof("invalid number");
    if (!is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const std::string_view token = text_.substr(start, pos_ - start);

  if (integral) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = negative ? 1 : 0; i < token.size(); ++i) {
      const auto digit = static_cast<std::uint64_t>(token[i] - '0');
      // Tests before multiplying, so magnitude never wraps. With 1844674407370955161 read so far,
      // a final 5 still fits and a final 6 does not.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow && !negative) {
      out = magnitude;
      return true;
    }
    // Only negative numbers get here without overflow. The limit admits -9223372036854775808, and
    // negating in unsigned arithmetic avoids signed overflow for it.
    if (!overflow && magnitude <= std::uint64_t{1} << 63) {
      out = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
    // Integers beyond 64 bits are kept as floating point.
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // An out-of-range report covers both ends, so the magnitude decides: 1e400 is an error, while
    // 1e-400 becomes zero and keeps its sign.
    if (leading_exponent(token) >= 0) return fail_at(pos_, "number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != token.data() + token.size()) {
    return fail_at(pos_, "invalid number");
  }
  out = value;
  return true;
}

// The first letter selects the word, so callers must have seen t, f or n. What follows the word is
// left to the caller: in "[truex]" the literal reads as true and read_items then rejects the x.
bool JsonReader::read_literal(JsonValue& out) {
  const unsigned char c = peek();
  const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  for (char expected : word) {
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (static_cast<char>(peek()) != expected) return fail_here("expected ident");
    ++pos_;
  }
  if (c == 'n')
    out = nullptr;
  else
    out = c == 't';
  return true;
}

}  // namespace kav_binary
