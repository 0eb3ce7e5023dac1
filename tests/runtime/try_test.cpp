#include "kav/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace probe {

// An error type of another layer, converted the way the device layer's DriverError is.
struct Code {
  int value;
};
kav::ErrorPtr to_error(Code code) { return kav::Error::with_payload(code, "code " + std::to_string(code.value)); }

}  // namespace probe

namespace {

// Runs `expr`'s result through KAV_TRY and records whether the code after it ran.
template <class R>
kav::Result<int> take(R result, bool& went_on) {
  KAV_TRY(value, std::move(result));
  went_on = true;
  return *value;
}

template <class R>
kav::Result<void> take_void(R result, bool& went_on) {
  KAV_TRY_VOID(std::move(result));
  went_on = true;
  return {};
}

TEST(Try, BindsTheValueOrPassesTheErrorOn) {
  // A move-only value is moved out of the result.
  bool went_on = false;
  auto value = take(tl::expected<std::unique_ptr<int>, probe::Code>(std::make_unique<int>(7)), went_on);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(went_on);

  // An Error passes on as the same object.
  kav::ErrorPtr error(new kav::Error("disk gone"));
  const kav::Error* const original = error.get();
  went_on = false;
  auto passed = take(kav::Result<std::unique_ptr<int>>(tl::unexpected(std::move(error))), went_on);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().get(), original);
  EXPECT_FALSE(went_on);

  // Another error type becomes the Error its own to_error makes.
  went_on = false;
  auto converted = take(tl::expected<std::unique_ptr<int>, probe::Code>(tl::unexpected(probe::Code{700})), went_on);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error()->message(), "code 700");
  ASSERT_NE(converted.error()->payload<probe::Code>(), nullptr);
  EXPECT_EQ(converted.error()->payload<probe::Code>()->value, 700);
  EXPECT_FALSE(went_on);
}

TEST(Try, VoidResultsPassOnTheSameWay) {
  const struct {
    const char* name;
    bool fails;
    bool foreign;
  } cases[] = {{"success", false, false}, {"Error", true, false}, {"foreign error", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool went_on = false;
    kav::Result<void> r;
    if (!c.fails)
      r = take_void(tl::expected<void, probe::Code>(), went_on);
    else if (c.foreign)
      r = take_void(tl::expected<void, probe::Code>(tl::unexpected(probe::Code{3})), went_on);
    else
      r = take_void(kav::Result<void>(kav::fail("no device")), went_on);
    EXPECT_EQ(r.has_value(), !c.fails);
    EXPECT_EQ(went_on, !c.fails);
    if (c.fails) EXPECT_EQ(r.error()->message(), c.foreign ? "code 3" : "no device");
  }
}

}  // namespace
