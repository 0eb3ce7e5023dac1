// Shared references and the poisoning reader/writer lock, on their own.
#include <gtest/gtest.h>

#include "devkin/rwlock.hpp"
#include "devkin/shared.hpp"
#include "kav/fault.hpp"
#include "support/capture.hpp"

namespace {

// Counts how often the shared handles give up their last reference. The counter is static and
// outlives each test, so tests set it to 0 before use. destroy_shared owns the record at that
// point and has to delete it.
struct Record : devkin::RefCounted {
  static inline int released = 0;
  static void destroy_shared(Record* last) noexcept {
    ++released;
    delete last;
  }
};

TEST(SharedTest, LastReferenceRunsTheReleaseOnce) {
  Record::released = 0;
  // adopt takes over the reference a new record starts with and does not add one, so the copy
  // below brings the count to 2.
  auto a = devkin::Shared<Record>::adopt(new Record);
  auto b = a;
  EXPECT_EQ(a->ref_count(), 2u);
  // A move hands over b's reference: b becomes empty and the count stays at 2.
  devkin::Shared<Record> c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(a->ref_count(), 2u);
  a.reset();
  EXPECT_EQ(Record::released, 0);
  c = devkin::Shared<Record>();
  EXPECT_EQ(Record::released, 1);
}

TEST(SharedTest, RawPointerCarriesOneReferenceAcross) {
  Record::released = 0;
  auto a = devkin::Shared<Record>::adopt(new Record);
  auto second = a;
  // into_raw empties the handle without lowering the count, so the raw pointer now stands for one
  // reference that somebody must adopt later.
  Record* raw = std::move(second).into_raw();
  EXPECT_FALSE(second);
  EXPECT_EQ(raw->ref_count(), 2u);
  a.reset();
  EXPECT_EQ(Record::released, 0);
  auto back = devkin::Shared<Record>::adopt(raw);
  // adopt took over the reference the raw pointer carried, while retain adds a new one: 1 becomes
  // 2. Adopting twice would release the record twice.
  auto retained = devkin::Shared<Record>::retain(raw);
  EXPECT_EQ(raw->ref_count(), 2u);
  EXPECT_TRUE(same_record(back, retained));
  back.reset();
  retained.reset();
  EXPECT_EQ(Record::released, 1);
}

TEST(RwLockTest, FaultWhileHeldPoisonsForLaterUsers) {
  // A fault under a read guard has to poison the lock just as one under a write guard does.
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "write guard" : "read guard");
    devkin::RwLock<int> lock(5);
    EXPECT_EQ(**lock.read(), 5);
    kav_test::Capture captured(STDERR_FILENO);
    try {
      if (writer) {
        auto guard = lock.write();
        **guard = 6;
        kav::fault("fault inside the critical section");
      } else {
        auto guard = lock.read();
        kav::fault("fault inside the critical section");
      }
    } catch (const kav::Fault&) {
    }
    (void)captured.text();
    EXPECT_TRUE(lock.is_poisoned());
    EXPECT_FALSE(lock.read());
    EXPECT_FALSE(lock.write());
    EXPECT_EQ(lock.read().error().debug(), "PoisonError { .. }");
  }
}

TEST(RwLockTest, GuardTakenDuringAnUnwindingFaultDoesNotPoisonWhenReleasedInIt) {
  devkin::RwLock<int> lock(1);
  struct Cleanup {
    devkin::RwLock<int>* lock;
    ~Cleanup() {
      // Clean-up code that locks and unlocks while a fault unwinds leaves the lock intact.
      auto guard = lock->write();
      **guard = 2;
    }
  };
  kav_test::Capture captured(STDERR_FILENO);
  try {
    // The object must exist before the fault, so that its destructor takes and releases the write
    // guard while the exception is already in flight. A guard poisons only for a fault that begins
    // while it is held.
    Cleanup cleanup{&lock};
    kav::fault("unwinding");
  } catch (const kav::Fault&) {
  }
  (void)captured.text();
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(**lock.read(), 2);
}

}  // namespace
