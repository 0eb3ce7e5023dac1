// Device memory: plain and stream-ordered allocation, fills and copies with the pageable-memory rules.
#include <cstdlib>
#include <cstring>

#include "core.hpp"

#undef cuMemAdvise
#undef cuMemPrefetchAsync

using namespace simgpu;

// Implements the driver's memory calls over ordinary process memory: allocation and frees,
// queries, advice, fills and copies. A shared allocation table, keyed by start address and guarded
// by one mutex, decides which device ranges are valid; fills and copies check against it before
// they queue a closure on a stream. Synchronous forms wait for that closure after the mutex is
// released, because queued tasks may take the mutex themselves. On a capturing stream, fills and
// device-to-device copies become graph nodes instead of running.
#define SIMGPU_ULL(v) static_cast<unsigned long long>(v)

namespace {

// Gate for the two stream-ordered calls, cuMemAllocAsync and cuMemFreeAsync. The validity flag is
// a required output of device_attribute but is not consulted; a value above zero counts as
// support.
bool pools_supported(int device) {
  bool valid;
  return device_attribute(CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, device, &valid) > 0;
}

// Common path for plain, managed and stream-ordered memory, which all draw on the same device
// budget. It takes no lock itself, though it changes shared counters and the table. The output is
// written on success alone.
CUresult allocate(Context* ctx, size_t bytes, AllocKind kind, CUdeviceptr* out) {
  State& st = state();
  if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  Device& d = st.devices[ctx->device];
  // Written as a subtraction so that the sum cannot overflow. With 1000 bytes in total and 900
  // used, a request for 200 fails because 900 > 800. The first test keeps the subtraction from
  // wrapping when the request exceeds the whole device.
  if (bytes > st.device_memory || d.memory_used > st.device_memory - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
  Allocation a;
  // Done before the counters change, so a failure here leaves nothing to undo.
  if (!allocate_device_bytes(bytes, &a)) return CUDA_ERROR_OUT_OF_MEMORY;
  a.kind = kind;
  a.device = ctx->device;
  a.ctx = ctx;
  d.memory_used += bytes;
  d.live_allocations += 1;
  // Keyed by the start address, which is why a free has to name the exact base: for a block at
  // 0x1000, freeing 0x1010 finds no entry.
  st.allocations.emplace(a.base, a);
  *out = a.base;
  return CUDA_SUCCESS;
}

// Removes the allocation starting exactly at `dptr` from the table; its memory is given back later.
bool take_allocation(CUdeviceptr dptr, Allocation* out) {
  auto& m = state().allocations;
  auto it = m.find(dptr);
  // Page-locked host blocks share this table but come from posix_memalign, so they are refused
  // here and have to go through cuMemFreeHost.
  if (it == m.end() || it->second.kind == AllocKind::host_pinned) return false;
  *out = it->second;
  // The entry is copied out first because erasing destroys it, and the caller still needs its data
  // to release the memory.
  m.erase(it);
  return true;
}

// All device work of every context, for the frees that the driver makes synchronous.
std::vector<Marker> all_tails() {
  // A snapshot of the last marker of each stream; work queued afterwards is not covered. It reads
  // shared lists, so it belongs under the state lock, while the waiting belongs outside it.
  std::vector<Marker> v;
  State& st = state();
  for (Context* c : st.contexts)
    if (c->null_stream) v.push_back(c->null_stream->tail());
  for (auto& [p, s] : st.streams) v.push_back(s->tail());
  // Streams on the dying list can still have queued work that uses the memory, so they count too.
  for (auto& s : st.dying) v.push_back(s->tail());
  return v;
}

// There is no host-to-host value; copy_unified rejects that case.
enum class Dir { htod, dtoh, dtod };

// Queues a copy. Pageable host memory follows the driver's rules: a host-to-device copy has taken the
// data when the call returns (it is staged at once), a device-to-host copy into it returns only when
// the copy has completed. Page-locked host memory is truly asynchronous.
CUresult copy(Call& c, Dir dir, void* dst, const void* src, size_t bytes, CUstream hStream, bool sync) {
  // Lives outside the locked block so the wait can follow the unlock. A queued cuMemFreeAsync task
  // takes the same mutex, so waiting with it held could block both sides for good.
  Marker done;
  {
    Lock l(state().mu);
    Context* ctx;
    if (CUresult rc = need_ctx(&ctx)) return c.done(rc);
    SIMGPU_STREAM(c, s, hStream);
    // Tested before the pointers, so a zero-byte copy succeeds even with null ends.
    if (bytes == 0) return c.done(CUDA_SUCCESS);
    uint64_t d = reinterpret_cast<uint64_t>(dst), sr = reinterpret_cast<uint64_t>(src);
    // For htod this gives true and false, for dtoh false and true, for dtod true twice.
    bool dst_dev = dir != Dir::dtoh, src_dev = dir != Dir::htod;
    // A device end must be covered by the allocation table for the whole length; a host end is
    // merely checked for null.
    if (dst_dev ? !find_allocation(d, bytes) : !dst) return c.done(CUDA_ERROR_INVALID_VALUE);
    if (src_dev ? !find_allocation(sr, bytes) : !src) return c.done(CUDA_ERROR_INVALID_VALUE);
    if (s->capturing) {
      if (dir != Dir::dtod) return c.done(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
      // The node holds raw pointers, so it reads the source as it is at each replay, and both
      // buffers must still exist then. memmove allows the ranges to overlap.
      s->capture_graph->nodes.push_back([dst, src, bytes] { memmove(dst, src, bytes); });
      return c.done(CUDA_SUCCESS);
    }
    // Page-locked sources skip the staging and are read when the stream gets there, so the caller
    // must leave them unchanged until the copy completes.
    if (dir == Dir::htod && !is_pinned_host(src, bytes)) {
      auto staged = std::shared_ptr<char[]>(new char[bytes]);
      memcpy(staged.get(), src, bytes);
      // Capturing the shared_ptr by value keeps the staging buffer alive until the closure is
      // gone. memcpy is enough because a fresh buffer cannot overlap the destination.
      done = enqueue_on(s, [dst, staged, bytes] { memcpy(dst, staged.get(), bytes); });
    } else {
      done = enqueue_on(s, [dst, src, bytes] { memmove(dst, src, bytes); });
    }
    // Overrides the caller's choice: cuMemcpyDtoHAsync_v2 passes false, yet with a destination
    // that is not page-locked it still waits below.
    if (dir == Dir::dtoh && !is_pinned_host(dst, bytes)) sync = true;
  }
  if (sync) wait_marker(done);
  return c.done(CUDA_SUCCESS);
}

// Fills n elements of width bytes, where width is 1, 2 or 4. The count is in elements, so the byte
// length is n * width.
CUresult memset_n(Call& c, CUdeviceptr dst, uint32_t value, size_t width, size_t n, CUstream hStream, bool sync) {
  Marker done;
  {
    Lock l(state().mu);
    Context* ctx;
    if (CUresult rc = need_ctx(&ctx)) return c.done(rc);
    SIMGPU_STREAM(c, s, hStream);
    if (n == 0) return c.done(CUDA_SUCCESS);
    // Guards the product against wrapping: with 64-bit sizes, width 4 and n = 2^62 would multiply
    // to 0 and pass as an empty range. The division catches it and the call fails as for an
    // unknown address.
    const Allocation* a = n > SIZE_MAX / width ? nullptr : find_allocation(dst, n * width);
    if (!a) return c.done(CUDA_ERROR_INVALID_VALUE);
    // Elements must be naturally aligned: 0x1002 with width 4 leaves 2 and is rejected.
    if (width > 1 && dst % width != 0) return c.done(CUDA_ERROR_INVALID_VALUE);
    // A fill of zero bytes (the usual clearing of a fresh buffer) leaves whole pages untouched. The
    // allocation outlives the fill: frees wait for the work queued before them.
    const bool zero = (width == 1 ? value & 0xff : width == 2 ? value & 0xffff : value) == 0;
    // The allocation is copied into the closure, because a free can erase the table entry before
    // the stream runs the fill.
    auto work = [dst, value, width, n, zero, a = *a] {
      void* p = reinterpret_cast<void*>(dst);
      if (zero) {
        zero_device_bytes(a, p, n * width);
      } else if (width == 1) {
        memset(p, static_cast<int>(value & 0xff), n);
      } else if (width == 2) {
        // memset repeats a single byte, so a pattern such as 0x1234 needs an element loop.
        auto* q = static_cast<uint16_t*>(p);
        for (size_t i = 0; i < n; ++i) q[i] = static_cast<uint16_t>(value);
      } else {
        auto* q = static_cast<uint32_t*>(p);
        for (size_t i = 0; i < n; ++i) q[i] = value;
      }
    };
    if (s->capturing) {
      // The same closure serves replay and direct execution, so a captured fill behaves like a
      // queued one.
      s->capture_graph->nodes.push_back(work);
      return c.done(CUDA_SUCCESS);
    }
    done = enqueue_on(s, work);
  }
  if (sync) wait_marker(done);
  return c.done(CUDA_SUCCESS);
}

}  // namespace

// ---- allocation ----------------------------------------------------------------------------------

SIMGPU_API CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  Call c("cuMemAlloc_v2", "bytes=%zu", bytesize);
  SIMGPU_ENTER_CTX(c, ctx);
  if (!dptr) return c.done(CUDA_ERROR_INVALID_VALUE);
  CUresult rc = allocate(ctx, bytesize, AllocKind::device, dptr);
  // Logged on success alone, since a failed allocate leaves the output unset.
  if (rc == CUDA_SUCCESS) c.out("dptr=0x%llx", SIMGPU_ULL(*dptr));
  return c.done(rc);
}

SIMGPU_API CUresult cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
  Call c("cuMemAllocAsync", "bytes=%zu, stream=%p", bytesize, SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER_CTX(c, ctx);
  SIMGPU_STREAM(c, s, hStream);
  // Asks about the device of the stream's context, which is also the context charged below; it
  // need not be the current one.
  if (!pools_supported(s->ctx->device)) return c.done(CUDA_ERROR_NOT_SUPPORTED);
  if (!dptr) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (s->capturing) {
    // Marks the capture as failed, so cuStreamEndCapture will drop its graph and report the
    // invalidation.
    s->capture_invalidated = true;
    return c.done(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
  }
  // The memory exists at once; stream order only matters for its first use, which follows anyway.
  CUresult rc = allocate(s->ctx, bytesize, AllocKind::stream_ordered, dptr);
  if (rc == CUDA_SUCCESS) c.out("dptr=0x%llx", SIMGPU_ULL(*dptr));
  return c.done(rc);
}

SIMGPU_API CUresult cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
  Call c("cuMemAllocManaged", "bytes=%zu, flags=%u", bytesize, flags);
  SIMGPU_ENTER_CTX(c, ctx);
  // Exactly one of the two flags is accepted; their combination equals neither and fails.
  if (!dptr || (flags != CU_MEM_ATTACH_GLOBAL && flags != CU_MEM_ATTACH_HOST)) return c.done(CUDA_ERROR_INVALID_VALUE);
  CUresult rc = allocate(ctx, bytesize, AllocKind::managed, dptr);
  if (rc == CUDA_SUCCESS) c.out("dptr=0x%llx", SIMGPU_ULL(*dptr));
  return c.done(rc);
}

SIMGPU_API CUresult cuMemFree_v2(CUdeviceptr dptr) {
  Call c("cuMemFree_v2", "dptr=0x%llx", SIMGPU_ULL(dptr));
  std::vector<Marker> pending;
  Allocation a;
  {
    SIMGPU_ENTER(c);
    if (dptr == 0) return c.done(CUDA_SUCCESS);
    // Leaving the table before the wait makes a second free of the same address fail, and new
    // copies or fills can no longer find the block.
    if (!take_allocation(dptr, &a)) return c.done(CUDA_ERROR_INVALID_VALUE);
    // Taken under the same lock as the removal, so copies and fills accepted before it are already
    // included in the markers.
    pending = all_tails();
  }
  // A plain free waits for the device, so no queued kernel still uses the memory.
  for (auto& m : pending) wait_marker(m);
  // The lock was dropped for the wait, and releasing the block needs it again, as in the queued
  // free of cuMemFreeAsync.
  Lock l(state().mu);
  release_allocation(a);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  Call c("cuMemFreeAsync", "dptr=0x%llx, stream=%p", SIMGPU_ULL(dptr), SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  if (!pools_supported(s->ctx->device)) return c.done(CUDA_ERROR_NOT_SUPPORTED);
  if (s->capturing) {
    s->capture_invalidated = true;
    return c.done(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
  }
  Allocation a;
  // Unlike cuMemFree_v2, a null address is an error here.
  if (dptr == 0 || !take_allocation(dptr, &a)) return c.done(CUDA_ERROR_INVALID_VALUE);
  // Gone from the table now (a second free fails), given back when the stream reaches the free.
  enqueue_on(s, [a] {
    // This runs later as a stream task, outside the call that queued it, so it takes its own lock.
    Lock inner(state().mu);
    release_allocation(a);
  });
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
  Call c("cuMemGetInfo_v2");
  SIMGPU_ENTER_CTX(c, ctx);
  if (!free || !total) return c.done(CUDA_ERROR_INVALID_VALUE);
  // Managed and stream-ordered blocks are included, as allocate charges them as well. Should usage
  // exceed the total, free memory is reported as 0 instead of a wrapped huge number.
  uint64_t used = state().devices[ctx->device].memory_used;
  *total = state().device_memory;
  *free = used > *total ? 0 : *total - used;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuMemGetAddressRange_v2(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  Call c("cuMemGetAddressRange_v2", "dptr=0x%llx", SIMGPU_ULL(dptr));
  SIMGPU_ENTER_CTX(c, ctx);
  const Allocation* a = find_allocation(dptr, 0);
  // The address one past the end does not belong to the block: with base 0x1000 and size 0x100,
  // 0x1100 is not found.
  if (!a || dptr == a->base + a->size) return c.done(CUDA_ERROR_NOT_FOUND);
  // Both outputs are optional, so a caller may ask for one of them.
  if (pbase) *pbase = a->base;
  if (psize) *psize = a->size;
  return c.done(CUDA_SUCCESS);
}

// Shared by both host allocation calls. The block is entered in the allocation table but not
// charged to the device's memory counters.
static CUresult host_alloc(Call& c, void** pp, size_t bytes) {
  SIMGPU_ENTER_CTX(c, ctx);
  if (!pp || bytes == 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  void* p = nullptr;
  if (posix_memalign(&p, 4096, bytes) != 0) return c.done(CUDA_ERROR_OUT_OF_MEMORY);
  Allocation a;
  a.base = reinterpret_cast<uint64_t>(p);
  a.size = bytes;
  // This kind routes the block to cuMemFreeHost and makes take_allocation refuse it.
  a.kind = AllocKind::host_pinned;
  a.device = ctx->device;
  a.ctx = ctx;
  a.map_base = p;
  state().allocations.emplace(a.base, a);
  *pp = p;
  c.out("ptr=%p", p);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuMemHostAlloc(void** pp, size_t bytesize, unsigned int Flags) {
  Call c("cuMemHostAlloc", "bytes=%zu, flags=%u", bytesize, Flags);
  return host_alloc(c, pp, bytesize);
}

SIMGPU_API CUresult cuMemAllocHost_v2(void** pp, size_t bytesize) {
  Call c("cuMemAllocHost_v2", "bytes=%zu", bytesize);
  return host_alloc(c, pp, bytesize);
}

SIMGPU_API CUresult cuMemFreeHost(void* p) {
  Call c("cuMemFreeHost", "ptr=%p", p);
  SIMGPU_ENTER(c);
  auto& m = state().allocations;
  auto it = m.find(reinterpret_cast<uint64_t>(p));
  if (it == m.end() || it->second.kind != AllocKind::host_pinned) return c.done(CUDA_ERROR_INVALID_VALUE);
  // Must come before the erase, because map_base is read through the table entry.
  free(it->second.map_base);
  m.erase(it);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuMemAdvise_v2(CUdeviceptr devPtr, size_t count, CUmem_advise advice, CUmemLocation location) {
  Call c("cuMemAdvise_v2", "dptr=0x%llx, bytes=%zu, advice=%d", SIMGPU_ULL(devPtr), count, static_cast<int>(advice));
  SIMGPU_ENTER_CTX(c, ctx);
  const Allocation* a = find_allocation(devPtr, count);
  // Advice is accepted for managed memory alone; other kinds and unknown ranges fail.
  if (!a || a->kind != AllocKind::managed) return c.done(CUDA_ERROR_INVALID_VALUE);
  return c.done(CUDA_SUCCESS);  // one memory serves host and device: advice changes nothing
}

SIMGPU_API CUresult cuMemPrefetchAsync_v2(CUdeviceptr devPtr, size_t count, CUmemLocation location, unsigned int flags,
                                          CUstream hStream) {
  Call c("cuMemPrefetchAsync_v2", "dptr=0x%llx, bytes=%zu, flags=%u, stream=%p", SIMGPU_ULL(devPtr), count, flags,
         SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER_CTX(c, ctx);
  CUresult rc = CUDA_SUCCESS;
  // The stream is resolved just to reject a bad handle; no work is queued on it.
  if (!resolve_stream(hStream, &rc)) return c.done(rc);
  const Allocation* a = find_allocation(devPtr, count);
  if (!a || a->kind != AllocKind::managed || flags != 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  return c.done(CUDA_SUCCESS);
}

// ---- fills ---------------------------------------------------------------------------------------

// The fills of 8-, 16- and 32-bit elements: stream-ordered (...Async) and synchronous (..._v2).
#define SIMGPU_MEMSET_ENTRIES(bits, type)                                                                             \
  SIMGPU_API CUresult cuMemsetD##bits##Async(CUdeviceptr dstDevice, type value, size_t N, CUstream hStream) {         \
    Call c("cuMemsetD" #bits "Async", "dptr=0x%llx, value=%u, count=%zu, stream=%p", SIMGPU_ULL(dstDevice), value, N, \
           SIMGPU_HANDLE(hStream));                                                                                   \
    if (c.injected()) return c.injected_result();                                                                     \
    return memset_n(c, dstDevice, value, (bits) / 8, N, hStream, false);                                              \
  }                                                                                                                   \
  SIMGPU_API CUresult cuMemsetD##bits##_v2(CUdeviceptr dstDevice, type value, size_t N) {                             \
    Call c("cuMemsetD" #bits "_v2", "dptr=0x%llx, value=%u, count=%zu", SIMGPU_ULL(dstDevice), value, N);             \
    if (c.injected()) return c.injected_result();                                                                     \
    return memset_n(c, dstDevice, value, (bits) / 8, N, nullptr, true);                                               \
  }

// The three expansions pass bits / 8 as the width, so 1, 2 and 4. The _v2 forms use the null
// stream and wait.
SIMGPU_MEMSET_ENTRIES(8, unsigned char)
SIMGPU_MEMSET_ENTRIES(16, unsigned short)
SIMGPU_MEMSET_ENTRIES(32, unsigned int)

// ---- copies --------------------------------------------------------------------------------------

SIMGPU_API CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount,
                                         CUstream hStream) {
  Call c("cuMemcpyHtoDAsync_v2", "dst=0x%llx, src=%p, bytes=%zu, stream=%p", SIMGPU_ULL(dstDevice), srcHost, ByteCount,
         SIMGPU_HANDLE(hStream));
  // Tested here because copy has no such check of its own.
  if (c.injected()) return c.injected_result();
  return copy(c, Dir::htod, reinterpret_cast<void*>(dstDevice), srcHost, ByteCount, hStream, false);
}

SIMGPU_API CUresult cuMemcpyDtoHAsync_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream) {
  Call c("cuMemcpyDtoHAsync_v2", "dst=%p, src=0x%llx, bytes=%zu, stream=%p", dstHost, SIMGPU_ULL(srcDevice), ByteCount,
         SIMGPU_HANDLE(hStream));
  if (c.injected()) return c.injected_result();
  return copy(c, Dir::dtoh, dstHost, reinterpret_cast<const void*>(srcDevice), ByteCount, hStream, false);
}

SIMGPU_API CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount,
                                         CUstream hStream) {
  Call c("cuMemcpyDtoDAsync_v2", "dst=0x%llx, src=0x%llx, bytes=%zu, stream=%p", SIMGPU_ULL(dstDevice),
         SIMGPU_ULL(srcDevice), ByteCount, SIMGPU_HANDLE(hStream));
  if (c.injected()) return c.injected_result();
  return copy(c, Dir::dtod, reinterpret_cast<void*>(dstDevice), reinterpret_cast<const void*>(srcDevice), ByteCount,
              hStream, false);
}

SIMGPU_API CUresult cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount) {
  Call c("cuMemcpyHtoD_v2", "dst=0x%llx, src=%p, bytes=%zu", SIMGPU_ULL(dstDevice), srcHost, ByteCount);
  if (c.injected()) return c.injected_result();
  // Goes through the null stream, so the copy runs in order with work already queued there, then
  // waits for it.
  return copy(c, Dir::htod, reinterpret_cast<void*>(dstDevice), srcHost, ByteCount, nullptr, true);
}

SIMGPU_API CUresult cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount) {
  Call c("cuMemcpyDtoH_v2", "dst=%p, src=0x%llx, bytes=%zu", dstHost, SIMGPU_ULL(srcDevice), ByteCount);
  if (c.injected()) return c.injected_result();
  return copy(c, Dir::dtoh, dstHost, reinterpret_cast<const void*>(srcDevice), ByteCount, nullptr, true);
}

SIMGPU_API CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount) {
  Call c("cuMemcpyDtoD_v2", "dst=0x%llx, src=0x%llx, bytes=%zu", SIMGPU_ULL(dstDevice), SIMGPU_ULL(srcDevice),
         ByteCount);
  if (c.injected()) return c.injected_result();
  return copy(c, Dir::dtod, reinterpret_cast<void*>(dstDevice), reinterpret_cast<const void*>(srcDevice), ByteCount,
              nullptr, true);
}

// Unified addressing: the direction follows from which side is device memory.
static CUresult copy_unified(Call& c, CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream s, bool sync) {
  // The lookup's lock ends before copy is called, since copy locks the same mutex. A block freed
  // in between is still caught, because copy checks the ranges again.
  bool dst_dev, src_dev;
  {
    Lock l(state().mu);
    dst_dev = find_allocation(dst, bytes) != nullptr;
    src_dev = find_allocation(src, bytes) != nullptr;
  }
  void* d = reinterpret_cast<void*>(dst);
  const void* sr = reinterpret_cast<const void*>(src);
  if (dst_dev && src_dev) return copy(c, Dir::dtod, d, sr, bytes, s, sync);
  if (dst_dev) return copy(c, Dir::htod, d, sr, bytes, s, sync);
  if (src_dev) return copy(c, Dir::dtoh, d, sr, bytes, s, sync);
  return c.done(CUDA_ERROR_INVALID_VALUE);
}

SIMGPU_API CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
  Call c("cuMemcpy", "dst=0x%llx, src=0x%llx, bytes=%zu", SIMGPU_ULL(dst), SIMGPU_ULL(src), ByteCount);
  if (c.injected()) return c.injected_result();
  return copy_unified(c, dst, src, ByteCount, nullptr, true);
}

SIMGPU_API CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount, CUstream hStream) {
  Call c("cuMemcpyAsync", "dst=0x%llx, src=0x%llx, bytes=%zu, stream=%p", SIMGPU_ULL(dst), SIMGPU_ULL(src), ByteCount,
         SIMGPU_HANDLE(hStream));
  if (c.injected()) return c.injected_result();
  return copy_unified(c, dst, src, ByteCount, hStream, false);
}
