// A CUDA runtime stand-in on simgpu: device count and properties, streams, events and memory, each
// mapped onto the driver's entry points. Like the runtime, it makes the device's primary context
// current on first need.
#include <cuda.h>
#include <cuda_runtime_api.h>

#include <cstring>

#include "standin.hpp"

namespace {

// Both macros fix the status type to cudaError_t, so driver results have to pass through
// from_driver before they reach DONE.
#define ENTER(...) VENDOR_ENTER(cudaError_t, __VA_ARGS__)
#define DONE(name, status) VENDOR_DONE(cudaError_t, name, status)

// Kept per thread, as the driver's current context is, so a new thread starts on device 0 whatever
// other threads have selected.
thread_local int current_device = 0;

// The driver's failures in the runtime's codes, for the few a stand-in meets.
cudaError_t from_driver(CUresult rc) {
  switch (rc) {
    case CUDA_SUCCESS: return cudaSuccess;
    case CUDA_ERROR_INVALID_VALUE: return cudaErrorInvalidValue;
    case CUDA_ERROR_OUT_OF_MEMORY: return cudaErrorMemoryAllocation;
    case CUDA_ERROR_NOT_INITIALIZED: return cudaErrorInitializationError;
    case CUDA_ERROR_INVALID_DEVICE: return cudaErrorInvalidDevice;
    case CUDA_ERROR_INVALID_HANDLE: return cudaErrorInvalidResourceHandle;
    case CUDA_ERROR_NOT_READY: return cudaErrorNotReady;
    case CUDA_ERROR_NOT_SUPPORTED: return cudaErrorNotSupported;
    default: return cudaErrorUnknown;
  }
}

// Initialises the driver and makes the current device's primary context current unless one is.
CUresult ensure_context() {
  if (CUresult rc = cuInit(0)) return rc;
  CUcontext ctx = nullptr;
  if (CUresult rc = cuCtxGetCurrent(&ctx)) return rc;
  if (ctx != nullptr) return CUDA_SUCCESS;
  CUdevice dev = 0;
  if (CUresult rc = cuDeviceGet(&dev, current_device)) return rc;
  if (CUresult rc = cuDevicePrimaryCtxRetain(&ctx, dev)) return rc;
  return cuCtxSetCurrent(ctx);
}

// The driver takes device addresses as integers and the runtime as pointers; going through
// uintptr_t keeps the value unchanged.
CUdeviceptr address(const void* p) { return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p)); }

// A macro rather than a function because the call must not be evaluated until a context is
// current; as a function argument it would run first. Both paths return, so a use has to be the
// last statement of its method, and checks that should not create a context belong before it. The
// trailing underscore in rc_ keeps it from hiding a name used inside the call.
#define DRIVER(name, call)                                                    \
  do {                                                                        \
    if (CUresult rc_ = ensure_context()) return DONE(name, from_driver(rc_)); \
    return DONE(name, from_driver(call));                                     \
  } while (0)

}  // namespace

// The CUDA 12 record (1032 bytes) is larger than the toolkit's cudaDeviceProp; the wrappers hand in their
// own record type for it, which this declares with the same name so that the function types agree.
namespace devkin::runtime {
// Stays an incomplete type here, so its fields cannot be named and its size cannot be taken; the
// properties call writes it as raw bytes instead.
struct DeviceProp;
}
// The caller's record must have at least this many bytes, since the properties call clears that
// many without being told the real size.
constexpr std::size_t kDeviceProp12Size = 1032;

extern "C" {

cudaError_t cudaRuntimeGetVersion(int* version) {
  ENTER("cudaRuntimeGetVersion", nullptr);
  *version = 12060;
  return DONE("cudaRuntimeGetVersion", cudaSuccess);
}

// Reports the same number as the runtime version, so a check that the driver is at least as new as
// the runtime passes. The encoding is major * 1000 + minor * 10, so 12060 reads as 12.6.
cudaError_t cudaDriverGetVersion(int* version) {
  ENTER("cudaDriverGetVersion", nullptr);
  *version = 12060;
  return DONE("cudaDriverGetVersion", cudaSuccess);
}

cudaError_t cudaGetDeviceCount(int* count) {
  ENTER("cudaGetDeviceCount", nullptr);
  // Counting devices needs an initialised driver but no context, so none is created here.
  if (CUresult rc = cuInit(0)) return DONE("cudaGetDeviceCount", from_driver(rc));
  return DONE("cudaGetDeviceCount", from_driver(cuDeviceGetCount(count)));
}

// Only records the choice; the context is made later by ensure_context, on the first call that
// needs one.
cudaError_t cudaSetDevice(int device) {
  ENTER("cudaSetDevice", "device=%d", device);
  int count = 0;
  // The tests run left to right, so count is filled before device is compared with it. With two
  // devices, 0 and 1 pass while -1 and 2 fail. A driver that cannot start is also reported as an
  // invalid device, and a failure keeps the earlier choice.
  if (cuInit(0) != CUDA_SUCCESS || cuDeviceGetCount(&count) != CUDA_SUCCESS || device < 0 || device >= count)
    return DONE("cudaSetDevice", cudaErrorInvalidDevice);
  current_device = device;
  return DONE("cudaSetDevice", cudaSuccess);
}

cudaError_t cudaGetDevice(int* device) {
  ENTER("cudaGetDevice", nullptr);
  *device = current_device;
  return DONE("cudaGetDevice", cudaSuccess);
}

cudaError_t cudaGetDeviceProperties_v2(devkin::runtime::DeviceProp* record, int device) {
  auto* bytes = reinterpret_cast<unsigned char*>(record);
  ENTER("cudaGetDeviceProperties_v2", "device=%d", device);
  if (CUresult rc = cuInit(0)) return DONE("cudaGetDeviceProperties_v2", from_driver(rc));
  CUdevice dev = 0;
  if (CUresult rc = cuDeviceGet(&dev, device)) return DONE("cudaGetDeviceProperties_v2", from_driver(rc));
  // Clears the record so that the fields not filled below read as zero. An earlier failure leaves
  // the caller's record untouched.
  std::memset(bytes, 0, kDeviceProp12Size);
  char name[256] = {};
  std::size_t total = 0;
  int threads = 0;
  // The three queries go into locals and are copied only after all have succeeded, so a failing
  // query leaves a zeroed record, not a half-filled one.
  if (CUresult rc = cuDeviceGetName(name, sizeof name, dev)) return DONE("cudaGetDeviceProperties_v2", from_driver(rc));
  if (CUresult rc = cuDeviceTotalMem_v2(&total, dev)) return DONE("cudaGetDeviceProperties_v2", from_driver(rc));
  if (CUresult rc = cuDeviceGetAttribute(&threads, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, dev))
    return DONE("cudaGetDeviceProperties_v2", from_driver(rc));
  std::memcpy(bytes, name, sizeof name);
  // The offsets place the fields as the CUDA 12 record does: the name takes bytes 0 to 255, the
  // total memory bytes 288 to 295, and the threads per block bytes 320 to 323. They must move
  // together with the size constant if the record changes.
  std::memcpy(bytes + 288, &total, sizeof total);
  std::memcpy(bytes + 320, &threads, sizeof threads);
  return DONE("cudaGetDeviceProperties_v2", cudaSuccess);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  ENTER("cudaDeviceGetAttribute", "attr=%d, device=%d", static_cast<int>(attr), device);
  CUdevice dev = 0;
  if (CUresult rc = cuInit(0)) return DONE("cudaDeviceGetAttribute", from_driver(rc));
  if (CUresult rc = cuDeviceGet(&dev, device)) return DONE("cudaDeviceGetAttribute", from_driver(rc));
  // The attribute number is passed on without a table, which relies on the runtime and driver
  // enumerations giving an attribute the same number.
  return DONE("cudaDeviceGetAttribute",
              from_driver(cuDeviceGetAttribute(value, static_cast<CUdevice_attribute>(attr), dev)));
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total) {
  ENTER("cudaMemGetInfo", "free=%p, total=%p", static_cast<void*>(free_bytes), static_cast<void*>(total));
  // Reads into locals because either output may be null; on failure neither is written.
  std::size_t f = 0, t = 0;
  if (CUresult rc = ensure_context()) return DONE("cudaMemGetInfo", from_driver(rc));
  if (CUresult rc = cuMemGetInfo_v2(&f, &t)) return DONE("cudaMemGetInfo", from_driver(rc));
  if (free_bytes != nullptr) *free_bytes = f;
  if (total != nullptr) *total = t;
  return DONE("cudaMemGetInfo", cudaSuccess);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  ENTER("cudaStreamCreateWithFlags", "flags=%u", flags);
  // Runtime and driver streams are the same pointer type, so the handle passes through without a
  // wrapper, and a stream made here also works with direct driver calls. Events are shared the
  // same way.
  DRIVER("cudaStreamCreateWithFlags", cuStreamCreate(stream, flags));
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  ENTER("cudaStreamSynchronize", "stream=%p", static_cast<void*>(stream));
  DRIVER("cudaStreamSynchronize", cuStreamSynchronize(stream));
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  ENTER("cudaStreamDestroy", "stream=%p", static_cast<void*>(stream));
  DRIVER("cudaStreamDestroy", cuStreamDestroy_v2(stream));
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  ENTER("cudaStreamWaitEvent", "stream=%p, event=%p, flags=%u", static_cast<void*>(stream), static_cast<void*>(event),
        flags);
  DRIVER("cudaStreamWaitEvent", cuStreamWaitEvent(stream, event, flags));
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  ENTER("cudaEventCreateWithFlags", "flags=%u", flags);
  DRIVER("cudaEventCreateWithFlags", cuEventCreate(event, flags));
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  ENTER("cudaEventRecord", "event=%p, stream=%p", static_cast<void*>(event), static_cast<void*>(stream));
  DRIVER("cudaEventRecord", cuEventRecord(event, stream));
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  ENTER("cudaEventElapsedTime", "start=%p, end=%p", static_cast<void*>(start), static_cast<void*>(end));
  // The driver's not-ready and invalid-handle results keep their meaning through from_driver, so a
  // caller can tell an unfinished event from an unusable one.
  DRIVER("cudaEventElapsedTime", cuEventElapsedTime(ms, start, end));
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  ENTER("cudaEventDestroy", "event=%p", static_cast<void*>(event));
  DRIVER("cudaEventDestroy", cuEventDestroy_v2(event));
}

cudaError_t cudaMalloc(void** p, size_t bytes) {
  ENTER("cudaMalloc", "bytes=%zu", bytes);
  // The driver writes an integer address straight into the caller's pointer variable, which works
  // because both are 8 bytes wide on 64-bit platforms.
  DRIVER("cudaMalloc", cuMemAlloc_v2(reinterpret_cast<CUdeviceptr*>(p), bytes));
}

cudaError_t cudaMallocAsync(void** p, size_t bytes, cudaStream_t stream) {
  ENTER("cudaMallocAsync", "bytes=%zu, stream=%p", bytes, static_cast<void*>(stream));
  DRIVER("cudaMallocAsync", cuMemAllocAsync(reinterpret_cast<CUdeviceptr*>(p), bytes, stream));
}

cudaError_t cudaFree(void* p) {
  ENTER("cudaFree", "ptr=%p", p);
  // Freeing null succeeds, and returning before DRIVER means that it neither starts the driver nor
  // creates a context.
  if (p == nullptr) return DONE("cudaFree", cudaSuccess);
  DRIVER("cudaFree", cuMemFree_v2(address(p)));
}

cudaError_t cudaFreeAsync(void* p, cudaStream_t stream) {
  ENTER("cudaFreeAsync", "ptr=%p, stream=%p", p, static_cast<void*>(stream));
  DRIVER("cudaFreeAsync", cuMemFreeAsync(address(p), stream));
}

cudaError_t cudaMemsetAsync(void* p, int value, size_t bytes, cudaStream_t stream) {
  ENTER("cudaMemsetAsync", "ptr=%p, value=%d, bytes=%zu, stream=%p", p, value, bytes, static_cast<void*>(stream));
  // Only the low byte of value is used, as with memset: 256 fills with 0 and -1 fills with 255.
  DRIVER("cudaMemsetAsync", cuMemsetD8Async(address(p), static_cast<unsigned char>(value), bytes, stream));
}

cudaError_t cudaMemset(void* p, int value, size_t bytes) {
  ENTER("cudaMemset", "ptr=%p, value=%d, bytes=%zu", p, value, bytes);
  DRIVER("cudaMemset", cuMemsetD8_v2(address(p), static_cast<unsigned char>(value), bytes));
}

// Device-to-device copies only, which is all the wrappers ask for.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t stream) {
  ENTER("cudaMemcpyAsync", "bytes=%zu, kind=%d, stream=%p", bytes, static_cast<int>(kind), static_cast<void*>(stream));
  // Refused before DRIVER, so a wrong kind leaves the driver alone. cudaMemcpyDefault is refused
  // too, even when both pointers are device addresses.
  if (kind != cudaMemcpyDeviceToDevice) return DONE("cudaMemcpyAsync", cudaErrorInvalidMemcpyDirection);
  DRIVER("cudaMemcpyAsync", cuMemcpyDtoDAsync_v2(address(dst), address(src), bytes, stream));
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  ENTER("cudaMemcpy", "bytes=%zu, kind=%d", bytes, static_cast<int>(kind));
  if (kind != cudaMemcpyDeviceToDevice) return DONE("cudaMemcpy", cudaErrorInvalidMemcpyDirection);
  DRIVER("cudaMemcpy", cuMemcpyDtoD_v2(address(dst), address(src), bytes));
}

// External memory is only recorded: the handle stands for the description it was imported with, and a
// mapped buffer's address is the offset above a fixed base.
struct CUexternalMemory_st {
  int fd;
  unsigned long long size;
};

cudaError_t cudaImportExternalMemory(cudaExternalMemory_t* memory, const cudaExternalMemoryHandleDesc* desc) {
  ENTER("cudaImportExternalMemory", "type=%d, fd=%d, size=%llu, flags=%u", static_cast<int>(desc->type),
        desc->handle.fd, desc->size, desc->flags);
  // The fd member of the handle union has meaning only for this type, so other types are turned
  // away before it is recorded.
  if (desc->type != cudaExternalMemoryHandleTypeOpaqueFd)
    return DONE("cudaImportExternalMemory", cudaErrorInvalidValue);
  *memory = standin::made<CUexternalMemory_st>(desc->handle.fd, desc->size);
  return DONE("cudaImportExternalMemory", cudaSuccess);
}

cudaError_t cudaExternalMemoryGetMappedBuffer(void** address, cudaExternalMemory_t memory,
                                              const cudaExternalMemoryBufferDesc* desc) {
  ENTER("cudaExternalMemoryGetMappedBuffer", "offset=%llu, size=%llu, flags=%u", desc->offset, desc->size, desc->flags);
  // The end of the range may equal the imported size: with 8192 bytes imported, offset 4096 with
  // size 4096 passes, and size 4097 fails. Offset 4096 then maps to 0x10001000, a computed address
  // with no allocation behind it. The parameter named address hides the helper of that name within
  // this method.
  if (memory == nullptr || desc->offset + desc->size > memory->size)
    return DONE("cudaExternalMemoryGetMappedBuffer", cudaErrorInvalidValue);
  *address = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x10000000 + desc->offset));
  return DONE("cudaExternalMemoryGetMappedBuffer", cudaSuccess);
}

cudaError_t cudaDestroyExternalMemory(cudaExternalMemory_t memory) {
  ENTER("cudaDestroyExternalMemory", nullptr);
  if (memory == nullptr) return DONE("cudaDestroyExternalMemory", cudaErrorInvalidResourceHandle);
  standin::destroyed(memory);
  return DONE("cudaDestroyExternalMemory", cudaSuccess);
}

// Texts of the stand-in. A code it does not know gets a text with a quote and a byte above 0x7f, so
// that the wrappers' escaping shows.
const char* cudaGetErrorName(cudaError_t code) {
  switch (code) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    default: return "cudaErrorStandIn";
  }
}

const char* cudaGetErrorString(cudaError_t code) {
  switch (code) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    // This code has a text here but no case in cudaGetErrorName, so its name comes out as
    // cudaErrorStandIn.
    case cudaErrorApiFailureBase: return "api failure base";
    // The hex escape must stay last in the literal: a hex digit straight after it would be read as
    // part of the escape.
    default: return "unrecognized \"code\" \xff";
  }
}

}  // extern "C"
