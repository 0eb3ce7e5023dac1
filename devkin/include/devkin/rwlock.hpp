// A reader/writer lock around one value that remembers faults.
//
// A fault unwinds as an exception. When it passes a guard that still holds the lock, the value may be
// half-updated, so the guard marks the lock poisoned on its way out; every later read() or write()
// then reports PoisonError instead of handing out the value. Read guards poison too: a fault that
// leaves any critical section means the invariant around the value was not kept, and nothing can
// tell a harmless one apart.
#pragma once

#include <atomic>
#include <exception>
#include <shared_mutex>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace devkin {

// The error of a poisoned lock. Its debug form is the text that faults quote.
struct PoisonError {
  std::string debug() const { return "PoisonError { .. }"; }
};

template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), unwinding_(other.unwinding_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { unlock(); }
    const T& operator*() const noexcept { return lock_->value_; }
    const T* operator->() const noexcept { return &lock_->value_; }
    // Releases the lock before the guard goes out of scope.
    void unlock() noexcept {
      if (const RwLock* l = std::exchange(lock_, nullptr)) {
        l->poison_if_unwinding(unwinding_);
        l->mutex_.unlock_shared();
      }
    }

   private:
    friend class RwLock;
    explicit ReadGuard(const RwLock* lock) noexcept : lock_(lock), unwinding_(std::uncaught_exceptions()) {}
    const RwLock* lock_;
    int unwinding_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), unwinding_(other.unwinding_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }
    T& operator*() const noexcept { return lock_->value_; }
    T* operator->() const noexcept { return &lock_->value_; }
    void unlock() noexcept {
      if (const RwLock* l = std::exchange(lock_, nullptr)) {
        l->poison_if_unwinding(unwinding_);
        l->mutex_.unlock();
      }
    }

   private:
    friend class RwLock;
    explicit WriteGuard(const RwLock* lock) noexcept : lock_(lock), unwinding_(std::uncaught_exceptions()) {}
    const RwLock* lock_;
    int unwinding_;
  };

  // Shared access, or PoisonError (with the lock not held) when a fault left the lock held earlier.
  // Like any lock, a const one still hands out its value for writing.
  tl::expected<ReadGuard, PoisonError> read() const {
    mutex_.lock_shared();
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock_shared();
      return tl::unexpected(PoisonError{});
    }
    return ReadGuard(this);
  }

  // Exclusive access, or PoisonError as for read().
  tl::expected<WriteGuard, PoisonError> write() const {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      return tl::unexpected(PoisonError{});
    }
    return WriteGuard(this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  // A guard made before an exception started and dropped while it unwinds was left by a fault.
  void poison_if_unwinding(int unwinding_at_lock) const noexcept {
    if (std::uncaught_exceptions() > unwinding_at_lock) poisoned_.store(true, std::memory_order_relaxed);
  }

  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  mutable T value_{};
};

}  // namespace devkin
