// The CPU side of portable.cuh: CUDA's built-in variables and functions for kernels run by simgpu, and
// the registration that exposes each kernel to simgpu (simgpu/module_abi.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "simgpu/module_abi.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __noinline__ __attribute__((noinline))
#define __forceinline__ inline __attribute__((always_inline))
#define __restrict__ __restrict
#define __launch_bounds__(...)
// Static shared memory is per block: a block's threads all run on one worker thread, one block at a time.
#define __shared__ static thread_local

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

// Plain __thread variables of trivial type, so no initialisation wrapper runs on each access, in the
// local-dynamic model: a function finds the module's TLS block once and reaches each variable at a
// fixed offset, instead of one __tls_get_addr call per simulated thread. (Initial-exec would be
// cheaper still but cannot be relied on in a dlopen'ed module: the static TLS space may be used up.)
#define KAV_SIM_TLS __thread __attribute__((tls_model("local-dynamic"), visibility("hidden")))
extern KAV_SIM_TLS uint3 threadIdx;
extern KAV_SIM_TLS uint3 blockIdx;
extern KAV_SIM_TLS uint3 blockDim;
extern KAV_SIM_TLS uint3 gridDim;
constexpr int warpSize = 32;

namespace kav_sim {

void* dynamic_shared();
// Runs one block whose threads are fibers; `thread` runs the kernel body for the current threadIdx.
void run_block_fibers(uint64_t block, void (*thread)(const void*), const void* args);
[[noreturn]] void barrier_outside_fiber();
// mode 0: plain, 1: count, 2: and, 3: or. file and line name the call: every thread of a block must
// wait at the same one, as a GPU requires.
int barrier(int predicate, int mode, const char* file, int line);

// Sets the launch-wide built-ins and the dynamic shared memory for a run of blocks on this thread.
class LaunchScope {
 public:
  LaunchScope(const simgpu_launch_shape& shape, const char* kernel);
  ~LaunchScope();
  LaunchScope(const LaunchScope&) = delete;
  LaunchScope& operator=(const LaunchScope&) = delete;

 private:
  unsigned char* shared_;
};

inline void set_block(uint64_t b) {
  blockIdx.x = static_cast<unsigned>(b % gridDim.x);
  b /= gridDim.x;
  blockIdx.y = static_cast<unsigned>(b % gridDim.y);
  blockIdx.z = static_cast<unsigned>(b / gridDim.y);
}

void register_kernel(const simgpu_kernel& k);

template <class T>
struct FnTraits;
template <class... A>
struct FnTraits<void (*)(A...)> {
  using Tuple = std::tuple<std::decay_t<A>...>;
  static constexpr uint32_t arity = sizeof...(A);
};

template <auto F>
struct Entry {
  using Traits = FnTraits<decltype(F)>;
  using Tuple = typename Traits::Tuple;
  static inline const char* name = nullptr;

  template <size_t... I>
  static Tuple* unpack(void* const* params, std::index_sequence<I...>) {
    // Each parameter is copied from the caller's value; memcpy allows any alignment of that value.
    Tuple* t = new Tuple();
    ((std::memcpy(&std::get<I>(*t), params[I], sizeof(std::tuple_element_t<I, Tuple>))), ...);
    return t;
  }
  static void* pack(void* const* params) {
    return unpack(params, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  }
  static void release(void* p) { delete static_cast<Tuple*>(p); }

  static void run_plain(const void* packed, const simgpu_launch_shape* s, uint64_t first, uint64_t end) {
    const Tuple& args = *static_cast<const Tuple*>(packed);
    LaunchScope scope(*s, name);
    const unsigned bx = s->block[0], by = s->block[1], bz = s->block[2];
    for (uint64_t b = first; b < end; ++b) {
      set_block(b);
      for (unsigned z = 0; z < bz; ++z)
        for (unsigned y = 0; y < by; ++y)
          for (unsigned x = 0; x < bx; ++x) {
            threadIdx = uint3{x, y, z};
            std::apply(F, args);
          }
    }
  }

  static void thread_body(const void* args) { std::apply(F, *static_cast<const Tuple*>(args)); }

  static void run_fibers(const void* packed, const simgpu_launch_shape* s, uint64_t first, uint64_t end) {
    LaunchScope scope(*s, name);
    for (uint64_t b = first; b < end; ++b) run_block_fibers(b, &thread_body, packed);
  }
};

template <auto F>
struct Registrar {
  Registrar(const char* name, bool barriers) {
    using E = Entry<F>;
    E::name = name;
    register_kernel(simgpu_kernel{name, E::Traits::arity, barriers ? 1u : 0u, &E::pack, &E::release,
                                  barriers ? &E::run_fibers : &E::run_plain});
  }
};

}  // namespace kav_sim

#define KAV_KERNEL(name) static const ::kav_sim::Registrar<&name> kav_sim_registrar_##name(#name, false)
#define KAV_KERNEL_WITH_BARRIERS(name) static const ::kav_sim::Registrar<&name> kav_sim_registrar_##name(#name, true)
#define KAV_DYNAMIC_SHARED(type, name) type* name = static_cast<type*>(::kav_sim::dynamic_shared())

// ---- barriers and fences -------------------------------------------------------------------------

inline void __syncthreads(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  ::kav_sim::barrier(1, 0, file, line);
}
inline int __syncthreads_count(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ::kav_sim::barrier(predicate, 1, file, line);
}
inline int __syncthreads_and(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ::kav_sim::barrier(predicate, 2, file, line);
}
inline int __syncthreads_or(int predicate, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return ::kav_sim::barrier(predicate, 3, file, line);
}
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- atomics (relaxed, as on the device) ---------------------------------------------------------

namespace kav_sim {
template <class T, class Op>
inline T atomic_update(T* address, Op op) {
  T old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, op(old), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
template <class F, class I>
inline F atomic_float_update(F* address, F value, bool add) {
  static_assert(sizeof(F) == sizeof(I));
  I* p = reinterpret_cast<I*>(address);
  I old = __atomic_load_n(p, __ATOMIC_RELAXED);
  for (;;) {
    F f;
    std::memcpy(&f, &old, sizeof f);
    F n = add ? f + value : value;
    I ni;
    std::memcpy(&ni, &n, sizeof ni);
    if (__atomic_compare_exchange_n(p, &old, ni, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return f;
  }
}
}  // namespace kav_sim

#define KAV_SIM_INT_ATOMICS(T)                                                              \
  inline T atomicAdd(T* a, T v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }      \
  inline T atomicSub(T* a, T v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }      \
  inline T atomicExch(T* a, T v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }    \
  inline T atomicAnd(T* a, T v) { return __atomic_fetch_and(a, v, __ATOMIC_RELAXED); }      \
  inline T atomicOr(T* a, T v) { return __atomic_fetch_or(a, v, __ATOMIC_RELAXED); }        \
  inline T atomicXor(T* a, T v) { return __atomic_fetch_xor(a, v, __ATOMIC_RELAXED); }      \
  inline T atomicMin(T* a, T v) {                                                           \
    return ::kav_sim::atomic_update(a, [v](T o) { return v < o ? v : o; });                 \
  }                                                                                         \
  inline T atomicMax(T* a, T v) {                                                           \
    return ::kav_sim::atomic_update(a, [v](T o) { return v > o ? v : o; });                 \
  }                                                                                         \
  inline T atomicCAS(T* a, T compare, T v) {                                                \
    __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
    return compare;                                                                         \
  }

KAV_SIM_INT_ATOMICS(int)
KAV_SIM_INT_ATOMICS(unsigned int)
KAV_SIM_INT_ATOMICS(long long)
KAV_SIM_INT_ATOMICS(unsigned long long)
#undef KAV_SIM_INT_ATOMICS

inline float atomicAdd(float* a, float v) { return ::kav_sim::atomic_float_update<float, uint32_t>(a, v, true); }
inline double atomicAdd(double* a, double v) { return ::kav_sim::atomic_float_update<double, uint64_t>(a, v, true); }
inline float atomicExch(float* a, float v) { return ::kav_sim::atomic_float_update<float, uint32_t>(a, v, false); }
inline unsigned int atomicInc(unsigned int* a, unsigned int limit) {
  return ::kav_sim::atomic_update(a, [limit](unsigned int o) { return o >= limit ? 0u : o + 1; });
}
inline unsigned int atomicDec(unsigned int* a, unsigned int limit) {
  return ::kav_sim::atomic_update(a, [limit](unsigned int o) { return (o == 0 || o > limit) ? limit : o - 1; });
}

// ---- integer and math helpers that device code has without headers -------------------------------

#define KAV_SIM_MINMAX(T)                          \
  inline T min(T a, T b) { return b < a ? b : a; } \
  inline T max(T a, T b) { return a < b ? b : a; }
KAV_SIM_MINMAX(int)
KAV_SIM_MINMAX(unsigned int)
KAV_SIM_MINMAX(long long)
KAV_SIM_MINMAX(unsigned long long)
KAV_SIM_MINMAX(float)
KAV_SIM_MINMAX(double)
#undef KAV_SIM_MINMAX
inline unsigned int umin(unsigned int a, unsigned int b) { return b < a ? b : a; }
inline unsigned int umax(unsigned int a, unsigned int b) { return a < b ? b : a; }

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) { return __builtin_bitreverse32(x); }
inline unsigned long long __brevll(unsigned long long x) { return __builtin_bitreverse64(x); }
template <class T>
inline T __ldg(const T* p) {
  return *p;
}
