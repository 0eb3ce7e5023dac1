// Intrusive shared references for the device layer's records (contexts, streams, modules).
//
// The host and the plug-in exchange these records across the plug-in border, each side running its own
// copy of the device layer. A record therefore carries its count inside itself, and whoever drops the
// last reference runs the record's release steps with its own, non-virtual code: `T::destroy_shared`,
// a static member that the record type defines out of line in the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace devkin {

// Base of every shared record: the reference count, which starts at 1 for the creator's reference.
class RefCounted {
 public:
  RefCounted() noexcept = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  // Current number of references. Only a snapshot; meant for diagnostics and tests.
  std::uint64_t ref_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

 protected:
  ~RefCounted() = default;

 private:
  template <class T>
  friend class Shared;

  // A count this high can only come from leaked references; going on would risk a wrap to 0 and a
  // release while references are still live, so the process ends instead.
  static constexpr std::uint64_t kMaxRefs = std::uint64_t{1} << 62;

  void add_ref() const noexcept {
    if (refs_.fetch_add(1, std::memory_order_relaxed) >= kMaxRefs) std::abort();
  }
  // True when the caller held the last reference.
  bool drop_ref() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_release) != 1) return false;
    // Pairs with the release decrements of the other holders: their writes happen before the release.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  mutable std::atomic<std::uint64_t> refs_{1};
};

// One shared reference to a record T derived from RefCounted. T must provide
// `static void destroy_shared(T* last) noexcept`, which runs the release steps and frees the record.
// A Shared may be empty (default-constructed or moved from); every other operation needs a record.
template <class T>
class Shared {
 public:
  Shared() noexcept = default;

  // Takes over one reference that the caller owns, e.g. one that arrived as a raw pointer.
  static Shared adopt(T* raw) noexcept {
    Shared s;
    s.ptr_ = raw;
    return s;
  }

  // Takes one more reference to a record that the caller reaches through a reference it holds.
  static Shared retain(T* raw) noexcept {
    if (raw != nullptr) raw->add_ref();
    return adopt(raw);
  }

  Shared(const Shared& other) noexcept : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->add_ref();
  }
  Shared(Shared&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Shared& operator=(const Shared& other) noexcept {
    Shared copy(other);
    swap(copy);
    return *this;
  }
  Shared& operator=(Shared&& other) noexcept {
    Shared moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Shared() { reset(); }

  // Gives up this reference, leaving the handle empty.
  void reset() noexcept {
    if (T* p = std::exchange(ptr_, nullptr); p != nullptr && p->drop_ref()) T::destroy_shared(p);
  }

  // Hands the reference out as a raw pointer without dropping it; the handle is empty afterwards.
  [[nodiscard]] T* into_raw() && noexcept { return std::exchange(ptr_, nullptr); }

  void swap(Shared& other) noexcept { std::swap(ptr_, other.ptr_); }

  T* get() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // True when both handles refer to the very same record.
  friend bool same_record(const Shared& a, const Shared& b) noexcept { return a.ptr_ == b.ptr_; }

 private:
  T* ptr_ = nullptr;
};

}  // namespace devkin
