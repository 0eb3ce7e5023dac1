// Internal state of the simulated driver: devices, contexts, streams with their worker threads, events,
// allocations, modules, the call log and failure injection.
#pragma once

#include <cuda.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kav/thread_safety.hpp"
#include "simgpu/module_abi.h"

#define SIMGPU_API extern "C" __attribute__((visibility("default")))
// A handle as the call log writes it (%p).
#define SIMGPU_HANDLE(h) reinterpret_cast<void*>(h)

namespace simgpu {

constexpr int kMaxDevices = 8;
// The device's size, as the memory queries report it and allocations are held to. Device memory is
// reserved address space that costs host memory only for the pages kernels, copies and non-zero
// fills touch, so the device can be far larger than the host (an 80 GiB device, as large GPUs have).
constexpr uint64_t kDefaultDeviceMemory = 80ull << 30;
// Fresh allocations up to this size get a fill pattern (GPU memory is not zeroed); larger ones are
// left as fresh zero pages, which cost nothing until touched.
constexpr uint64_t kPatternFillLimit = 16ull << 20;

struct Context;
struct Stream;

// ---- call log and failure injection -------------------------------------------------------------

// One entry-point call: counts it, checks for an injected failure and writes the log entry.
class Call {
 public:
  Call(const char* name, const char* fmt = nullptr, ...) __attribute__((format(printf, 3, 4)));
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // True when this call must fail with injected_code() without doing anything.
  bool injected() const { return injected_; }
  [[nodiscard]] CUresult injected_result();
  // Records an output value for the log entry (" -> ..." after the result).
  void out(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  [[nodiscard]] CUresult done(CUresult rc);

 private:
  const char* name_;
  std::string args_;
  std::string out_;
  bool log_ = false;
  bool injected_ = false;
  int code_ = 0;
};

// ---- streams -------------------------------------------------------------------------------------

// A point in a stream's queue: satisfied when the stream has completed `seq` operations.
struct Marker {
  std::shared_ptr<Stream> stream;
  uint64_t seq = 0;
  bool reached() const;
};

struct Op {
  std::vector<Marker> deps;  // waited for before the work
  std::function<void()> work;
};

struct Stream : std::enable_shared_from_this<Stream> {
  Context* ctx = nullptr;
  unsigned flags = 0;    // CU_STREAM_NON_BLOCKING or 0
  bool is_null = false;  // the context's legacy default stream
  kav::Mutex mu;
  std::condition_variable cv;
  std::deque<Op> queue GUARDED_BY(mu);
  // Changed under mu; read without it by the worker's spin before it parks.
  std::atomic<uint64_t> enqueued{0};
  std::atomic<uint64_t> completed{0};
  // Waiters for completion: the worker wakes them once `completed` reaches the smallest awaited seq.
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::atomic<uint64_t> wake_at{UINT64_MAX};
  bool stopping GUARDED_BY(mu) = false;
  std::thread worker;
  // Capture state (stream capture into a graph).
  bool capturing = false;
  struct Graph* capture_graph = nullptr;
  bool capture_invalidated = false;

  ~Stream();
  // Queues work after the stream's earlier work and returns its marker.
  Marker enqueue(std::function<void()> work, std::vector<Marker> deps = {});
  Marker tail();
  bool idle() const;
  void stop_and_join();

 private:
  void run();
};

// Blocks until the stream has completed the marker's operation (at once for an empty marker).
void wait_marker(const Marker& m);
// Sleep that every stream operation takes first (simgpu_set_stream_delay_us).
void stream_delay();

// ---- events --------------------------------------------------------------------------------------

struct RecordCell {
  std::atomic<bool> done{false};
  int64_t time_ns = 0;
};

struct Event {
  Context* ctx = nullptr;
  unsigned flags = 0;
  Marker last;                       // latest recording; no stream when never recorded
  std::shared_ptr<RecordCell> cell;  // timestamp of the latest recording
};

// ---- memory --------------------------------------------------------------------------------------

enum class AllocKind { device, stream_ordered, host_pinned, managed, external };

struct Allocation {
  uint64_t base = 0;
  uint64_t size = 0;
  AllocKind kind = AllocKind::device;
  int device = 0;
  Context* ctx = nullptr;
  struct ExternalMemory* external = nullptr;
  void* map_base = nullptr;  // what to give back to the system
  uint64_t map_size = 0;     // 0: not a mapping of its own (the sanitizer's heap)
};

// ---- modules -------------------------------------------------------------------------------------

struct Module {
  Context* ctx = nullptr;
  void* dl = nullptr;
  const simgpu_module_table* table = nullptr;
  std::string memfd_path;  // loaded from an image through a memory file
  int memfd = -1;
  ~Module();
};

struct Function {
  std::shared_ptr<Module> module;
  const simgpu_kernel* kernel = nullptr;
  Context* ctx = nullptr;
  int max_dynamic_shared = 48 * 1024;
  int cache_config = 0;
};

// ---- graphs (stream capture) ---------------------------------------------------------------------

struct Graph {
  Context* ctx = nullptr;
  std::vector<std::function<void()>> nodes;  // executed in order
};

struct GraphExec {
  std::shared_ptr<Graph> graph;
};

struct ExternalMemory {
  int fd = -1;
  uint64_t size = 0;
  void* map = nullptr;
};

// ---- contexts and devices ------------------------------------------------------------------------

struct Context {
  int device = 0;
  bool primary = false;
  unsigned flags = 0;
  bool active = true;  // a primary context is active while its reference count is above 0
  std::shared_ptr<Stream> null_stream;
};

struct Device {
  Context* primary = nullptr;
  int primary_refs = 0;
  unsigned primary_flags = 0;
  uint64_t memory_used = 0;
  uint64_t live_allocations = 0;
};

// Everything below is guarded by State::mu unless marked otherwise.
struct State {
  kav::RecursiveMutex mu;
  std::atomic<bool> initialized{false};  // also read without the lock (cuCtxGetCurrent)
  std::atomic<uint64_t> generation{1};   // bumped by reset; older per-thread context stacks are empty
  int device_count = 1;
  int next_device_count = 1;
  uint64_t device_memory = kDefaultDeviceMemory;
  std::map<int, int> attribute_overrides;
  Device devices[kMaxDevices];
  std::unordered_set<Context*> contexts;
  std::unordered_map<Stream*, std::shared_ptr<Stream>> streams;  // created streams
  std::unordered_map<Event*, std::unique_ptr<Event>> events;
  std::map<uint64_t, Allocation> allocations;  // by base address
  std::unordered_map<Module*, std::shared_ptr<Module>> modules;
  // Function handles per module and kernel index: one handle per kernel, as the driver gives.
  std::map<std::pair<Module*, uint32_t>, Function*> function_index;
  std::unordered_map<Function*, std::unique_ptr<Function>> functions;
  std::unordered_map<Graph*, std::shared_ptr<Graph>> graphs;
  std::unordered_map<GraphExec*, std::unique_ptr<GraphExec>> graph_execs;
  std::unordered_map<ExternalMemory*, std::unique_ptr<ExternalMemory>> external_memories;
  std::vector<std::thread> graveyard;  // workers of destroyed streams, joined at reset
  // Destroyed streams whose queued work may still run: context-wide waits include them.
  std::vector<std::shared_ptr<Stream>> dying;
};

State& state();
using Lock = kav::UniqueLock<std::recursive_mutex>;

// Per-thread current-context stack.
std::vector<Context*>& ctx_stack();
Context* current_ctx();
// Checks that the driver is initialised and a usable context is current. Caller holds the state lock.
[[nodiscard]] CUresult need_ctx(Context** out) REQUIRES(state().mu);

// Resolves a stream handle (0, CU_STREAM_LEGACY and CU_STREAM_PER_THREAD are the current context's
// null stream). Null when invalid. Caller holds the state lock.
[[nodiscard]] std::shared_ptr<Stream> resolve_stream(CUstream s, CUresult* rc) REQUIRES(state().mu);
std::shared_ptr<Stream> make_stream(Context* ctx, unsigned flags, bool is_null);
// Ends a stream for good: its queued work still runs, then its worker stops. Caller holds the lock
// and has taken the stream out of the table.
void retire_stream(const std::shared_ptr<Stream>& s) REQUIRES(state().mu);
// Queues on a stream with the legacy default stream's implicit synchronisation.
Marker enqueue_on(const std::shared_ptr<Stream>& s, std::function<void()> work, std::vector<Marker> deps = {});

// ---- entry-point preambles -------------------------------------------------------------------------
// Each returns from the calling entry point on failure, so they are macros. `c` is the entry's Call.

// An injected failure returns at once; otherwise the state lock is taken (as `l`, held to the end of
// the enclosing block) and an uninitialised driver is refused.
#define SIMGPU_ENTER(c)                             \
  if ((c).injected()) return (c).injected_result(); \
  Lock l(state().mu);                               \
  if (!state().initialized) return (c).done(CUDA_ERROR_NOT_INITIALIZED)

// As SIMGPU_ENTER, but needs a usable current context, bound to `ctx` (need_ctx's code otherwise).
#define SIMGPU_ENTER_CTX(c, ctx)                    \
  if ((c).injected()) return (c).injected_result(); \
  Lock l(state().mu);                               \
  Context* ctx;                                     \
  if (CUresult ctx##_rc = need_ctx(&ctx)) return (c).done(ctx##_rc)

// An entry point that the driver exports under an older name and a newer one, `name` and `name`_v2,
// with one behaviour: each counts and logs under its own name, then returns `impl`, which sees the
// Call as `c`. `params` is the parenthesised parameter list; the log format and its values follow.
#define SIMGPU_VERSIONED_ENTRY(name, params, impl, ...) \
  SIMGPU_API CUresult name params {                     \
    Call c(#name __VA_OPT__(, ) __VA_ARGS__);           \
    return impl;                                        \
  }                                                     \
  SIMGPU_API CUresult name##_v2 params {                \
    Call c(#name "_v2" __VA_OPT__(, ) __VA_ARGS__);     \
    return impl;                                        \
  }

// Binds stream handle `h` to `s` (a shared_ptr<Stream>), or returns resolve_stream's code. Lock held.
#define SIMGPU_STREAM(c, s, h)           \
  CUresult s##_rc = CUDA_SUCCESS;        \
  auto s = resolve_stream((h), &s##_rc); \
  if (!s) return (c).done(s##_rc)

// Binds `it` to handle `h`'s entry in one of the State tables keyed by object pointer, or returns
// CUDA_ERROR_INVALID_HANDLE. Lock held.
#define SIMGPU_FIND(c, it, table, h)                                                               \
  auto it = (table).find(reinterpret_cast<std::remove_reference_t<decltype(table)>::key_type>(h)); \
  if (it == (table).end()) return (c).done(CUDA_ERROR_INVALID_HANDLE)

// Finds the device allocation holding [ptr, ptr + bytes). Caller holds the state lock.
[[nodiscard]] const Allocation* find_allocation(uint64_t ptr, uint64_t bytes) REQUIRES(state().mu);
// Whether [p, p + bytes) lies in page-locked host memory. Caller holds the state lock.
[[nodiscard]] bool is_pinned_host(const void* p, uint64_t bytes) REQUIRES(state().mu);
// Gives memory back to the system and lowers the device's counters. Caller holds the lock.
void release_allocation(const Allocation& a) REQUIRES(state().mu);
// Device memory: guard page after the block (or the heap under AddressSanitizer).
[[nodiscard]] bool allocate_device_bytes(uint64_t bytes, Allocation* out);
// Sets `bytes` bytes at `p`, inside allocation `a`, to zero. Whole pages of a mapped allocation are
// given back to the system instead of written, so they cost no host memory until touched again.
void zero_device_bytes(const Allocation& a, void* p, uint64_t bytes);

unsigned worker_threads();
// Runs blocks of a launch on the worker pool (the caller takes part).
void run_kernel(const simgpu_kernel* k, const void* packed, const simgpu_launch_shape& shape);

[[nodiscard]] int device_attribute(int attribute, int device, bool* valid);

void reset_all();

}  // namespace simgpu
