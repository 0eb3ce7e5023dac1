// Environment lookup: the variable's text, or an error when it is unset or not UTF-8.
#include "kav/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kName = "KAV_ENV_TEST_VARIABLE";

TEST(EnvVar, ReturnsTheTextOrAnErrorWhenUnsetOrNotUtf8) {
  const struct {
    const char* value;  // null: unset
    bool ok;
  } cases[] = {
      {"16", true},
      {"", true},
      {" spaced\ttext\n", true},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", true},  // two-, three- and four-byte forms
      {"\xf4\x8f\xbf\xbf", true},                                  // U+10FFFF
      {nullptr, false},
      {"\xff", false},
      {"abc\x80", false},           // a lone continuation byte
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},          // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv(kName, c.value, 1);
    else
      unsetenv(kName);
    const kav::Result<std::string> text = kav::env_var(kName);
    ASSERT_EQ(text.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(*text, c.value);
    else
      EXPECT_EQ(text.error()->message(),
                c.value ? "environment variable was not valid unicode" : "environment variable not found");
  }
  unsetenv(kName);
}

TEST(EnvVar, ANameWithANulByteIsNeverFound) {
  setenv("KAV_ENV_TEST", "x", 1);
  const kav::Result<std::string> text = kav::env_var(std::string_view("KAV_ENV_TEST\0ignored", 20));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error()->message(), "environment variable not found");
  EXPECT_EQ(*kav::env_var("KAV_ENV_TEST"), "x");
  unsetenv("KAV_ENV_TEST");
}

}  // namespace
