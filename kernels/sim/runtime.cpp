// CPU execution of kernel blocks for simgpu: the built-in variables, dynamic shared memory, fibers for
// the threads of a block that meets barriers, and the module's kernel table.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "kav/kernels/sim_runtime.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAV_SIM_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#if __has_feature(thread_sanitizer)
#define KAV_SIM_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif
#endif

KAV_SIM_TLS uint3 threadIdx;
KAV_SIM_TLS uint3 blockIdx;
KAV_SIM_TLS uint3 blockDim;
KAV_SIM_TLS uint3 gridDim;

namespace kav_sim {
namespace {

namespace bctx = boost::context::detail;

#if defined(__x86_64__)
// A context switch without Boost's save and reload of the MXCSR and x87 control words (serialising
// instructions that made up most of a barrier's cost). All fibers of a worker share one thread and
// kernels do not change floating-point modes, so only the callee-saved registers move. The contract
// is Boost's: jump(to, data) resumes `to`, which sees {the context that jumped, data}.
extern "C" bctx::transfer_t kav_sim_jump(bctx::fcontext_t to, void* data);
extern "C" void kav_sim_trampoline();
asm(R"(
  .text
  .p2align 4
  .type kav_sim_jump, @function
kav_sim_jump:
  pushq %rbp
  pushq %rbx
  pushq %r15
  pushq %r14
  pushq %r13
  pushq %r12
  movq %rsp, %rax
  movq %rdi, %rsp
  popq %r12
  popq %r13
  popq %r14
  popq %r15
  popq %rbx
  popq %rbp
  popq %r8
  movq %rsi, %rdx
  movq %rax, %rdi
  jmp *%r8
  .size kav_sim_jump, .-kav_sim_jump

  .p2align 4
  .type kav_sim_trampoline, @function
kav_sim_trampoline:
  movq %rdx, %rsi
  callq *%rbx
  ud2
  .size kav_sim_trampoline, .-kav_sim_trampoline
)");

inline bctx::transfer_t jump(bctx::fcontext_t to, void* data) { return kav_sim_jump(to, data); }

// A fresh context whose first resumption calls fn({the context that jumped, data}); fn never returns.
inline bctx::fcontext_t make_context(void* top, size_t, void (*fn)(bctx::transfer_t)) {
  auto t = reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15};
  auto* frame = reinterpret_cast<uint64_t*>(t - 72);  // seven words; the call in the trampoline is aligned
  frame[0] = frame[1] = frame[2] = frame[3] = 0;      // r12..r15
  frame[4] = reinterpret_cast<uint64_t>(fn);          // rbx
  frame[5] = 0;                                       // rbp
  frame[6] = reinterpret_cast<uint64_t>(&kav_sim_trampoline);
  return frame;
}
#else
inline bctx::transfer_t jump(bctx::fcontext_t to, void* data) { return bctx::jump_fcontext(to, data); }
inline bctx::fcontext_t make_context(void* top, size_t size, void (*fn)(bctx::transfer_t)) {
  return bctx::make_fcontext(top, size, fn);
}
#endif

#ifdef KAV_SIM_ASAN
constexpr size_t kStackSize = 576 * 1024;  // the sanitizer's redzones need room
#else
constexpr size_t kStackSize = 32 * 1024;  // a GPU thread has 1 KiB by default
#endif
// Stack tops a fixed distance apart would all fall into the same cache sets; each fiber's top is
// moved down by a different multiple of a cache line, so the threads of a block keep their hot frames
// in cache. The usable stack is kStackSize minus at most kStackStagger.
constexpr size_t kStackStagger = 4 * 1024;
inline size_t stagger(size_t i) { return ((i * 5) % (kStackStagger / 64)) * 64; }

struct Stack {
  void* base = nullptr;  // lowest address of the mapping, a guard page
  size_t size = 0;
};

struct Fiber {
  Stack stack;
  bctx::fcontext_t ctx = nullptr;
  uint3 tid{};
  bool done = false;
  void* fake_stack = nullptr;
#ifdef KAV_SIM_TSAN
  // The thread sanitizer keeps a shadow stack and clock per fiber; without one a switch looks like a
  // corrupted call stack on the worker thread.
  void* tsan = __tsan_create_fiber(0);
  Fiber() = default;
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  Fiber(Fiber&& o) noexcept
      : stack(o.stack), ctx(o.ctx), tid(o.tid), done(o.done), fake_stack(o.fake_stack), tsan(o.tsan) {
    o.tsan = nullptr;
  }
  ~Fiber() {
    if (tsan) __tsan_destroy_fiber(tsan);
  }
#endif
};

struct BlockRun {
  void (*thread)(const void*) = nullptr;
  const void* args = nullptr;
  bctx::fcontext_t scheduler = nullptr;
  const void* scheduler_bottom = nullptr;
  size_t scheduler_size = 0;
#ifdef KAV_SIM_TSAN
  void* scheduler_tsan = __tsan_get_current_fiber();
#endif
  // The barrier the first waiting thread of this phase called: the others must call the same one.
  const char* file = nullptr;
  int line = 0;
  // Barrier with predicate: what the threads contributed and what the last barrier answered.
  int mode = 0;
  int64_t count = 0;
  int all = 1;
  int any = 0;
  int answer = 0;
};

// Fiber stacks are kept per worker thread and reused by every block it runs.
#ifdef KAV_SIM_ASAN
// Under the sanitizer: one mapping per stack with an inaccessible page below it, so an overflowing
// thread faults at once.
struct StackPool {
  std::vector<Stack> stacks;
  ~StackPool() {
    for (auto& s : stacks) munmap(s.base, s.size);
  }
  Stack get(size_t i) {
    while (stacks.size() <= i) {
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      void* m = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (m == MAP_FAILED) {
        fprintf(stderr, "simgpu kernels: cannot map a fiber stack\n");
        abort();
      }
      // Without the guard page an overflowing thread would write into the next mapping unseen.
      if (mprotect(m, page, PROT_NONE) != 0) {
        fprintf(stderr, "simgpu kernels: cannot protect a fiber stack's guard page\n");
        abort();
      }
      stacks.push_back(Stack{m, kStackSize});
    }
    return stacks[i];
  }
  static void arm(const Stack&) {}
  static bool intact(const Stack&) { return true; }
};
#else
// Otherwise: one mapping for the largest block, in huge pages where the system allows, because every
// barrier touches every stack of the block and separate small pages cost a TLB miss per switch.
// Guard pages would split the mapping into small pages, so the lowest cache line of each stack holds a
// pattern instead, checked whenever its thread stops: a thread that ran through it ends the process
// before any other thread runs on a damaged neighbouring stack. (A frame that skips that line without
// writing it goes unseen here; the sanitizer build keeps guard pages.)
struct StackPool {
  static constexpr size_t kMaxThreads = 1024;
  // Bytes at the low end of a stack that must keep their pattern.
  static constexpr size_t kCanaryBytes = 64;  // one cache line
  static constexpr unsigned char kCanary = 0xc3;
  char* region = nullptr;
  ~StackPool() {
    if (region) munmap(region, kMaxThreads * kStackSize);
  }
  Stack get(size_t i) {
    if (!region) {
      void* m = mmap(nullptr, kMaxThreads * kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (m == MAP_FAILED) {
        fprintf(stderr, "simgpu kernels: cannot map fiber stacks\n");
        abort();
      }
      madvise(m, kMaxThreads * kStackSize, MADV_HUGEPAGE);
      region = static_cast<char*>(m);
    }
    return Stack{region + i * kStackSize, kStackSize};
  }
  static void arm(const Stack& s) { memset(s.base, kCanary, kCanaryBytes); }
  static bool intact(const Stack& s) {
    uint64_t word[kCanaryBytes / 8];
    memcpy(word, s.base, kCanaryBytes);
    uint64_t diff = 0;
    for (uint64_t w : word) diff |= w ^ 0xc3c3c3c3c3c3c3c3ull;
    return diff == 0;
  }
};
#endif

thread_local StackPool t_stacks;
thread_local std::vector<Fiber> t_fibers;
thread_local BlockRun* t_block = nullptr;
thread_local Fiber* t_fiber = nullptr;
thread_local unsigned char* t_shared = nullptr;
thread_local const char* t_kernel = nullptr;

// Tells the sanitizers that this worker thread now runs another stack: `tsan_to` is the thread
// sanitizer's handle of the context about to run.
inline void start_switch(void** fake, const void* bottom, size_t size, void* tsan_to) {
#ifdef KAV_SIM_ASAN
  __sanitizer_start_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
#ifdef KAV_SIM_TSAN
  __tsan_switch_to_fiber(tsan_to, 0);
#else
  (void)tsan_to;
#endif
}

#ifdef KAV_SIM_TSAN
inline void* tsan_of(const Fiber& f) { return f.tsan; }
inline void* tsan_of(const BlockRun& b) { return b.scheduler_tsan; }
#else
inline void* tsan_of(const Fiber&) { return nullptr; }
inline void* tsan_of(const BlockRun&) { return nullptr; }
#endif

inline void finish_switch(void* fake, const void** bottom, size_t* size) {
#ifdef KAV_SIM_ASAN
  __sanitizer_finish_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
}

void fiber_main(bctx::transfer_t t) {
  Fiber* f = static_cast<Fiber*>(t.data);
  BlockRun* b = t_block;
  b->scheduler = t.fctx;
  finish_switch(nullptr, &b->scheduler_bottom, &b->scheduler_size);
  b->thread(b->args);
  f->done = true;
  b = t_block;
  start_switch(nullptr, b->scheduler_bottom, b->scheduler_size, tsan_of(*b));  // this fiber's stack is finished
  jump(b->scheduler, nullptr);
  abort();  // a finished fiber is never resumed
}

// The order in which a block's fibers run between two barriers: by thread index unless
// "SIMGPU_FIBER_ORDER" says "reverse", or "shuffle" (optionally "shuffle:SEED"): a new permutation
// each phase, drawn from the seed, the block and the phase. On a GPU the threads run at once, so a
// kernel whose results change with the order reads a word that another thread writes between the
// same two barriers; tests run barrier kernels in the other orders to catch that.
struct FiberOrder {
  enum Kind { kForward, kReverse, kShuffle } kind = kForward;
  uint64_t seed = 0;
};

FiberOrder fiber_order() {
  FiberOrder o;
  const char* v = getenv("SIMGPU_FIBER_ORDER");
  if (!v || !*v || strcmp(v, "forward") == 0) return o;
  if (strcmp(v, "reverse") == 0) {
    o.kind = FiberOrder::kReverse;
  } else if (strncmp(v, "shuffle", 7) == 0 && (v[7] == 0 || v[7] == ':')) {
    o.kind = FiberOrder::kShuffle;
    if (v[7] == ':') o.seed = strtoull(v + 8, nullptr, 10);
  } else {
    fprintf(stderr, "simgpu kernels: SIMGPU_FIBER_ORDER is \"%s\"; expected forward, reverse or shuffle[:SEED]\n", v);
    abort();
  }
  return o;
}

// "SIMGPU_PHASE_PROFILE" set to a number of milliseconds: every block of a barrier kernel whose
// threads' longest runs between barriers add up to at least that much reports on stderr its phases,
// that sum (the block's critical path on one core) and its threads' total time, so a bench sees where
// one thread works while the others wait. The times are the worker's CPU time, first touches of
// pages included. Negative when unset.
double phase_profile_ms() {
  const char* v = getenv("SIMGPU_PHASE_PROFILE");
  if (!v || !*v) return -1.0;
  char* end = nullptr;
  const double d = strtod(v, &end);
  if (*end != 0 || !(d >= 0)) {
    fprintf(stderr, "simgpu kernels: SIMGPU_PHASE_PROFILE is \"%s\"; expected a number of milliseconds\n", v);
    abort();
  }
  return d;
}

// The worker's own CPU time: a fiber is not charged for the time the system runs something else.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct PhaseProfile {
  double report_ms = phase_profile_ms();
  bool on = report_ms >= 0;
  unsigned phases = 0;
  double longest = 0, path = 0, total = 0;  // seconds
};

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Runs every live fiber of the block, in `order`, up to its next barrier or its end. Returns true
// when some are waiting at a barrier.
bool run_phase(std::vector<Fiber>& fibers, const std::vector<unsigned>& order, PhaseProfile& profile) {
  bool waiting = false;
  profile.longest = 0;
  for (const unsigned i : order) {
    Fiber& f = fibers[i];
    if (f.done) continue;
    const double began = profile.on ? thread_seconds() : 0;
    t_fiber = &f;
    threadIdx = f.tid;
    void* fake = nullptr;
    start_switch(&fake, static_cast<char*>(f.stack.base), f.stack.size, tsan_of(f));
    bctx::transfer_t t = jump(f.ctx, &f);
    finish_switch(fake, nullptr, nullptr);
    f.ctx = t.fctx;
    if (!StackPool::intact(f.stack)) {
      fprintf(stderr, "simgpu kernels: kernel \"%s\" overflowed its %zu KiB stack per thread\n",
              t_kernel ? t_kernel : "?", kStackSize / 1024);
      abort();
    }
    if (!f.done) waiting = true;
    if (profile.on) {
      const double ran = thread_seconds() - began;
      profile.longest = std::max(profile.longest, ran);
      profile.total += ran;
    }
  }
  t_fiber = nullptr;
  ++profile.phases;
  profile.path += profile.longest;
  return waiting;
}

std::vector<simgpu_kernel>& registry() {
  static std::vector<simgpu_kernel> r;
  return r;
}

}  // namespace

void* dynamic_shared() { return t_shared; }

LaunchScope::LaunchScope(const simgpu_launch_shape& s, const char* kernel) : shared_(nullptr) {
  gridDim = uint3{s.grid[0], s.grid[1], s.grid[2]};
  blockDim = uint3{s.block[0], s.block[1], s.block[2]};
  // Sized exactly, so the sanitizer sees accesses past the launch's dynamic shared memory.
  if (s.dynamic_shared_bytes) shared_ = new (std::align_val_t(16)) unsigned char[s.dynamic_shared_bytes];
  t_shared = shared_;
  t_kernel = kernel;
}

LaunchScope::~LaunchScope() {
  if (shared_) ::operator delete[](shared_, std::align_val_t(16));
  t_shared = nullptr;
  t_kernel = nullptr;
}

void run_block_fibers(uint64_t block, void (*thread)(const void*), const void* args) {
  set_block(block);
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  std::vector<Fiber>& fibers = t_fibers;
  if (fibers.size() < n) fibers.resize(n);
  BlockRun run;
  run.thread = thread;
  run.args = args;
  t_block = &run;
  unsigned i = 0;
  for (unsigned z = 0; z < blockDim.z; ++z)
    for (unsigned y = 0; y < blockDim.y; ++y)
      for (unsigned x = 0; x < blockDim.x; ++x, ++i) {
        Fiber& f = fibers[i];
        f.stack = t_stacks.get(i);
        StackPool::arm(f.stack);
        size_t usable = f.stack.size - stagger(i);
        f.ctx = make_context(static_cast<char*>(f.stack.base) + usable, usable, &fiber_main);
        f.tid = uint3{x, y, z};
        f.done = false;
      }
  const FiberOrder how = fiber_order();
  thread_local std::vector<unsigned> order;
  order.resize(n);
  for (unsigned k = 0; k < n; ++k) order[k] = how.kind == FiberOrder::kReverse ? n - 1 - k : k;
  uint64_t draw = mix(how.seed ^ mix(block));
  auto shuffle = [&] {
    if (how.kind != FiberOrder::kShuffle) return;
    for (unsigned k = n; k > 1; --k) {
      draw = mix(draw);
      std::swap(order[k - 1], order[draw % k]);
    }
  };
  shuffle();
  PhaseProfile profile;
  while (run_phase(fibers, order, profile)) {
    shuffle();
    // Every live thread waits at the barrier: release it with the combined predicate.
    run.answer = run.mode == 1 ? static_cast<int>(run.count) : run.mode == 2 ? run.all : run.mode == 3 ? run.any : 0;
    run.count = 0;
    run.all = 1;
    run.any = 0;
    run.file = nullptr;
  }
  if (profile.on && profile.path * 1e3 >= profile.report_ms)
    fprintf(stderr,
            "simgpu kernels: kernel \"%s\" block %llu: %u phases, longest thread per phase %.3f ms summed, all "
            "threads %.3f ms\n",
            t_kernel ? t_kernel : "?", static_cast<unsigned long long>(block), profile.phases, profile.path * 1e3,
            profile.total * 1e3);
  t_block = nullptr;
}

[[noreturn]] void barrier_outside_fiber() {
  fprintf(stderr,
          "simgpu kernels: kernel \"%s\" reached __syncthreads but is registered with KAV_KERNEL; "
          "register it with KAV_KERNEL_WITH_BARRIERS\n",
          t_kernel ? t_kernel : "?");
  abort();
}

int barrier(int predicate, int mode, const char* file, int line) {
  Fiber* f = t_fiber;
  if (!f) barrier_outside_fiber();
  BlockRun* b = t_block;
  if (!b->file) {
    b->file = file;
    b->line = line;
  } else if (b->line != line || strcmp(b->file, file) != 0) {
    // Threads of one block at different barriers: a GPU may hang or release them at random.
    fprintf(stderr,
            "simgpu kernels: kernel \"%s\": threads of one block wait at different barriers (%s:%d and %s:%d)\n",
            t_kernel ? t_kernel : "?", b->file, b->line, file, line);
    abort();
  }
  b->mode = mode;
  b->count += predicate != 0;
  b->all &= predicate != 0;
  b->any |= predicate != 0;
  start_switch(&f->fake_stack, b->scheduler_bottom, b->scheduler_size, tsan_of(*b));
  bctx::transfer_t t = jump(b->scheduler, nullptr);
  b = t_block;
  b->scheduler = t.fctx;
  finish_switch(f->fake_stack, &b->scheduler_bottom, &b->scheduler_size);
  return b->answer;
}

void register_kernel(const simgpu_kernel& k) { registry().push_back(k); }

}  // namespace kav_sim

extern "C" __attribute__((visibility("default"))) const simgpu_module_table* simgpu_module(void) {
  static const simgpu_module_table table = {
      SIMGPU_MODULE_ABI_VERSION, static_cast<uint32_t>(kav_sim::registry().size()), kav_sim::registry().data()};
  return &table;
}
