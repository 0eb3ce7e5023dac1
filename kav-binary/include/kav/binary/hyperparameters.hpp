// The hyperparameter map and its reader.
//
// The reader is a strict JSON reader for one top-level object. Its rules and texts:
//   - whitespace is space, tab, line feed and carriage return, nothing else;
//   - empty or all-whitespace text is "EOF while parsing a value";
//   - a top-level value other than an object is "invalid type: <what was found>, expected a map";
//     a byte that starts no value is "expected value";
//   - every object or array, the top-level object included, takes one unit of a budget of 128 while it
//     is open; opening one that would leave 0 is "recursion limit exceeded" (so 127 may be open);
//   - a repeated key keeps its last value; the earlier value is released;
//   - anything but whitespace after the closing brace is "trailing characters".
// Text is taken as bytes: its encoding is the caller's guarantee and is not checked.
//
// Positions: an error is reported at the byte where it was detected, as a 1-based line and the 1-based
// column of that byte within its line; at the end of the text it is the column of the last byte read
// (0 on an empty line). A line feed ends a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kav_binary {

using JsonValue = nlohmann::json;

// Keys in byte-wise order: the map compares std::string keys through char_traits<char>, which compares
// as unsigned bytes. Nested objects use the same map type.
using HyperparameterMap = JsonValue::object_t;

struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // Error("<message, quoted and escaped>", line: L, column: C)
  std::string debug_string() const;
};

// Reads one hyperparameter text. The reader owns a working buffer for decoding escaped strings; it is
// released with the reader.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) noexcept : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The map, or the first error. The reader is spent afterwards.
  tl::expected<HyperparameterMap, JsonError> read_map();

 private:
  // Each step returns false after recording the first error; nothing is read after that.
  // `consumed` counts the bytes read, the offending one included.
  bool fail_at(std::size_t consumed, std::string message);
  bool fail_here(std::string message) { return fail_at(pos_ + 1, std::move(message)); }
  bool fail_eof(std::string message) { return fail_at(text_.size(), std::move(message)); }

  bool at_end() const noexcept { return pos_ >= text_.size(); }
  unsigned char peek() const noexcept { return static_cast<unsigned char>(text_[pos_]); }
  void skip_whitespace() noexcept;

  bool read_value(JsonValue& out);
  bool read_object(JsonValue& out);
  bool read_array(JsonValue& out);
  bool open_nesting();
  void close_nesting() noexcept { ++depth_budget_; }
  bool read_string(std::string& out);
  bool read_hex4(std::uint32_t& out);
  bool read_number(JsonValue& out);
  bool read_literal(JsonValue& out);
  template <class ReadItem>
  bool read_items(char close, const char* eof_message, const char* separator_message, ReadItem read_item);
  bool read_entries(HyperparameterMap& map);
  bool invalid_top_level_type(std::size_t start);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t depth_budget_ = 128;
  std::string scratch_;
  JsonError error_;
};

}  // namespace kav_binary
