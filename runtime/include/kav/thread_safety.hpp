// Clang's thread-safety annotations: with -Wthread-safety the compiler checks that guarded data is
// touched, and functions that need a lock are called, only with that lock held. Other compilers see
// plain mutexes and locks.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KAV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KAV_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KAV_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KAV_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KAV_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KAV_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KAV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KAV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KAV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KAV_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace kav {

// A standard mutex the analysis knows as a capability. native() is for condition variables.
template <class M>
class CAPABILITY("mutex") BasicMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  M& native() { return m_; }

 private:
  M m_;
};

using Mutex = BasicMutex<std::mutex>;
// The analysis does not model recursion: a function that takes the lock again while holding it is
// reported, so every such path is a deliberate exception.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a mutex for its scope, with unlock() and lock() in between as std::unique_lock has. native()
// is the std::unique_lock for a condition variable's wait, which holds the mutex again on return.
template <class M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(BasicMutex<M>& m) ACQUIRE(m) : l_(m.native()) {}
  // Takes over a mutex the caller has locked.
  UniqueLock(BasicMutex<M>& m, std::adopt_lock_t) REQUIRES(m) : l_(m.native(), std::adopt_lock) {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  ~UniqueLock() RELEASE() {}
  void lock() ACQUIRE() { l_.lock(); }
  void unlock() RELEASE() { l_.unlock(); }
  std::unique_lock<M>& native() { return l_; }

 private:
  std::unique_lock<M> l_;
};

}  // namespace kav
