/*
 * Runs JSON texts through JsonReader::read_map and checks either the resulting map or the exact
 * error with its line and column. Accepted texts are compared as JSON values, with separate tests
 * for what that comparison does not show: the signedness of integers and the order of keys. The
 * nesting limit is probed from both sides, at 126 arrays inside the object and at 127. The last
 * test fixes the debug form of an error, which callers print in diagnostics.
 */
#include "kav/binary/hyperparameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kav_binary::HyperparameterMap;
using kav_binary::JsonError;
using kav_binary::JsonReader;
using kav_binary::JsonValue;

// Builds a new reader for each text, so no position or nesting level carries over between cases.
tl::expected<HyperparameterMap, JsonError> read(std::string_view text) { return JsonReader(text).read_map(); }

std::string nested_arrays(int levels) { return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}"; }

TEST(HyperparameterReader, AcceptsObjects) {
  struct Case {
    std::string text;
    JsonValue expected;
  };
  const std::vector<Case> cases = {
      {" \t\r\n{}\n ", JsonValue::object()},
      {R"({"a":1,"a":2})", {{"a", 2}}},
      {R"({"a":{"x":true,"x":null}})", {{"a", {{"x", nullptr}}}}},
      // The earlier values own heap memory; the sanitizer build sees them released.
      {R"({"a":[1,2,3],"a":{"b":["long enough to need the heap"],"b":[4]}})", {{"a", {{"b", {4}}}}}},
      {R"({"s":"tab\t \"q\" \\ \/ \u00e9 \ud83d\ude00 end"})",
       {{"s", "tab\t \"q\" \\ / \xc3\xa9 \xf0\x9f\x98\x80 end"}}},
      {R"({"raw":"é"})", {{"raw", "\xc3\xa9"}}},
      // Each end of the one-, two-, three- and four-byte forms.
      {R"({"s":"\u007f|\u0080|\u07ff|\u0800|\u20ac|\ufffd|\uffff|\ud800\udc00|\udbff\udfff"})",
       {{"s",
         "\x7f|\xc2\x80|\xdf\xbf|\xe0\xa0\x80|\xe2\x82\xac|\xef\xbf\xbd|\xef\xbf\xbf|\xf0\x90\x80\x80|"
         "\xf4\x8f\xbf\xbf"}}},
      {R"({"n":[0,-0,18446744073709551615,-9223372036854775808,1.5,-2.5e-3,1E2,1e-400]})",
       {{"n", {0u, 0, 18446744073709551615u, INT64_MIN, 1.5, -2.5e-3, 100.0, 0.0}}}},
      {R"({"big":18446744073709551616})", {{"big", 18446744073709551616.0}}},
      {R"({ "a" : [ ] , "b" : { } })", {{"a", JsonValue::array()}, {"b", JsonValue::object()}}},
      {nested_arrays(126), {{"a", JsonValue::parse(std::string(126, '[') + std::string(126, ']'))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = read(c.text);
    ASSERT_TRUE(result.has_value()) << result.error().debug_string();
    // Numbers of different JSON types compare equal when their values match, so this check cannot
    // tell 7 from 7u; the next test does.
    EXPECT_EQ(JsonValue(*result), c.expected);
  }
}

TEST(HyperparameterReader, IntegersKeepTheirSignedness) {
  auto result = read(R"({"u":7,"i":-7})");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->at("u").is_number_unsigned());
  // is_number_integer is also true for unsigned values, hence the second condition.
  EXPECT_TRUE(result->at("i").is_number_integer() && !result->at("i").is_number_unsigned());
}

TEST(HyperparameterReader, KeysInByteOrder) {
  // Bytes compare as unsigned: "B" is 0x42, "a" 0x61, "~" 0x7e and the accented key starts with
  // 0xc3, so it comes last. A signed comparison would put it before "B".
  auto result = read("{\"b\":1,\"\xc3\xa9\":2,\"B\":3,\"~\":4,\"a\":5,\"\":6,\"ab\":7}");
  ASSERT_TRUE(result.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : *result) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "~", "\xc3\xa9"}));
}

TEST(HyperparameterReader, RejectsWithPosition) {
  struct Case {
    std::string text;
    std::string message;
    std::uint64_t line;
    std::uint64_t column;
  };
  // Columns count bytes, and a newline moves to the next line at column 0: in "  \n\t " the tab
  // and space after it give 2, 2, while a raw newline inside a string is itself the error, at 2,
  // 0. A wrong top-level type is reported at the value's first byte; if that value cannot be read
  // in full, as with "tru", the message names only its kind.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value", 1, 0},
      {"  \n\t ", "EOF while parsing a value", 2, 2},
      {"[]", "invalid type: sequence, expected a map", 1, 1},
      {"  \"x\"", "invalid type: string \"x\", expected a map", 1, 3},
      {"5", "invalid type: integer `5`, expected a map", 1, 1},
      {"-12", "invalid type: integer `-12`, expected a map", 1, 1},
      {"-1.5", "invalid type: floating point `-1.5`, expected a map", 1, 1},
      {"true", "invalid type: boolean `true`, expected a map", 1, 1},
      {"\nnull", "invalid type: null, expected a map", 2, 1},
      {" \"ab", "invalid type: string, expected a map", 1, 2},
      {"tru", "invalid type: boolean, expected a map", 1, 1},
      {"nul", "invalid type: null, expected a map", 1, 1},
      {"-x", "invalid type: number, expected a map", 1, 1},
      {"1e400", "invalid type: number, expected a map", 1, 1},
      {"x", "expected value", 1, 1},
      {"\f{}", "expected value", 1, 1},
      {"\xef\xbb\xbf{}", "expected value", 1, 1},
      {"{} a", "trailing characters", 1, 4},
      {"{}\n}", "trailing characters", 2, 1},
      {"{}{}", "trailing characters", 1, 3},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({1:2})", "key must be a string", 1, 2},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {R"({"a":[1,]})", "trailing comma", 1, 9},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {R"({"a":[1 2]})", "expected `,` or `]`", 1, 9},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a":1)", "EOF while parsing an object", 1, 6},
      {R"({"a":[1)", "EOF while parsing a list", 1, 7},
      {R"({"a)", "EOF while parsing a string", 1, 3},
      {R"({"a":"\q"})", "invalid escape", 1, 8},
      {R"({"a":"\u12g4"})", "invalid escape", 1, 11},
      {R"({"a":"\ud800"})", "lone leading surrogate in hex escape", 1, 12},
      {R"({"a":"\ud800\u0041"})", "lone leading surrogate in hex escape", 1, 18},
      {R"({"a":"\udc00"})", "lone trailing surrogate in hex escape", 1, 12},
      {"{\"a\":\"x\ny\"}", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {R"({"a":01})", "invalid number", 1, 7},
      {R"({"a":-})", "invalid number", 1, 7},
      {R"({"a":1.})", "invalid number", 1, 8},
      {R"({"a":1e+})", "invalid number", 1, 9},
      {R"({"a":.5})", "expected value", 1, 6},
      {R"({"a":1e999})", "number out of range", 1, 10},
      {R"({"a":tru})", "expected ident", 1, 9},
      {R"({"a":nul)", "EOF while parsing a value", 1, 8},
      {R"({"a":NaN})", "expected value", 1, 6},
      {nested_arrays(127), "recursion limit exceeded", 1, 5 + 127},
      {"{\"a\":" + std::string(1000, '['), "recursion limit exceeded", 1, 5 + 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = read(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().column, c.column);
  }
}

TEST(HyperparameterReader, NestingBudgetIsRestoredWhenContainersClose) {
  // Many closed siblings at depth 126 never add up: only what is open at once counts.
  std::string deep = std::string(125, '[') + "[],[],[]" + std::string(125, ']');
  // The object, 125 arrays and one empty sibling make 127 open containers, exactly the limit. A
  // level not given back on closing would make the second sibling fail, or "b" after "a".
  auto result = read("{\"a\":" + deep + ",\"b\":" + deep + "}");
  EXPECT_TRUE(result.has_value()) << result.error().debug_string();
}

TEST(HyperparameterReader, DebugFormQuotesTheMessage) {
  const JsonError plain{"trailing characters", 1, 4};
  EXPECT_EQ(plain.debug_string(), R"(Error("trailing characters", line: 1, column: 4))");
  const JsonError quoted{"invalid type: string \"a\\b\n\x01\", expected a map", 12, 30};
  EXPECT_EQ(quoted.debug_string(),
            R"(Error("invalid type: string \"a\\b\n\u{1}\", expected a map", line: 12, column: 30))");
}

}  // namespace
