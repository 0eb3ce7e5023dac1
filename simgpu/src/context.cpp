// Initialisation, devices, contexts, streams and events.
#include <chrono>
#include <cstring>

#include "core.hpp"

// cuda.h maps these names to newer versions; the older names are exported as well.
#undef cuDeviceGetUuid
#undef cuStreamDestroy
#undef cuEventDestroy
#undef cuDevicePrimaryCtxRelease
#undef cuDevicePrimaryCtxReset
#undef cuDevicePrimaryCtxSetFlags
#undef cuCtxCreate
#undef cuCtxDestroy
#undef cuCtxPushCurrent
#undef cuCtxPopCurrent
#undef cuEventElapsedTime
#undef cuDeviceTotalMem

using namespace simgpu;

namespace {

constexpr int kMultiprocessors = 132;

// Read from a steady clock, so the difference of two readings is an elapsed time that wall-clock
// changes cannot disturb. The value itself is not a date.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Ordinals run from 0 to device_count - 1: with two devices, 0 and 1 pass while -1 and 2 fail.
// Entry points run this check before they index st.devices with a caller's ordinal.
bool valid_device(CUdevice d) { return d >= 0 && d < state().device_count; }

// Serves primary and created contexts alike. The object's address becomes the CUcontext handle,
// and its entry in state().contexts is what later calls check a handle against, so a context
// missing there would be refused by push, set-current and destroy. The set holds bare pointers;
// ctx_destroy deletes a created context explicitly.
Context* new_context(int device, bool primary, unsigned flags) {
  auto* c = new Context;
  c->device = device;
  c->primary = primary;
  c->flags = flags;
  // The legacy default stream is kept on the context and not in state().streams, so code that
  // walks that map does not meet it and has to handle it separately.
  c->null_stream = make_stream(c, 0, true);
  state().contexts.insert(c);
  return c;
}

// The context's streams, its legacy default stream first.
std::vector<std::shared_ptr<Stream>> streams_of(Context* c) REQUIRES(state().mu) {
  // The result holds shared pointers, so the streams stay alive for the caller after the lock is
  // released, even if another thread destroys one of them meanwhile.
  std::vector<std::shared_ptr<Stream>> v;
  v.push_back(c->null_stream);
  for (auto& [p, s] : state().streams)
    if (s->ctx == c) v.push_back(s);
  // Streams whose handle is already destroyed may still have queued work, so a full drain of the
  // context has to include them.
  for (auto& s : state().dying)
    if (s->ctx == c) v.push_back(s);
  return v;
}

// Waits for all work of a context. Must be called without the state lock.
void sync_streams(const std::vector<std::shared_ptr<Stream>>& v) {
  // Each stream's tail is read when its turn comes, and work queued behind that marker is not
  // waited for. Waiting with the state lock held would stall the other entry points that need it
  // until the streams ran dry.
  for (auto& s : v) {
    Marker m = s->tail();
    wait_marker(m);
  }
}

// Frees everything a context owns: streams, events, memory, modules. The caller holds the lock and
// has drained the context's streams.
void destroy_resources(Context* c) REQUIRES(state().mu) {
  // Neither the Context object nor its default stream is touched here. That lets a primary context
  // be emptied and later retained again, while ctx_destroy finishes off a created one itself.
  State& st = state();
  for (auto it = st.streams.begin(); it != st.streams.end();) {
    if (it->second->ctx == c) {
      // Erasing the map entry drops the map's reference and invalidates the old iterator, so a
      // reference of our own is taken first and handed to retire_stream.
      auto s = it->second;
      it = st.streams.erase(it);
      retire_stream(s);
    } else {
      ++it;
    }
  }
  for (auto it = st.dying.begin(); it != st.dying.end();)
    it = (*it)->ctx == c ? st.dying.erase(it) : std::next(it);  // drained by the caller
  for (auto it = st.events.begin(); it != st.events.end();)
    it = it->second->ctx == c ? st.events.erase(it) : std::next(it);
  for (auto it = st.functions.begin(); it != st.functions.end();)
    it = it->second->ctx == c ? st.functions.erase(it) : std::next(it);
  // The key itself is dereferenced to find the owning context, so this loop has to run while the
  // objects the keys point at still exist, before the modules are erased below.
  for (auto it = st.function_index.begin(); it != st.function_index.end();)
    it = it->first.first->ctx == c ? st.function_index.erase(it) : std::next(it);
  for (auto it = st.modules.begin(); it != st.modules.end();)
    it = it->second->ctx == c ? st.modules.erase(it) : std::next(it);
  for (auto it = st.allocations.begin(); it != st.allocations.end();) {
    // Entries of kind external stay in the table and are not released. For the others the release
    // comes before the erase, because release_allocation works on the entry.
    if (it->second.ctx == c && it->second.kind != AllocKind::external) {
      release_allocation(it->second);
      it = st.allocations.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// ---- initialisation and devices ------------------------------------------------------------------

SIMGPU_API CUresult cuInit(unsigned int Flags) {
  // Has to work before the driver is initialised, so the injection test and the lock are spelled
  // out here. An injected failure or a non-zero flag returns before the initialised flag is set.
  Call c("cuInit", "flags=%u", Flags);
  if (c.injected()) return c.injected_result();
  if (Flags != 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  Lock l(state().mu);
  state().initialized = true;
  return c.done(CUDA_SUCCESS);
}

// Does not look at the initialised flag, so it answers before cuInit as well. The number reported
// is that of the cuda.h this was built with.
SIMGPU_API CUresult cuDriverGetVersion(int* driverVersion) {
  Call c("cuDriverGetVersion");
  if (c.injected()) return c.injected_result();
  if (!driverVersion) return c.done(CUDA_ERROR_INVALID_VALUE);
  *driverVersion = CUDA_VERSION;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  Call c("cuDeviceGet", "ordinal=%d", ordinal);
  SIMGPU_ENTER(c);
  // The output pointer is checked before the ordinal: a call with both wrong gets
  // CUDA_ERROR_INVALID_VALUE, not CUDA_ERROR_INVALID_DEVICE.
  if (!device) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!valid_device(ordinal)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  *device = ordinal;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuDeviceGetCount(int* count) {
  Call c("cuDeviceGetCount");
  SIMGPU_ENTER(c);
  if (!count) return c.done(CUDA_ERROR_INVALID_VALUE);
  *count = state().device_count;
  c.out("count=%d", *count);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  Call c("cuDeviceTotalMem_v2", "device=%d", dev);
  SIMGPU_ENTER(c);
  if (!bytes) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  *bytes = state().device_memory;
  return c.done(CUDA_SUCCESS);
}

// Looks the value up in three steps: a test's override, then the table of the simulated device,
// then 0. *valid is cleared just for a number outside the enumeration, so a 0 result alone does
// not mean that the attribute is unknown.
int simgpu::device_attribute(int attribute, int device, bool* valid) {
  *valid = true;
  auto& ov = state().attribute_overrides;
  // Overrides come first and leave *valid true, so a test can change a listed attribute and can
  // also give a value to a number that the range check below would refuse.
  if (auto it = ov.find(attribute); it != ov.end()) return it->second;
  switch (attribute) {
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: return 64;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: return 2147483647;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: return 65535;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: return 65535;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: return 48 * 1024;
    case CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY: return 64 * 1024;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: return 32;
    case CU_DEVICE_ATTRIBUTE_MAX_PITCH: return 2147483647;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK: return 65536;
    case CU_DEVICE_ATTRIBUTE_CLOCK_RATE: return 1755000;
    case CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT: return 512;
    case CU_DEVICE_ATTRIBUTE_GPU_OVERLAP: return 1;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: return kMultiprocessors;
    case CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT: return 0;
    case CU_DEVICE_ATTRIBUTE_INTEGRATED: return 0;
    case CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY: return 1;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_MODE: return CU_COMPUTEMODE_DEFAULT;
    case CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS: return 1;
    case CU_DEVICE_ATTRIBUTE_ECC_ENABLED: return 0;
    // Depends on the ordinal so that simulated devices differ: device 0 reports bus 1, device 1
    // reports bus 2.
    case CU_DEVICE_ATTRIBUTE_PCI_BUS_ID: return 1 + device;
    case CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID: return 0;
    case CU_DEVICE_ATTRIBUTE_TCC_DRIVER: return 0;
    case CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE: return 2619000;
    case CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH: return 5120;
    case CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE: return 50 * 1024 * 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR: return 2048;
    case CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT: return 2;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: return 1;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: return 9;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: return 0;
    case CU_DEVICE_ATTRIBUTE_STREAM_PRIORITIES_SUPPORTED: return 1;
    case CU_DEVICE_ATTRIBUTE_GLOBAL_L1_CACHE_SUPPORTED: return 1;
    case CU_DEVICE_ATTRIBUTE_LOCAL_L1_CACHE_SUPPORTED: return 1;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR: return 228 * 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR: return 65536;
    case CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY: return 1;
    case CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD: return 0;
    case CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD_GROUP_ID: return device;
    case CU_DEVICE_ATTRIBUTE_CONCURRENT_MANAGED_ACCESS: return 1;
    case CU_DEVICE_ATTRIBUTE_COOPERATIVE_LAUNCH: return 1;
    // Agrees with two other entries: 228 KiB per multiprocessor less the 1 KiB reserved per block
    // leaves 227 KiB. A change to one of the three should keep that sum.
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN: return 227 * 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR: return 32;
    case CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK: return 1024;
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED: return 1;
    case CU_DEVICE_ATTRIBUTE_CLUSTER_LAUNCH: return 1;
    default: break;
  }
  // An attribute inside the enumeration but without a case above is valid and reads 0; 0, negative
  // numbers and CU_DEVICE_ATTRIBUTE_MAX or more are invalid.
  if (attribute < 1 || attribute >= CU_DEVICE_ATTRIBUTE_MAX) *valid = false;
  return 0;
}

SIMGPU_API CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  Call c("cuDeviceGetAttribute", "attribute=%d, device=%d", static_cast<int>(attrib), dev);
  SIMGPU_ENTER(c);
  if (!pi) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  bool valid;
  // device_attribute assigns valid before anything else, which is why the declaration above needs
  // no initial value.
  int v = device_attribute(attrib, dev, &valid);
  if (!valid) return c.done(CUDA_ERROR_INVALID_VALUE);
  *pi = v;
  c.out("value=%d", v);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  Call c("cuDeviceGetName", "len=%d, device=%d", len, dev);
  SIMGPU_ENTER(c);
  if (!name || len <= 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  const char* text = "simgpu simulated device";
  // Leaves room for the terminator and cuts a long name short without an error: len 8 copies 7
  // characters, "simgpu " with its space, and len 1 gives an empty string. The earlier len <= 0
  // test keeps len - 1 from turning into a huge size_t.
  size_t n = std::min(static_cast<size_t>(len - 1), strlen(text));
  memcpy(name, text, n);
  name[n] = '\0';
  return c.done(CUDA_SUCCESS);
}

// The body behind the versioned entry points below. It receives the caller's Call, so the result
// is logged under the name that was actually called.
static CUresult device_uuid(Call& c, CUuuid* uuid, CUdevice dev) {
  SIMGPU_ENTER(c);
  if (!uuid) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  // A fixed identifier per ordinal, shaped as a version 4 UUID.
  static const unsigned char base[16] = {0x5e, 0x1a, 0x90, 0x7c, 0x3b, 0x21, 0x4d, 0x0e,
                                         0x9a, 0x6f, 0x11, 0xc4, 0x52, 0xe8, 0x00, 0x00};
  memcpy(uuid->bytes, base, 16);
  // The last byte carries the ordinal, so the devices have distinct identifiers that stay the same
  // from run to run: device 3 ends in 03.
  uuid->bytes[15] = static_cast<char>(dev);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuDeviceGetUuid, (CUuuid * uuid, CUdevice dev), device_uuid(c, uuid, dev), "device=%d", dev)

// ---- primary contexts ----------------------------------------------------------------------------

SIMGPU_API CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  // Adds one reference to the device's primary context and hands back its handle. Unlike
  // ctx_create it leaves the calling thread's context stack alone, so the caller still has to make
  // the context current.
  Call c("cuDevicePrimaryCtxRetain", "device=%d", dev);
  SIMGPU_ENTER(c);
  State& st = state();
  if (!pctx) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  Device& d = st.devices[dev];
  // Created on the first retain. deactivate_primary empties the context but keeps the object, so a
  // retain after the last release finds it again and returns the same handle.
  if (!d.primary) d.primary = new_context(dev, true, d.primary_flags);
  // Needed for a context that was emptied before: it comes back into use here and picks up flags
  // that were set for the device in between.
  d.primary->active = true;
  d.primary->flags = d.primary_flags;
  d.primary_refs += 1;
  *pctx = reinterpret_cast<CUcontext>(d.primary);
  c.out("ctx=%p", SIMGPU_HANDLE(*pctx));
  return c.done(CUDA_SUCCESS);
}

// Drops every resource of the primary context when it is no longer retained, as the driver does, or
// on a reset whatever its count.
static void deactivate_primary(Device& d, bool reset) {
  Context* p = d.primary;
  // A device whose primary context was never retained has nothing to drain, which makes a reset of
  // it harmless.
  if (!p) return;
  std::vector<std::shared_ptr<Stream>> v;
  {
    // The lock covers just the snapshot of the streams. It has to be released before sync_streams,
    // which must not run under it.
    Lock l(state().mu);
    v = streams_of(p);
  }
  sync_streams(v);
  // Other threads could run while the streams drained, so the reference count is read afresh under
  // this second lock before anything is destroyed.
  Lock l(state().mu);
  if (!reset && d.primary_refs > 0) return;  // retained again while its work drained: it lives on
  destroy_resources(p);
  p->active = false;
}

// With two retains, the first release takes the count from 2 to 1 and returns; the second reaches
// 0 and goes on to empty the context. A release with the count already at 0 is refused, so the
// count does not go negative.
static CUresult primary_release(Call& c, CUdevice dev) {
  State& st = state();
  {
    SIMGPU_ENTER(c);
    if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
    Device& d = st.devices[dev];
    if (d.primary_refs <= 0) return c.done(CUDA_ERROR_INVALID_CONTEXT);
    d.primary_refs -= 1;
    if (d.primary_refs > 0) return c.done(CUDA_SUCCESS);
  }
  // Stands outside the block above because deactivate_primary takes the state lock itself and
  // waits for streams between its two locked sections.
  deactivate_primary(st.devices[dev], false);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuDevicePrimaryCtxRelease, (CUdevice dev), primary_release(c, dev), "device=%d", dev)

SIMGPU_API CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  // Activity is derived from the retain count and not from Context::active, so it reads 0 as soon
  // as the last release has lowered the count, even while queued work is still draining. It also
  // answers for a device whose primary context does not exist yet.
  Call c("cuDevicePrimaryCtxGetState", "device=%d", dev);
  SIMGPU_ENTER(c);
  State& st = state();
  if (!flags || !active) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  *flags = st.devices[dev].primary_flags;
  *active = st.devices[dev].primary_refs > 0;
  return c.done(CUDA_SUCCESS);
}

static CUresult primary_set_flags(Call& c, CUdevice dev, unsigned flags) {
  SIMGPU_ENTER(c);
  State& st = state();
  if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  // One bit outside the mask refuses the whole value, and the flags set before stay in force.
  if (flags & ~static_cast<unsigned>(CU_CTX_FLAGS_MASK)) return c.done(CUDA_ERROR_INVALID_VALUE);
  // Kept on the device so that a primary context created later starts with these flags; one that
  // already exists is updated at once on the next line.
  st.devices[dev].primary_flags = flags;
  if (st.devices[dev].primary) st.devices[dev].primary->flags = flags;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuDevicePrimaryCtxSetFlags, (CUdevice dev, unsigned int flags), primary_set_flags(c, dev, flags),
                       "device=%d, flags=%u", dev, flags)

static CUresult primary_reset(Call& c, CUdevice dev) {
  State& st = state();
  {
    SIMGPU_ENTER(c);
    if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  }
  // Passing true skips the reference count test, so the resources go even while the context is
  // still retained.
  deactivate_primary(st.devices[dev], true);
  Lock l(state().mu);
  // Forgets outstanding retains: after a reset at count 3, the next release finds 0 and returns
  // CUDA_ERROR_INVALID_CONTEXT.
  st.devices[dev].primary_refs = 0;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuDevicePrimaryCtxReset, (CUdevice dev), primary_reset(c, dev), "device=%d", dev)

// ---- contexts ------------------------------------------------------------------------------------

static CUresult ctx_create(Call& c, CUcontext* pctx, unsigned flags, CUdevice dev) {
  SIMGPU_ENTER(c);
  if (!pctx) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (!valid_device(dev)) return c.done(CUDA_ERROR_INVALID_DEVICE);
  if (flags & ~static_cast<unsigned>(CU_CTX_FLAGS_MASK)) return c.done(CUDA_ERROR_INVALID_VALUE);
  Context* ctx = new_context(dev, false, flags);
  // The new context becomes the calling thread's current one. The context that was current stays
  // beneath it and returns when this one is popped.
  ctx_stack().push_back(ctx);
  *pctx = reinterpret_cast<CUcontext>(ctx);
  c.out("ctx=%p", SIMGPU_HANDLE(*pctx));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuCtxCreate_v2(CUcontext* pctx, unsigned int flags, CUdevice dev) {
  Call c("cuCtxCreate_v2", "flags=%u, device=%d", flags, dev);
  return ctx_create(c, pctx, flags, dev);
}

SIMGPU_API CUresult cuCtxCreate_v4(CUcontext* pctx, CUctxCreateParams* params, unsigned int flags, CUdevice dev) {
  Call c("cuCtxCreate_v4", "params=%p, flags=%u, device=%d", static_cast<void*>(params), flags, dev);
  // Creation parameters are not supported. An injected failure is let through this test so that
  // ctx_create returns the injected code in place of this one.
  if (params && !c.injected()) return c.done(CUDA_ERROR_NOT_SUPPORTED);
  return ctx_create(c, pctx, flags, dev);
}

// Drains the context without the lock, then takes the lock again to free its resources, end its
// default stream and delete it. Primary contexts are refused, since their lifetime follows the
// retain count.
static CUresult ctx_destroy(Call& c, CUcontext ctx) {
  State& st = state();
  auto* p = reinterpret_cast<Context*>(ctx);
  std::vector<std::shared_ptr<Stream>> v;
  {
    SIMGPU_ENTER(c);
    // The order matters: the handle has to be found in the set before p->primary is read,
    // otherwise a stale handle would be dereferenced.
    if (!p || !st.contexts.count(p) || p->primary) return c.done(CUDA_ERROR_INVALID_CONTEXT);
    v = streams_of(p);
  }
  sync_streams(v);
  Lock l(state().mu);
  destroy_resources(p);
  // destroy_resources leaves the default stream alone, so its worker is ended here, before the
  // Context it belongs to is deleted.
  p->null_stream->stop_and_join();
  st.contexts.erase(p);
  auto& stack = ctx_stack();
  // The same context may have been pushed several times, so the whole stack is walked and not just
  // its top: [A, B, A] becomes [B] when A is destroyed.
  for (auto it = stack.begin(); it != stack.end();) it = *it == p ? stack.erase(it) : std::next(it);
  delete p;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuCtxDestroy, (CUcontext ctx), ctx_destroy(c, ctx), "ctx=%p", SIMGPU_HANDLE(ctx))

static CUresult ctx_push(Call& c, CUcontext ctx) {
  SIMGPU_ENTER(c);
  auto* p = reinterpret_cast<Context*>(ctx);
  if (!p || !state().contexts.count(p)) return c.done(CUDA_ERROR_INVALID_CONTEXT);
  // Duplicates are allowed: a context pushed twice takes two pops to leave the stack.
  ctx_stack().push_back(p);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuCtxPushCurrent, (CUcontext ctx), ctx_push(c, ctx), "ctx=%p", SIMGPU_HANDLE(ctx))

static CUresult ctx_pop(Call& c, CUcontext* pctx) {
  SIMGPU_ENTER(c);
  auto& stack = ctx_stack();
  if (stack.empty()) return c.done(CUDA_ERROR_INVALID_CONTEXT);
  // The output pointer is optional; with null the popped handle is simply not reported.
  if (pctx) *pctx = reinterpret_cast<CUcontext>(stack.back());
  stack.pop_back();
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuCtxPopCurrent, (CUcontext * pctx), ctx_pop(c, pctx))

SIMGPU_API CUresult cuCtxSetCurrent(CUcontext ctx) {
  Call c("cuCtxSetCurrent", "ctx=%p", SIMGPU_HANDLE(ctx));
  SIMGPU_ENTER(c);
  auto& stack = ctx_stack();
  auto* p = reinterpret_cast<Context*>(ctx);
  if (!p) {
    // A null handle removes just the top entry, so with [A, B] on the stack A becomes current, not
    // "no context". On an empty stack it still succeeds.
    if (!stack.empty()) stack.pop_back();
    return c.done(CUDA_SUCCESS);
  }
  if (!state().contexts.count(p)) return c.done(CUDA_ERROR_INVALID_CONTEXT);
  // Replaces the top entry and does not push: [A, B] set to C becomes [A, C], and an empty stack
  // becomes [C]. The depth therefore stays matched with the caller's pushes and pops.
  if (stack.empty())
    stack.push_back(p);
  else
    stack.back() = p;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuCtxGetCurrent(CUcontext* pctx) {
  Call c("cuCtxGetCurrent");
  if (c.injected()) return c.injected_result();
  // No lock: the current context is the calling thread's own, and every binding asks for it.
  if (!state().initialized) return c.done(CUDA_ERROR_NOT_INITIALIZED);
  if (!pctx) return c.done(CUDA_ERROR_INVALID_VALUE);
  *pctx = reinterpret_cast<CUcontext>(current_ctx());
  c.out("ctx=%p", SIMGPU_HANDLE(*pctx));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuCtxGetDevice(CUdevice* device) {
  Call c("cuCtxGetDevice");
  SIMGPU_ENTER_CTX(c, ctx);
  if (!device) return c.done(CUDA_ERROR_INVALID_VALUE);
  *device = ctx->device;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuCtxSynchronize(void) {
  Call c("cuCtxSynchronize");
  // Covers the streams that exist when the snapshot is taken, the default stream and destroyed
  // ones with work left included. A stream created during the wait is not covered.
  std::vector<std::shared_ptr<Stream>> v;
  {
    SIMGPU_ENTER_CTX(c, ctx);
    v = streams_of(ctx);
  }
  sync_streams(v);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuCtxSetFlags(unsigned int flags) {
  Call c("cuCtxSetFlags", "flags=%u", flags);
  SIMGPU_ENTER_CTX(c, ctx);
  if (flags & ~static_cast<unsigned>(CU_CTX_FLAGS_MASK)) return c.done(CUDA_ERROR_INVALID_VALUE);
  ctx->flags = flags;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuCtxGetFlags(unsigned int* flags) {
  Call c("cuCtxGetFlags");
  SIMGPU_ENTER_CTX(c, ctx);
  if (!flags) return c.done(CUDA_ERROR_INVALID_VALUE);
  *flags = ctx->flags;
  return c.done(CUDA_SUCCESS);
}

// ---- streams -------------------------------------------------------------------------------------

static CUresult stream_create(Call& c, CUstream* phStream, unsigned flags) {
  SIMGPU_ENTER_CTX(c, ctx);
  if (!phStream) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (flags & ~static_cast<unsigned>(CU_STREAM_NON_BLOCKING)) return c.done(CUDA_ERROR_INVALID_VALUE);
  auto s = make_stream(ctx, flags, false);
  // The raw address is both the map key and the handle given to the caller, while the mapped
  // shared pointer keeps the stream alive until its handle is destroyed.
  state().streams.emplace(s.get(), s);
  *phStream = reinterpret_cast<CUstream>(s.get());
  c.out("stream=%p", SIMGPU_HANDLE(*phStream));
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuStreamCreate(CUstream* phStream, unsigned int Flags) {
  Call c("cuStreamCreate", "flags=%u", Flags);
  return stream_create(c, phStream, Flags);
}

SIMGPU_API CUresult cuStreamCreateWithPriority(CUstream* phStream, unsigned int flags, int priority) {
  Call c("cuStreamCreateWithPriority", "flags=%u, priority=%d", flags, priority);
  // The priority appears in the call log but has no effect: whatever its value, the stream is
  // created just as by cuStreamCreate.
  return stream_create(c, phStream, flags);
}

static CUresult stream_destroy(Call& c, CUstream h) {
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.streams, h);
  // The driver returns at once; queued work still completes, then the worker ends.
  auto s = it->second;
  st.streams.erase(it);
  retire_stream(s);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuStreamDestroy, (CUstream hStream), stream_destroy(c, hStream), "stream=%p",
                       SIMGPU_HANDLE(hStream))

// Ends an active capture as failed: the operation that was not capturable invalidates it.
static CUresult invalidate_capture(Stream& s) {
  s.capture_invalidated = true;
  // Returns the code and does not report it, so that each caller can complete its own Call with
  // it.
  return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
}

SIMGPU_API CUresult cuStreamSynchronize(CUstream hStream) {
  Call c("cuStreamSynchronize", "stream=%p", SIMGPU_HANDLE(hStream));
  Marker m;
  {
    SIMGPU_ENTER(c);
    SIMGPU_STREAM(c, s, hStream);
    if (s->capturing) return c.done(invalidate_capture(*s));
    // The marker is copied under the lock and waited on after the lock is gone. Work that other
    // threads queue on the stream afterwards does not lengthen the wait.
    m = s->tail();
  }
  wait_marker(m);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuStreamQuery(CUstream hStream) {
  Call c("cuStreamQuery", "stream=%p", SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  return c.done(s->idle() ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY);
}

SIMGPU_API CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags) {
  Call c("cuStreamGetFlags", "stream=%p", SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  if (!flags) return c.done(CUDA_ERROR_INVALID_VALUE);
  *flags = s->flags;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuStreamGetCtx(CUstream hStream, CUcontext* pctx) {
  Call c("cuStreamGetCtx", "stream=%p", SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  if (!pctx) return c.done(CUDA_ERROR_INVALID_VALUE);
  *pctx = reinterpret_cast<CUcontext>(s->ctx);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int Flags) {
  Call c("cuStreamWaitEvent", "stream=%p, event=%p, flags=%u", SIMGPU_HANDLE(hStream), SIMGPU_HANDLE(hEvent), Flags);
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_STREAM(c, s, hStream);
  SIMGPU_FIND(c, it, st.events, hEvent);
  if (Flags & ~static_cast<unsigned>(CU_EVENT_WAIT_EXTERNAL)) return c.done(CUDA_ERROR_INVALID_VALUE);
  Event& e = *it->second;
  if (!e.last.stream) return c.done(CUDA_SUCCESS);  // never recorded: nothing to wait for
  if (s->capturing) return c.done(invalidate_capture(*s));
  // Queues an entry with no work of its own that depends on the event's latest recording. The
  // marker is copied now, so recording the event again later does not change what this stream
  // waits for.
  enqueue_on(s, nullptr, {e.last});
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuStreamAttachMemAsync(CUstream hStream, CUdeviceptr dptr, size_t length, unsigned int flags) {
  Call c("cuStreamAttachMemAsync", "stream=%p, dptr=0x%llx, bytes=%zu, flags=%u", SIMGPU_HANDLE(hStream),
         static_cast<unsigned long long>(dptr), length, flags);
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  // The call has no effect beyond its checks: the range has to lie in a known allocation, and that
  // allocation has to be managed memory.
  const Allocation* a = find_allocation(dptr, length);
  if (!a || a->kind != AllocKind::managed) return c.done(CUDA_ERROR_INVALID_VALUE);
  return c.done(CUDA_SUCCESS);  // all memory is host-visible here; attaching changes nothing
}

SIMGPU_API CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
  Call c("cuLaunchHostFunc", "stream=%p", SIMGPU_HANDLE(hStream));
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  if (!fn) return c.done(CUDA_ERROR_INVALID_VALUE);
  if (s->capturing) {
    // While the stream is capturing, the function becomes a node of the graph and does not run
    // now. userData is kept as a bare pointer, so what it points to has to live until the function
    // runs.
    s->capture_graph->nodes.push_back([fn, userData] { fn(userData); });
    return c.done(CUDA_SUCCESS);
  }
  enqueue_on(s, [fn, userData] { fn(userData); });
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuStreamAddCallback(CUstream hStream, CUstreamCallback callback, void* userData,
                                        unsigned int flags) {
  Call c("cuStreamAddCallback", "stream=%p, flags=%u", SIMGPU_HANDLE(hStream), flags);
  SIMGPU_ENTER(c);
  SIMGPU_STREAM(c, s, hStream);
  if (!callback || flags != 0) return c.done(CUDA_ERROR_INVALID_VALUE);
  // Unlike a function given to cuLaunchHostFunc, a callback cannot be captured, and trying to add
  // one spoils the capture in progress.
  if (s->capturing) return c.done(invalidate_capture(*s));
  // The callback receives the handle exactly as the caller passed it, not the address of the
  // stream it was resolved to, and its status argument is fixed at CUDA_SUCCESS.
  enqueue_on(s, [callback, hStream, userData] { callback(hStream, CUDA_SUCCESS, userData); });
  return c.done(CUDA_SUCCESS);
}

// ---- events --------------------------------------------------------------------------------------

SIMGPU_API CUresult cuEventCreate(CUevent* phEvent, unsigned int Flags) {
  Call c("cuEventCreate", "flags=%u", Flags);
  SIMGPU_ENTER_CTX(c, ctx);
  if (!phEvent) return c.done(CUDA_ERROR_INVALID_VALUE);
  const unsigned known = CU_EVENT_BLOCKING_SYNC | CU_EVENT_DISABLE_TIMING | CU_EVENT_INTERPROCESS;
  if (Flags & ~known) return c.done(CUDA_ERROR_INVALID_VALUE);
  // An interprocess event has to be created with timing disabled: CU_EVENT_INTERPROCESS alone is
  // refused, and together with CU_EVENT_DISABLE_TIMING it is accepted.
  if ((Flags & CU_EVENT_INTERPROCESS) && !(Flags & CU_EVENT_DISABLE_TIMING)) return c.done(CUDA_ERROR_INVALID_VALUE);
  auto e = std::make_unique<Event>();
  e->ctx = ctx;
  e->flags = Flags;
  // Taken before the move on the next line, which leaves e empty. The address serves as map key
  // and as handle.
  Event* raw = e.get();
  state().events.emplace(raw, std::move(e));
  *phEvent = reinterpret_cast<CUevent>(raw);
  c.out("event=%p", static_cast<void*>(raw));
  return c.done(CUDA_SUCCESS);
}

// Queues a time stamp on the stream and points the event at it. The event and the stream have to
// belong to the same context.
static CUresult event_record(Call& c, CUevent hEvent, CUstream hStream) {
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.events, hEvent);
  SIMGPU_STREAM(c, s, hStream);
  Event& e = *it->second;
  if (s->ctx != e.ctx) return c.done(CUDA_ERROR_INVALID_HANDLE);
  if (s->capturing) return c.done(invalidate_capture(*s));
  // Each recording gets a fresh cell, shared with the queued work. An older recording that is
  // still pending writes to its own cell and cannot overwrite the newer time, and the event may be
  // destroyed before the work runs.
  auto cell = std::make_shared<RecordCell>();
  e.last = enqueue_on(s, [cell] {
    // The time is written before the release store of done. event_elapsed loads done with acquire,
    // so a reader that sees true also sees the finished time.
    cell->time_ns = now_ns();
    cell->done.store(true, std::memory_order_release);
  });
  e.cell = cell;
  return c.done(CUDA_SUCCESS);
}

SIMGPU_API CUresult cuEventRecord(CUevent hEvent, CUstream hStream) {
  Call c("cuEventRecord", "event=%p, stream=%p", SIMGPU_HANDLE(hEvent), SIMGPU_HANDLE(hStream));
  return event_record(c, hEvent, hStream);
}

SIMGPU_API CUresult cuEventRecordWithFlags(CUevent hEvent, CUstream hStream, unsigned int flags) {
  Call c("cuEventRecordWithFlags", "event=%p, stream=%p, flags=%u", SIMGPU_HANDLE(hEvent), SIMGPU_HANDLE(hStream),
         flags);
  // Reads as (flags & ~allowed) && !injected. With an injected failure pending, bad flags are
  // passed over here and event_record returns the injected code.
  if (flags & ~static_cast<unsigned>(CU_EVENT_RECORD_EXTERNAL) && !c.injected())
    return c.done(CUDA_ERROR_INVALID_VALUE);
  return event_record(c, hEvent, hStream);
}

SIMGPU_API CUresult cuEventQuery(CUevent hEvent) {
  Call c("cuEventQuery", "event=%p", SIMGPU_HANDLE(hEvent));
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.events, hEvent);
  return c.done(it->second->last.reached() ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY);
}

SIMGPU_API CUresult cuEventSynchronize(CUevent hEvent) {
  Call c("cuEventSynchronize", "event=%p", SIMGPU_HANDLE(hEvent));
  Marker m;
  {
    SIMGPU_ENTER(c);
    State& st = state();
    SIMGPU_FIND(c, it, st.events, hEvent);
    // Copying the marker ties the wait to the recording that is current now; the event may be
    // recorded again or destroyed while this thread waits.
    m = it->second->last;
  }
  wait_marker(m);
  return c.done(CUDA_SUCCESS);
}

// Subtracts the two time stamps as integers and converts to milliseconds in double before
// narrowing to float: stamps 2,500,000 ns apart give 2.5. The result is negative when the end
// event was reached before the start event.
static CUresult event_elapsed(Call& c, float* ms, CUevent hStart, CUevent hEnd) {
  SIMGPU_ENTER(c);
  State& st = state();
  if (!ms) return c.done(CUDA_ERROR_INVALID_VALUE);
  auto a = st.events.find(reinterpret_cast<Event*>(hStart));
  auto b = st.events.find(reinterpret_cast<Event*>(hEnd));
  if (a == st.events.end() || b == st.events.end()) return c.done(CUDA_ERROR_INVALID_HANDLE);
  Event& s = *a->second;
  Event& e = *b->second;
  // The flags are combined so that timing disabled on either event is enough to refuse the call.
  if ((s.flags | e.flags) & CU_EVENT_DISABLE_TIMING) return c.done(CUDA_ERROR_INVALID_HANDLE);
  // A missing cell means the event was never recorded. That is an error, whereas a recording that
  // has not run yet gives CUDA_ERROR_NOT_READY below.
  if (!s.cell || !e.cell) return c.done(CUDA_ERROR_INVALID_HANDLE);
  if (!s.cell->done.load(std::memory_order_acquire) || !e.cell->done.load(std::memory_order_acquire))
    return c.done(CUDA_ERROR_NOT_READY);
  *ms = static_cast<float>(static_cast<double>(e.cell->time_ns - s.cell->time_ns) / 1e6);
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuEventElapsedTime, (float* pMilliseconds, CUevent hStart, CUevent hEnd),
                       event_elapsed(c, pMilliseconds, hStart, hEnd), "start=%p, end=%p", SIMGPU_HANDLE(hStart),
                       SIMGPU_HANDLE(hEnd))

static CUresult event_destroy(Call& c, CUevent hEvent) {
  SIMGPU_ENTER(c);
  State& st = state();
  SIMGPU_FIND(c, it, st.events, hEvent);
  st.events.erase(it);  // a pending recording keeps only its own cell alive
  return c.done(CUDA_SUCCESS);
}

SIMGPU_VERSIONED_ENTRY(cuEventDestroy, (CUevent hEvent), event_destroy(c, hEvent), "event=%p", SIMGPU_HANDLE(hEvent))
