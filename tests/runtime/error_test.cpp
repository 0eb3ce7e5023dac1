/*
 * Checks how errors chain, carry typed payloads and travel inside a Result. An ErrorPtr owns its
 * error, and wrapping it moves it into the new error as the cause.
 */
#include "kav/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Code {
  std::uint32_t value;
};

TEST(Error, CauseChainAndText) {
  kav::ErrorPtr inner(new kav::Error("disk gone"));
  kav::ErrorPtr outer = kav::Error::context(std::move(inner), "saving failed");
  EXPECT_EQ(outer->message(), "saving failed");
  ASSERT_NE(outer->cause(), nullptr);
  EXPECT_EQ(outer->cause()->message(), "disk gone");
  EXPECT_EQ(outer->cause()->cause(), nullptr);
  EXPECT_EQ(outer->to_string(), "saving failed: disk gone");
}

TEST(Error, PayloadIsRecoverableByTypeOnly) {
  kav::ErrorPtr e = kav::Error::with_payload(Code{700}, "launch failed");
  ASSERT_NE(e->payload<Code>(), nullptr);
  EXPECT_EQ(e->payload<Code>()->value, 700u);
  EXPECT_EQ(e->payload<int>(), nullptr);

  kav::ErrorPtr wrapped = kav::Error::context(std::move(e), "solve failed");
  // payload looks only at the outer error, while find_payload follows the causes down to the one
  // that holds a Code.
  EXPECT_EQ(wrapped->payload<Code>(), nullptr);
  ASSERT_NE(wrapped->find_payload<Code>(), nullptr);
  EXPECT_EQ(wrapped->find_payload<Code>()->value, 700u);
}

TEST(Error, DeletedThroughBasePointer) {
  // The host releases errors made by the plug-in through Error*; the payload must go with it.
  static int destroyed = 0;
  struct Tracked {
    Tracked() = default;
    // Moving marks the source as not live, so the temporaries passed through with_payload do not
    // count and `destroyed` reaches 1 only through the stored payload.
    Tracked(Tracked&& o) noexcept : live(o.live) { o.live = false; }
    ~Tracked() { destroyed += live ? 1 : 0; }
    bool live = true;
  };
  // release gives up ownership, which makes the delete below the only one.
  kav::Error* raw = kav::Error::with_payload(Tracked{}, "x").release();
  delete raw;
  EXPECT_EQ(destroyed, 1);
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int v) -> kav::Result<int> {
    if (v % 2 != 0) return kav::fail("odd");
    return v / 2;
  };
  EXPECT_EQ(*half(8), 4);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->message(), "odd");
}

}  // namespace
