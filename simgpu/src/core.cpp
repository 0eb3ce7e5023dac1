#include "core.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "simgpu/control.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMGPU_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define SIMGPU_TSAN 1
#endif
#endif

namespace simgpu {

State& state() {
  // Never destroyed: stream workers may still be parked when the process exits.
  static State* s = new State;
  return *s;
}

// ---- call log and failure injection -------------------------------------------------------------

namespace {

// A long run (a whole solve on simgpu) must not grow the log without bound.
constexpr size_t kLogCapacity = size_t{1} << 20;

// An injected failure, counted down from the request: the next `skip` calls pass, then `remaining`
// calls fail (0: every later call).
struct Injection {
  uint64_t skip;
  uint64_t remaining;
  int code;
};

// Call counts, one slot per entry-point name. Every call counts, also with the log off, so the slot is
// found without a lock: keyed by the address of the name, a string literal of the library, in an
// open-addressed table that only ever gains keys. cuda.h declares fewer than 1000 entry points.
struct CountSlot {
  std::atomic<const char*> name{nullptr};
  std::atomic<uint64_t> count{0};
};
constexpr size_t kCountSlots = 2048;

struct CallTable {
  kav::Mutex mu;
  // Set while the log is on or a failure is injected: only then does a call take the lock.
  std::atomic<bool> active{true};
  bool log_enabled GUARDED_BY(mu) = true;
  std::vector<std::string> log GUARDED_BY(mu);
  std::unordered_map<std::string, std::vector<Injection>> injections GUARDED_BY(mu);
  std::atomic<uint32_t> delay_us{0};
  CountSlot counts[kCountSlots];

  void update_active() REQUIRES(mu) { active.store(log_enabled || !injections.empty(), std::memory_order_release); }

  void count(const char* name) {
    size_t h = (reinterpret_cast<uintptr_t>(name) >> 3) * 0x9e3779b97f4a7c15ull >> 53;  // 11 bits
    for (size_t i = 0; i < kCountSlots; ++i) {
      CountSlot& s = counts[(h + i) & (kCountSlots - 1)];
      const char* k = s.name.load(std::memory_order_acquire);
      if (k == nullptr) {
        if (s.name.compare_exchange_strong(k, name, std::memory_order_acq_rel)) k = name;
      }
      if (k == name) {
        s.count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  // Sums by text: the same name may sit at two addresses when two files spell the literal.
  uint64_t count_of(const char* name) const {
    uint64_t n = 0;
    for (const CountSlot& s : counts) {
      const char* k = s.name.load(std::memory_order_acquire);
      if (k && strcmp(k, name) == 0) n += s.count.load(std::memory_order_relaxed);
    }
    return n;
  }
  void clear_counts() {
    for (CountSlot& s : counts) s.count.store(0, std::memory_order_relaxed);
  }
};

CallTable& calls() {
  static CallTable* t = new CallTable;
  return *t;
}

std::string vformat(const char* fmt, va_list ap) {
  char buf[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string s(n + 1, '\0');
  vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(n);
  return s;
}

}  // namespace

Call::Call(const char* name, const char* fmt, ...) : name_(name) {
  CallTable& t = calls();
  t.count(name);
  if (!t.active.load(std::memory_order_acquire)) return;
  kav::UniqueLock<std::mutex> l(t.mu);
  auto it = t.injections.empty() ? t.injections.end() : t.injections.find(name);
  if (it != t.injections.end()) {
    // Every injection for the name sees the call; the earliest one in range decides it.
    auto& v = it->second;
    for (size_t i = 0; i < v.size();) {
      Injection& j = v[i];
      if (j.skip > 0) {
        --j.skip;
        ++i;
        continue;
      }
      if (!injected_) {
        injected_ = true;
        code_ = j.code;
      }
      if (j.remaining > 0 && --j.remaining == 0)
        v.erase(v.begin() + static_cast<ptrdiff_t>(i));
      else
        ++i;
    }
    if (v.empty()) {
      t.injections.erase(it);
      t.update_active();
    }
  }
  log_ = t.log_enabled;
  if (log_ && fmt) {
    va_list ap;
    va_start(ap, fmt);
    args_ = vformat(fmt, ap);
    va_end(ap);
  }
}

CUresult Call::injected_result() {
  std::string save = out_;
  out_.clear();
  CUresult rc = done(static_cast<CUresult>(code_));
  out_ = save;
  return rc;
}

void Call::out(const char* fmt, ...) {
  if (!log_) return;
  va_list ap;
  va_start(ap, fmt);
  if (!out_.empty()) out_ += ", ";
  out_ += vformat(fmt, ap);
  va_end(ap);
}

CUresult Call::done(CUresult rc) {
  if (!log_) return rc;
  std::string e;
  e.reserve(64);
  e += name_;
  e += '(';
  e += args_;
  e += ") = ";
  e += std::to_string(static_cast<int>(rc));
  if (injected_) e += " (injected)";
  if (!out_.empty() && rc == CUDA_SUCCESS) {
    e += " -> ";
    e += out_;
  }
  CallTable& t = calls();
  kav::UniqueLock<std::mutex> l(t.mu);
  if (t.log_enabled && t.log.size() < kLogCapacity) t.log.push_back(std::move(e));
  return rc;
}

// ---- streams -------------------------------------------------------------------------------------

namespace {
inline void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
// The queue lock is held for a few instructions at a time by the host thread that enqueues and the
// worker that dequeues. Sleeping on it would make every unlock on the other side a wake-up system
// call, so a contender spins a little before it blocks.
void lock_briefly(kav::Mutex& m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; !m.try_lock(); ++i) {
    if (i == 256) return m.lock();
    cpu_relax();
  }
}
using StreamLock = kav::UniqueLock<std::mutex>;
}  // namespace

bool Marker::reached() const { return !stream || stream->completed.load(std::memory_order_acquire) >= seq; }

void wait_marker(const Marker& m) {
  if (m.reached()) return;
  // A short spin first: an empty kernel completes in a few microseconds, far less than a wake-up.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 32; ++i) cpu_relax();
    if (m.reached()) return;
  }
  Stream& s = *m.stream;
  std::unique_lock<std::mutex> l(s.done_mu);
  for (;;) {
    // Publish the wake-up point, then look again: the worker stores `completed` before it reads
    // `wake_at`, so one of the two sides sees the other (both sequentially consistent).
    uint64_t cur = s.wake_at.load();
    if (m.seq < cur) s.wake_at.store(m.seq);
    if (s.completed.load() >= m.seq) return;
    s.done_cv.wait(l);
  }
}

void stream_delay() {
  uint32_t us = calls().delay_us.load(std::memory_order_relaxed);
  if (us) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

Stream::~Stream() {
  if (worker.joinable()) worker.detach();  // only reachable for a worker that ends itself
}

Marker Stream::enqueue(std::function<void()> work, std::vector<Marker> deps) {
  uint64_t seq;
  {
    lock_briefly(mu);
    StreamLock l(mu, std::adopt_lock);
    seq = ++enqueued;
    queue.push_back(Op{std::move(deps), std::move(work)});
    if (!worker.joinable() && !stopping) {
      auto self = shared_from_this();
      worker = std::thread([self] { self->run(); });
    }
  }
  cv.notify_one();
  return Marker{shared_from_this(), seq};
}

Marker Stream::tail() {
  StreamLock l(mu);
  return Marker{shared_from_this(), enqueued.load(std::memory_order_relaxed)};
}

bool Stream::idle() const {
  auto* self = const_cast<Stream*>(this);
  StreamLock l(self->mu);
  return completed.load(std::memory_order_acquire) >= enqueued.load(std::memory_order_relaxed);
}

void Stream::run() {
  uint64_t taken = 0;
  for (;;) {
    Op op;
    {
      // Spin briefly before parking so that back-to-back launches do not pay a wake-up each. The spin
      // reads the atomic count, not the queue: taking the lock there would contend with every enqueue.
      if (enqueued.load(std::memory_order_acquire) == taken) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (enqueued.load(std::memory_order_acquire) == taken && std::chrono::steady_clock::now() < until)
          for (int i = 0; i < 64; ++i) cpu_relax();
      }
      lock_briefly(mu);
      StreamLock l(mu, std::adopt_lock);
      while (queue.empty() && !stopping) cv.wait(l.native());
      if (queue.empty()) return;
      op = std::move(queue.front());
      queue.pop_front();
      ++taken;
    }
    for (auto& d : op.deps) wait_marker(d);
    stream_delay();
    if (op.work) op.work();
    op = Op{};  // release what the work held before completion is visible
    uint64_t done = completed.fetch_add(1) + 1;
    if (done >= wake_at.load()) {
      std::lock_guard<std::mutex> dl(done_mu);
      wake_at.store(UINT64_MAX);  // waiters still short of their point publish it again
      done_cv.notify_all();
    }
  }
}

void Stream::stop_and_join() {
  {
    StreamLock l(mu);
    stopping = true;
  }
  cv.notify_all();
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();
    else
      worker.join();
  }
}

std::shared_ptr<Stream> make_stream(Context* ctx, unsigned flags, bool is_null) {
  auto s = std::make_shared<Stream>();
  s->ctx = ctx;
  s->flags = flags;
  s->is_null = is_null;
  return s;
}

void retire_stream(const std::shared_ptr<Stream>& s) {
  State& st = state();
  {
    StreamLock l(s->mu);
    s->stopping = true;
  }
  s->cv.notify_all();
  if (s->worker.joinable()) st.graveyard.push_back(std::move(s->worker));
  auto& d = st.dying;
  d.erase(std::remove_if(d.begin(), d.end(), [](const std::shared_ptr<Stream>& x) { return x->idle(); }), d.end());
  d.push_back(s);
}

Marker enqueue_on(const std::shared_ptr<Stream>& s, std::function<void()> work, std::vector<Marker> deps) {
  // The legacy default stream waits for all blocking streams of its context and they wait for it.
  State& st = state();
  Lock l(state().mu);
  if (s->is_null) {
    for (auto& [p, other] : st.streams)
      if (other->ctx == s->ctx && other->flags == 0) deps.push_back(other->tail());
  } else if (s->flags == 0 && s->ctx->null_stream) {
    deps.push_back(s->ctx->null_stream->tail());
  }
  return s->enqueue(std::move(work), std::move(deps));
}

// ---- contexts ------------------------------------------------------------------------------------

namespace {
struct ThreadCtx {
  uint64_t generation = 0;
  std::vector<Context*> stack;
};
// Initial-exec: the few bytes go into the static TLS space that the C library keeps for loaded
// libraries, so no access calls __tls_get_addr. A dynamically allocated block would be found by
// the LeakSanitizer of clang 14 through a guess at the C library's block header that fails on
// blocks at 16 bytes past a page boundary, and its tracer then crashes at process exit.
thread_local ThreadCtx t_ctx __attribute__((tls_model("initial-exec")));
}  // namespace

std::vector<Context*>& ctx_stack() {
  uint64_t g = state().generation;
  if (t_ctx.generation != g) {
    t_ctx.generation = g;
    t_ctx.stack.clear();
  }
  return t_ctx.stack;
}

Context* current_ctx() {
  auto& s = ctx_stack();
  return s.empty() ? nullptr : s.back();
}

CUresult need_ctx(Context** out) {
  State& st = state();
  if (!st.initialized) return CUDA_ERROR_NOT_INITIALIZED;
  Context* c = current_ctx();
  if (!c || !st.contexts.count(c)) return CUDA_ERROR_INVALID_CONTEXT;
  if (!c->active) return CUDA_ERROR_CONTEXT_IS_DESTROYED;
  *out = c;
  return CUDA_SUCCESS;
}

std::shared_ptr<Stream> resolve_stream(CUstream h, CUresult* rc) {
  State& st = state();
  if (h == nullptr || h == CU_STREAM_LEGACY || h == CU_STREAM_PER_THREAD) {
    Context* c = current_ctx();
    if (!c || !st.contexts.count(c)) {
      *rc = CUDA_ERROR_INVALID_CONTEXT;
      return nullptr;
    }
    if (!c->active) {
      *rc = CUDA_ERROR_CONTEXT_IS_DESTROYED;
      return nullptr;
    }
    return c->null_stream;
  }
  auto it = st.streams.find(reinterpret_cast<Stream*>(h));
  if (it == st.streams.end()) {
    *rc = CUDA_ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return it->second;
}

// ---- memory --------------------------------------------------------------------------------------

// The allocation, of any kind, holding [ptr, ptr + bytes): the one with the last base at or below ptr.
static const Allocation* holding(uint64_t ptr, uint64_t bytes) REQUIRES(state().mu) {
  auto& m = state().allocations;
  auto it = m.upper_bound(ptr);
  if (it == m.begin()) return nullptr;
  const Allocation& a = std::prev(it)->second;
  if (ptr - a.base > a.size || bytes > a.size - (ptr - a.base)) return nullptr;
  return &a;
}

const Allocation* find_allocation(uint64_t ptr, uint64_t bytes) {
  const Allocation* a = holding(ptr, bytes);
  return a && a->kind != AllocKind::host_pinned ? a : nullptr;
}

bool is_pinned_host(const void* p, uint64_t bytes) {
  const Allocation* a = holding(reinterpret_cast<uint64_t>(p), bytes);
  return a && a->kind == AllocKind::host_pinned;
}

namespace {

// A private anonymous mapping ending at an inaccessible page, so a kernel reading past its buffer
// faults at once. Sizes are rounded to 16 bytes to keep 16-byte alignment; the rounding slack is not
// guarded. The mapping reserves no swap and its pages are zero until written.
bool map_device_bytes(uint64_t bytes, Allocation* a) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (bytes > UINT64_MAX - 2 * page) return false;
  uint64_t rounded = (bytes + 15) & ~uint64_t{15};
  uint64_t span = ((rounded + page - 1) / page) * page + page;
  void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  char* guard = static_cast<char*>(m) + span - page;
  if (mprotect(guard, page, PROT_NONE) != 0) return (void)munmap(m, span), false;  // unguarded: refuse it
  a->base = reinterpret_cast<uint64_t>(guard - rounded);
  a->map_base = m;
  a->map_size = span;
  return true;
}

}  // namespace

bool allocate_device_bytes(uint64_t bytes, Allocation* a) {
#ifdef SIMGPU_ASAN
  if (bytes <= kPatternFillLimit) {
    // The sanitizer's redzones catch a kernel's reads and writes past either end. Larger blocks are
    // mapped as without the sanitizer: its heap would write shadow memory for all of them.
    void* p = nullptr;
    if (posix_memalign(&p, 256, bytes ? bytes : 1) != 0) return false;
    a->base = reinterpret_cast<uint64_t>(p);
    a->map_base = p;
    a->map_size = 0;
  } else if (!map_device_bytes(bytes, a)) {
    return false;
  }
#else
  if (!map_device_bytes(bytes, a)) return false;
#endif
  a->size = bytes;
  // Fresh device memory is not zero on a GPU; a pattern makes reliance on zeroed memory visible.
  if (bytes <= kPatternFillLimit) memset(reinterpret_cast<void*>(a->base), 0xa5, bytes);
  return true;
}

void zero_device_bytes(const Allocation& a, void* p, uint64_t bytes) {
  // Below this, writing is cheaper than giving pages back and faulting them in again.
  constexpr uint64_t kReleaseFrom = 1u << 20;
  char* begin = static_cast<char*>(p);
  char* end = begin + bytes;
  if (a.map_size != 0 && bytes >= kReleaseFrom) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char* first = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1));
    char* last = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(end) & ~(page - 1));
    // A private anonymous page given back reads as zero from then on.
    if (first < last && madvise(first, static_cast<size_t>(last - first), MADV_DONTNEED) == 0) {
      memset(begin, 0, static_cast<size_t>(first - begin));
      memset(last, 0, static_cast<size_t>(end - last));
      return;
    }
  }
  memset(begin, 0, bytes);
}

void release_allocation(const Allocation& a) {
  State& st = state();
  switch (a.kind) {
    case AllocKind::device:
    case AllocKind::stream_ordered:
    case AllocKind::managed:
      if (a.map_size != 0)
        munmap(a.map_base, a.map_size);
      else
        free(a.map_base);  // the sanitizer's heap
      break;
    case AllocKind::host_pinned: free(a.map_base); return;
    case AllocKind::external: return;  // the mapping belongs to the external memory object
  }
  Device& d = st.devices[a.device];
  d.memory_used -= a.size;
  d.live_allocations -= 1;
}

// ---- kernels -------------------------------------------------------------------------------------

namespace {
std::atomic<unsigned> g_worker_request{0};
// The default size, looked up on first use after a reset (0: not yet).
std::atomic<unsigned> g_worker_default{0};

#ifndef SIMGPU_TSAN
struct Pool {
  kav::Mutex mu;
  unsigned threads GUARDED_BY(mu) = 0;
  std::shared_ptr<tbb::task_arena> arena GUARDED_BY(mu);
};
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}
#endif

// A count written in decimal digits only, at most `max`, as the settings read from the environment
// give them.
bool parse_count(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return false;
  }
  return true;
}

// The pool's size when no test has set one: "KAV_SIM_WORKERS", a count from 1 to kMaxWorkers, else one
// worker per hardware thread. Read once per reset, since the size is looked up at every launch; a
// setting that is not such a count ends the process rather than run with a pool the user did not ask
// for.
constexpr unsigned kMaxWorkers = 1024;
// Call counts and codes of "SIMGPU_FAIL_CALLS": up to nine digits, so a code fits the driver's int.
constexpr uint64_t kMaxFailCount = 999999999;
unsigned default_worker_threads() {
  const char* v = getenv("KAV_SIM_WORKERS");
  if (!v || !*v) return std::max(1u, std::thread::hardware_concurrency());  // reads /sys
  uint64_t n = 0;
  if (!parse_count(v, kMaxWorkers, n) || n == 0) {
    fprintf(stderr, "simgpu: KAV_SIM_WORKERS is \"%s\"; expected a number of worker threads from 1 to %u\n", v,
            kMaxWorkers);
    abort();
  }
  return static_cast<unsigned>(n);
}
}  // namespace

unsigned worker_threads() {
  unsigned n = g_worker_request.load(std::memory_order_relaxed);
  if (n != 0) return n;
  n = g_worker_default.load(std::memory_order_relaxed);
  if (n == 0) {
    n = default_worker_threads();
    g_worker_default.store(n, std::memory_order_relaxed);
  }
  return n;
}

namespace {
// The threads that run blocks, counted over every stream: a launch that runs on its stream's thread
// alone takes one permit, one spread over the pool takes them all. So kernels of several streams at
// once keep to the pool's size as well, as a shared machine's user who sets it expects.
struct Permits {
  kav::Mutex mu;
  std::condition_variable cv;
  unsigned taken GUARDED_BY(mu) = 0;
};
Permits& permits() {
  static Permits* p = new Permits;  // never destroyed: stream workers may still run at exit
  return *p;
}

class BlockRunners {
 public:
  BlockRunners(unsigned wanted, unsigned pool) : wanted_(wanted) {
    Permits& p = permits();
    kav::UniqueLock<std::mutex> l(p.mu);
    // A pool made smaller than what others hold admits again once it is idle.
    while (p.taken != 0 && p.taken + wanted > pool) p.cv.wait(l.native());
    p.taken += wanted;
  }
  ~BlockRunners() {
    Permits& p = permits();
    {
      kav::UniqueLock<std::mutex> l(p.mu);
      p.taken -= wanted_;
    }
    p.cv.notify_all();
  }
  BlockRunners(const BlockRunners&) = delete;
  BlockRunners& operator=(const BlockRunners&) = delete;

 private:
  unsigned wanted_;
};
}  // namespace

void run_kernel(const simgpu_kernel* k, const void* packed, const simgpu_launch_shape& shape) {
  const uint64_t blocks = uint64_t{shape.grid[0]} * shape.grid[1] * shape.grid[2];
  const unsigned n = worker_threads();
  const bool spread = blocks > 1 && n > 1;
  const BlockRunners runners(spread ? n : 1, n);
  if (!spread) {
    k->run_blocks(packed, &shape, 0, blocks);
    return;
  }
  uint64_t grain = std::max<uint64_t>(1, blocks / (uint64_t{n} * 8));
#ifdef SIMGPU_TSAN
  // TBB's scheduler lives in a library the thread sanitizer does not instrument, so its hand-offs are
  // invisible to it and every block would be reported as racing with the launch. Here plain threads
  // share the blocks out instead: the kernels still run on several threads, in no fixed order.
  std::atomic<uint64_t> next{0};
  auto work = [&] {
    for (uint64_t b; (b = next.fetch_add(grain)) < blocks;)
      k->run_blocks(packed, &shape, b, std::min(blocks, b + grain));
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < n; ++i) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
#else
  std::shared_ptr<tbb::task_arena> arena;  // a launch still running keeps a replaced arena alive
  {
    Pool& p = pool();
    kav::UniqueLock<std::mutex> l(p.mu);
    if (!p.arena || p.threads != n) {
      p.arena = std::make_shared<tbb::task_arena>(static_cast<int>(n));
      p.threads = n;
    }
    arena = p.arena;
  }
  arena->execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, blocks, grain),
        [&](const tbb::blocked_range<uint64_t>& r) { k->run_blocks(packed, &shape, r.begin(), r.end()); },
        tbb::simple_partitioner());
  });
#endif
}

// ---- reset ---------------------------------------------------------------------------------------

void reset_all() {
  State& st = state();
  std::vector<std::shared_ptr<Stream>> all;
  {
    Lock l(state().mu);
    for (auto& [p, s] : st.streams) all.push_back(s);
    for (auto& s : st.dying) all.push_back(s);
    for (Context* c : st.contexts)
      if (c->null_stream) all.push_back(c->null_stream);
  }
  for (auto& s : all) wait_marker(s->tail());
  std::vector<std::thread> graveyard;
  {
    Lock l(state().mu);
    graveyard.swap(st.graveyard);
  }
  for (auto& s : all) s->stop_and_join();
  for (auto& t : graveyard)
    if (t.joinable()) t.join();
  Lock l(state().mu);
  for (auto& [base, a] : st.allocations) release_allocation(a);
  st.allocations.clear();
  st.functions.clear();
  st.function_index.clear();
  st.modules.clear();
  st.events.clear();
  st.streams.clear();
  st.dying.clear();
  st.graph_execs.clear();
  st.graphs.clear();
  for (auto& [p, e] : st.external_memories) {
    if (e->map) munmap(e->map, e->size);
    if (e->fd >= 0) close(e->fd);
  }
  st.external_memories.clear();
  for (Context* c : st.contexts) delete c;
  st.contexts.clear();
  st.initialized = false;
  st.generation += 1;
  st.device_count = st.next_device_count;
  st.device_memory = kDefaultDeviceMemory;
  st.attribute_overrides.clear();
  for (auto& d : st.devices) d = Device{};
  CallTable& t = calls();
  kav::UniqueLock<std::mutex> cl(t.mu);
  t.log.clear();
  t.clear_counts();
  t.injections.clear();
  t.log_enabled = true;
  t.update_active();
  t.delay_us = 0;
  g_worker_request = 0;
  g_worker_default = 0;
}

}  // namespace simgpu

// ---- control interface ---------------------------------------------------------------------------

using namespace simgpu;

SIMGPU_API void simgpu_reset(void) { reset_all(); }

SIMGPU_API void simgpu_set_device_memory(uint64_t bytes) {
  Lock l(state().mu);
  state().device_memory = bytes;
}

SIMGPU_API uint64_t simgpu_device_memory_used(int ordinal) {
  if (ordinal < 0 || ordinal >= kMaxDevices) return 0;
  Lock l(state().mu);
  return state().devices[ordinal].memory_used;
}

SIMGPU_API uint64_t simgpu_live_allocations(int ordinal) {
  if (ordinal < 0 || ordinal >= kMaxDevices) return 0;
  Lock l(state().mu);
  return state().devices[ordinal].live_allocations;
}

SIMGPU_API void simgpu_set_memory_pools_supported(int supported) {
  Lock l(state().mu);
  state().attribute_overrides[CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED] = supported ? 1 : 0;
}

SIMGPU_API void simgpu_set_device_attribute(int attribute, int value) {
  Lock l(state().mu);
  state().attribute_overrides[attribute] = value;
}

SIMGPU_API void simgpu_set_device_count(int count) {
  Lock l(state().mu);
  state().next_device_count = std::min(std::max(count, 1), kMaxDevices);
}

SIMGPU_API void simgpu_fail_call_range(const char* name, uint64_t nth, uint64_t count, int code) {
  if (!name || nth == 0) return;
  CallTable& t = calls();
  kav::UniqueLock<std::mutex> l(t.mu);
  t.injections[name].push_back(Injection{nth - 1, count, code});
  t.update_active();
}

SIMGPU_API void simgpu_fail_call(const char* name, uint64_t nth, int code) {
  simgpu_fail_call_range(name, nth, 1, code);
}

SIMGPU_API void simgpu_clear_failures(void) {
  CallTable& t = calls();
  kav::UniqueLock<std::mutex> l(t.mu);
  t.injections.clear();
  t.update_active();
}

// "SIMGPU_FAIL_CALLS" reaches the failure injection from outside a process, for tests that run a
// program as a user does: NAME:NTH:CODE[,NAME:NTH:CODE...], each as simgpu_fail_call(NAME, NTH, CODE)
// when the library is loaded, so calls count from the start. Text that is not such a list ends the
// process with a message, since a test relying on it would otherwise pass without its failure.
namespace {
bool fail_calls_from_environment() {
  const char* v = getenv("SIMGPU_FAIL_CALLS");
  if (!v || !*v) return false;
  std::string list = v;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    const size_t first = item.find(':');
    const size_t second = first == std::string::npos ? first : item.find(':', first + 1);
    uint64_t nth = 0, code = 0;
    if (first == 0 || first == std::string::npos || second == std::string::npos ||
        !parse_count(item.substr(first + 1, second - first - 1), kMaxFailCount, nth) || nth == 0 ||
        !parse_count(item.substr(second + 1), kMaxFailCount, code)) {
      fprintf(stderr, "simgpu: SIMGPU_FAIL_CALLS is \"%s\"; expected NAME:NTH:CODE[,...] with NTH from 1\n", v);
      abort();
    }
    simgpu_fail_call(item.substr(0, first).c_str(), nth, static_cast<int>(code));
    start = end + 1;
  }
  return true;
}

[[maybe_unused]] const bool g_failures_from_environment = fail_calls_from_environment();
}  // namespace

SIMGPU_API void simgpu_call_log_enable(int enabled) {
  CallTable& t = calls();
  kav::UniqueLock<std::mutex> l(t.mu);
  t.log_enabled = enabled != 0;
  t.update_active();
}

SIMGPU_API void simgpu_call_log_clear(void) {
  CallTable& t = calls();
  kav::UniqueLock<std::mutex> l(t.mu);
  t.log.clear();
  t.clear_counts();
}

SIMGPU_API size_t simgpu_call_log_size(void) {
  CallTable& t = calls();
  kav::UniqueLock<std::mutex> l(t.mu);
  return t.log.size();
}

SIMGPU_API size_t simgpu_call_log_entry(size_t index, char* buffer, size_t capacity) {
  CallTable& t = calls();
  kav::UniqueLock<std::mutex> l(t.mu);
  if (index >= t.log.size()) return 0;
  const std::string& e = t.log[index];
  if (buffer && capacity) {
    size_t n = std::min(capacity - 1, e.size());
    memcpy(buffer, e.data(), n);
    buffer[n] = '\0';
  }
  return e.size();
}

SIMGPU_API uint64_t simgpu_call_count(const char* name) {
  if (!name) return 0;
  return calls().count_of(name);
}

SIMGPU_API void simgpu_set_stream_delay_us(uint32_t microseconds) { calls().delay_us = microseconds; }

SIMGPU_API uint64_t simgpu_live_streams(void) {
  Lock l(state().mu);
  return state().streams.size();
}

SIMGPU_API uint64_t simgpu_live_events(void) {
  Lock l(state().mu);
  return state().events.size();
}

SIMGPU_API uint64_t simgpu_live_modules(void) {
  Lock l(state().mu);
  return state().modules.size();
}

SIMGPU_API int simgpu_primary_ctx_refcount(int ordinal) {
  if (ordinal < 0 || ordinal >= kMaxDevices) return 0;
  Lock l(state().mu);
  return state().devices[ordinal].primary_refs;
}

SIMGPU_API void simgpu_set_worker_threads(unsigned threads) { g_worker_request = threads; }

SIMGPU_API unsigned simgpu_worker_threads(void) { return worker_threads(); }
