/*
 * Wraps the CUDA runtime API in functions that return a value or an error instead of a status code
 * and out-parameters. A typical wrapper gets its entry point through RT, passes the address of a
 * cleared local and hands the status to check; on failure the local is dropped and the error
 * returned. Device addresses travel as CUdeviceptr integers and become pointers at the call
 * itself. Two occupancy queries go to the driver layer and carry its error type. The wrappers own
 * nothing, so releasing streams, events, memory and imports is up to the caller.
 */
#include "devkin/runtime/result.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "../util/code_names.hpp"
#include "../util/text.hpp"
#include "devkin/result.hpp"
#include "devkin/runtime/sys.hpp"
#include "devkin/vendor_error.hpp"
#include "kav/fault.hpp"

namespace devkin::runtime {

namespace {

// The cudaError_t enumeration of the CUDA 12.6 runtime: 131 codes from cudaSuccess to cudaErrorUnknown,
// then cudaErrorApiFailureBase. Newer runtimes know a few more codes, which print by number.
constexpr CodeName kCodeNames[] = {
    {0, "cudaSuccess"},
    {1, "cudaErrorInvalidValue"},
    {2, "cudaErrorMemoryAllocation"},
    {3, "cudaErrorInitializationError"},
    {4, "cudaErrorCudartUnloading"},
    {5, "cudaErrorProfilerDisabled"},
    {6, "cudaErrorProfilerNotInitialized"},
    {7, "cudaErrorProfilerAlreadyStarted"},
    {8, "cudaErrorProfilerAlreadyStopped"},
    {9, "cudaErrorInvalidConfiguration"},
    {12, "cudaErrorInvalidPitchValue"},
    {13, "cudaErrorInvalidSymbol"},
    {16, "cudaErrorInvalidHostPointer"},
    {17, "cudaErrorInvalidDevicePointer"},
    {18, "cudaErrorInvalidTexture"},
    {19, "cudaErrorInvalidTextureBinding"},
    {20, "cudaErrorInvalidChannelDescriptor"},
    {21, "cudaErrorInvalidMemcpyDirection"},
    {22, "cudaErrorAddressOfConstant"},
    {23, "cudaErrorTextureFetchFailed"},
    {24, "cudaErrorTextureNotBound"},
    {25, "cudaErrorSynchronizationError"},
    {26, "cudaErrorInvalidFilterSetting"},
    {27, "cudaErrorInvalidNormSetting"},
    {28, "cudaErrorMixedDeviceExecution"},
    {31, "cudaErrorNotYetImplemented"},
    {32, "cudaErrorMemoryValueTooLarge"},
    {34, "cudaErrorStubLibrary"},
    {35, "cudaErrorInsufficientDriver"},
    {36, "cudaErrorCallRequiresNewerDriver"},
    {37, "cudaErrorInvalidSurface"},
    {43, "cudaErrorDuplicateVariableName"},
    {44, "cudaErrorDuplicateTextureName"},
    {45, "cudaErrorDuplicateSurfaceName"},
    {46, "cudaErrorDevicesUnavailable"},
    {49, "cudaErrorIncompatibleDriverContext"},
    {52, "cudaErrorMissingConfiguration"},
    {53, "cudaErrorPriorLaunchFailure"},
    {65, "cudaErrorLaunchMaxDepthExceeded"},
    {66, "cudaErrorLaunchFileScopedTex"},
    {67, "cudaErrorLaunchFileScopedSurf"},
    {68, "cudaErrorSyncDepthExceeded"},
    {69, "cudaErrorLaunchPendingCountExceeded"},
    {98, "cudaErrorInvalidDeviceFunction"},
    {100, "cudaErrorNoDevice"},
    {101, "cudaErrorInvalidDevice"},
    {102, "cudaErrorDeviceNotLicensed"},
    {103, "cudaErrorSoftwareValidityNotEstablished"},
    {127, "cudaErrorStartupFailure"},
    {200, "cudaErrorInvalidKernelImage"},
    {201, "cudaErrorDeviceUninitialized"},
    {205, "cudaErrorMapBufferObjectFailed"},
    {206, "cudaErrorUnmapBufferObjectFailed"},
    {207, "cudaErrorArrayIsMapped"},
    {208, "cudaErrorAlreadyMapped"},
    {209, "cudaErrorNoKernelImageForDevice"},
    {210, "cudaErrorAlreadyAcquired"},
    {211, "cudaErrorNotMapped"},
    {212, "cudaErrorNotMappedAsArray"},
    {213, "cudaErrorNotMappedAsPointer"},
    {214, "cudaErrorECCUncorrectable"},
    {215, "cudaErrorUnsupportedLimit"},
    {216, "cudaErrorDeviceAlreadyInUse"},
    {217, "cudaErrorPeerAccessUnsupported"},
    {218, "cudaErrorInvalidPtx"},
    {219, "cudaErrorInvalidGraphicsContext"},
    {220, "cudaErrorNvlinkUncorrectable"},
    {221, "cudaErrorJitCompilerNotFound"},
    {222, "cudaErrorUnsupportedPtxVersion"},
    {223, "cudaErrorJitCompilationDisabled"},
    {224, "cudaErrorUnsupportedExecAffinity"},
    {225, "cudaErrorUnsupportedDevSideSync"},
    {300, "cudaErrorInvalidSource"},
    {301, "cudaErrorFileNotFound"},
    {302, "cudaErrorSharedObjectSymbolNotFound"},
    {303, "cudaErrorSharedObjectInitFailed"},
    {304, "cudaErrorOperatingSystem"},
    {400, "cudaErrorInvalidResourceHandle"},
    {401, "cudaErrorIllegalState"},
    {402, "cudaErrorLossyQuery"},
    {500, "cudaErrorSymbolNotFound"},
    {600, "cudaErrorNotReady"},
    {700, "cudaErrorIllegalAddress"},
    {701, "cudaErrorLaunchOutOfResources"},
    {702, "cudaErrorLaunchTimeout"},
    {703, "cudaErrorLaunchIncompatibleTexturing"},
    {704, "cudaErrorPeerAccessAlreadyEnabled"},
    {705, "cudaErrorPeerAccessNotEnabled"},
    {708, "cudaErrorSetOnActiveProcess"},
    {709, "cudaErrorContextIsDestroyed"},
    {710, "cudaErrorAssert"},
    {711, "cudaErrorTooManyPeers"},
    {712, "cudaErrorHostMemoryAlreadyRegistered"},
    {713, "cudaErrorHostMemoryNotRegistered"},
    {714, "cudaErrorHardwareStackError"},
    {715, "cudaErrorIllegalInstruction"},
    {716, "cudaErrorMisalignedAddress"},
    {717, "cudaErrorInvalidAddressSpace"},
    {718, "cudaErrorInvalidPc"},
    {719, "cudaErrorLaunchFailure"},
    {720, "cudaErrorCooperativeLaunchTooLarge"},
    {800, "cudaErrorNotPermitted"},
    {801, "cudaErrorNotSupported"},
    {802, "cudaErrorSystemNotReady"},
    {803, "cudaErrorSystemDriverMismatch"},
    {804, "cudaErrorCompatNotSupportedOnDevice"},
    {805, "cudaErrorMpsConnectionFailed"},
    {806, "cudaErrorMpsRpcFailure"},
    {807, "cudaErrorMpsServerNotReady"},
    {808, "cudaErrorMpsMaxClientsReached"},
    {809, "cudaErrorMpsMaxConnectionsReached"},
    {810, "cudaErrorMpsClientTerminated"},
    {811, "cudaErrorCdpNotSupported"},
    {812, "cudaErrorCdpVersionMismatch"},
    {900, "cudaErrorStreamCaptureUnsupported"},
    {901, "cudaErrorStreamCaptureInvalidated"},
    {902, "cudaErrorStreamCaptureMerge"},
    {903, "cudaErrorStreamCaptureUnmatched"},
    {904, "cudaErrorStreamCaptureUnjoined"},
    {905, "cudaErrorStreamCaptureIsolation"},
    {906, "cudaErrorStreamCaptureImplicit"},
    {907, "cudaErrorCapturedEvent"},
    {908, "cudaErrorStreamCaptureWrongThread"},
    {909, "cudaErrorTimeout"},
    {910, "cudaErrorGraphExecUpdateFailure"},
    {911, "cudaErrorExternalDevice"},
    {912, "cudaErrorInvalidClusterSize"},
    {913, "cudaErrorFunctionNotLoaded"},
    {914, "cudaErrorInvalidResourceType"},
    {915, "cudaErrorInvalidResourceConfiguration"},
    {999, "cudaErrorUnknown"},
    {10000, "cudaErrorApiFailureBase"},
};
// 131 codes plus cudaErrorApiFailureBase make 132, so a row lost or added by accident stops the
// build.
static_assert(std::size(kCodeNames) == 132);

// With rows out of order, say 201 before 200, a bisection could miss a code that is in the table.
static_assert(codes_ascending(kCodeNames), "the name table is searched by bisection");

using namespace sys;

#define RT(name) DEVKIN_VENDOR_ENTRY(culib(), name)

// Turns a cudaError_t status into a result whose error is a RuntimeError; the wrappers below pass
// their statuses through it.
constexpr auto check = vendor_check<RuntimeError, cudaError_t>;

// CUdeviceptr is an integer type while the runtime API takes void*, so the address goes through an
// integer of pointer width. No memory is touched, and the result must not be dereferenced on the
// host merely because it is a pointer.
void* as_pointer(CUdeviceptr address) noexcept { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

// The inverse of as_pointer, used on addresses the runtime hands out.
CUdeviceptr as_address(void* pointer) noexcept {
  return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Building a string_view from a null pointer is undefined, so a null text becomes an empty view.
// The view does not own its characters.
std::string_view view(const char* text) noexcept {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

// Looks in the table above without calling the CUDA library, and gives null for a code that has no
// row.
const char* runtime_error_name(std::uint32_t code) noexcept { return find_code_name(kCodeNames, code); }

// Asks the CUDA runtime itself, so it may know codes that the table lacks; runtime_error_name is
// the lookup that makes no library call.
std::string_view RuntimeError::error_name() const { return view(RT(cudaGetErrorName)(static_cast<cudaError_t>(code))); }

std::string_view RuntimeError::error_string() const {
  return view(RT(cudaGetErrorString)(static_cast<cudaError_t>(code)));
}

// Combines the table's name with the runtime's description. Code 2 starts as
// RuntimeError(cudaErrorMemoryAllocation, and a code without a row, such as 950, starts as
// RuntimeError(950, before the quoted description.
std::string RuntimeError::debug_text() const {
  std::string out = "RuntimeError(";
  const char* name = runtime_error_name(code);
  out += name != nullptr ? std::string(name) : std::to_string(code);
  out += ", ";
  text::append_quoted(out, error_string(), text::Escape::Hex);
  out += ')';
  return out;
}

// The name sits in the first 256 bytes. The bounded length stops at the terminator, or at 256 if
// there is none, so later fields are never read as part of the name.
std::string DeviceProp::name() const {
  return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), 256));
}

// Reads the value at a fixed byte offset, which fits the structure layout that
// cudaGetDeviceProperties_v2 fills in. Copying the bytes avoids reading the raw array through a
// pointer of another type. The result is in bytes.
std::size_t DeviceProp::total_global_mem() const noexcept {
  std::size_t value = 0;
  std::memcpy(&value, bytes + 288, sizeof value);
  return value;
}

// Read by offset like total_global_mem, and tied to the same structure layout.
int DeviceProp::max_threads_per_block() const noexcept {
  int value = 0;
  std::memcpy(&value, bytes + 320, sizeof value);
  return value;
}

namespace result {

namespace version {
// Another name for get_runtime_version, with identical results.
RuntimeResult<int> get() { return get_runtime_version(); }
// The version is encoded as 1000 * major + 10 * minor, so 12060 means 12.6: 12060 / 1000 is 12,
// and the remaining 60 / 10 is 6.
RuntimeResult<int> get_runtime_version() {
  int v = 0;
  if (auto r = check(RT(cudaRuntimeGetVersion)(&v)); !r) return tl::unexpected(r.error());
  return v;
}
// Uses the same encoding, but gives the newest CUDA version the installed driver supports, not the
// version of the driver package. It can therefore differ from get_runtime_version.
RuntimeResult<int> get_driver_version() {
  int v = 0;
  if (auto r = check(RT(cudaDriverGetVersion)(&v)); !r) return tl::unexpected(r.error());
  return v;
}
}  // namespace version

namespace device {
// The current device belongs to the calling host thread, so the choice does not carry over to
// other threads. Allocations and the memory figures below refer to that device.
RuntimeResult<void> set(int device) { return check(RT(cudaSetDevice)(device)); }
RuntimeResult<int> get() {
  int d = 0;
  if (auto r = check(RT(cudaGetDevice)(&d)); !r) return tl::unexpected(r.error());
  return d;
}
// Returns the whole property block by value; DeviceProp's methods then pick single fields out of
// its bytes.
RuntimeResult<DeviceProp> get_device_prop(int device) {
  DeviceProp prop{};
  // Takes the slot from the table directly and casts it to a prototype that accepts a DeviceProp
  // pointer. The _v2 entry has to be the one called, because the accessors' offsets belong to its
  // layout.
  const auto entry = reinterpret_cast<vendor_prototypes::PFN_cudaGetDeviceProperties_v2>(
      culib().entries[e_cudaGetDeviceProperties_v2]);
  if (auto r = check(entry(&prop, device)); !r) return tl::unexpected(r.error());
  return prop;
}
RuntimeResult<int> get_count() {
  int n = 0;
  if (auto r = check(RT(cudaGetDeviceCount)(&n)); !r) return tl::unexpected(r.error());
  return n;
}
// Passes null for the free figure, which is not wanted here. get_mem_info fetches both figures in
// one call, which keeps them from being sampled at different moments.
RuntimeResult<std::size_t> total_mem() {
  std::size_t total = 0;
  if (auto r = check(RT(cudaMemGetInfo)(nullptr, &total)); !r) return tl::unexpected(r.error());
  return total;
}
// A snapshot in bytes: other work on the device can change it at once, so an allocation of this
// size may still fail.
RuntimeResult<std::size_t> free_mem() {
  std::size_t free_bytes = 0;
  if (auto r = check(RT(cudaMemGetInfo)(&free_bytes, nullptr)); !r) return tl::unexpected(r.error());
  return free_bytes;
}
RuntimeResult<int> get_attribute(int device, cudaDeviceAttr attribute) {
  int value = 0;
  if (auto r = check(RT(cudaDeviceGetAttribute)(&value, attribute, device)); !r) return tl::unexpected(r.error());
  return value;
}
// Destroys the current device's allocations and other resources for the whole process, so handles
// and addresses obtained earlier must not be used afterwards.
RuntimeResult<void> reset() { return check(RT(cudaDeviceReset)()); }
// Makes the same runtime call as free_sync.
RuntimeResult<void> free(CUdeviceptr address) { return check(RT(cudaFree)(as_pointer(address))); }
}  // namespace device

namespace function {
// Here and in the queries below, function is the host-side symbol of a kernel known to the
// runtime, not a driver CUfunction.
RuntimeResult<void> set_function_attribute(const void* function, cudaFuncAttribute attribute, int value) {
  return check(RT(cudaFuncSetAttribute)(function, attribute, value));
}
RuntimeResult<cudaFuncAttributes> get_function_attributes(const void* function) {
  cudaFuncAttributes attributes{};
  if (auto r = check(RT(cudaFuncGetAttributes)(&attributes, function)); !r) return tl::unexpected(r.error());
  return attributes;
}
// Gives the driver-level handle for a kernel's host symbol. It comes back as void*, so the caller
// must cast it before giving it to a driver call such as max_potential_block_size.
RuntimeResult<void*> get_function_by_symbol(const void* symbol) {
  cudaFunction_t function = nullptr;
  if (auto r = check(RT(cudaGetFuncBySymbol)(&function, symbol)); !r) return tl::unexpected(r.error());
  return static_cast<void*>(function);
}
RuntimeResult<void> set_function_cache_config(const void* function, cudaFuncCache config) {
  return check(RT(cudaFuncSetCacheConfig)(function, config));
}
}  // namespace function

namespace occupancy {
// Answers how many bytes of dynamic shared memory each block may use if num_blocks blocks of
// block_size threads are to fit on one multiprocessor.
RuntimeResult<std::size_t> available_dynamic_shared_mem_per_block(const void* function, int num_blocks,
                                                                  int block_size) {
  std::size_t bytes = 0;
  if (auto r = check(RT(cudaOccupancyAvailableDynamicSMemPerBlock)(&bytes, function, num_blocks, block_size)); !r)
    return tl::unexpected(r.error());
  return bytes;
}
// The reverse question: how many blocks of this size fit on one multiprocessor at once, given
// dynamic_smem bytes of dynamic shared memory per block.
RuntimeResult<int> max_active_block_per_multiprocessor(const void* function, int block_size, std::size_t dynamic_smem) {
  int blocks = 0;
  if (auto r = check(RT(cudaOccupancyMaxActiveBlocksPerMultiprocessor)(&blocks, function, block_size, dynamic_smem));
      !r)
    return tl::unexpected(r.error());
  return blocks;
}
RuntimeResult<int> max_active_block_per_multiprocessor_with_flags(const void* function, int block_size,
                                                                  std::size_t dynamic_smem, unsigned flags) {
  int blocks = 0;
  if (auto r = check(RT(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags)(&blocks, function, block_size,
                                                                                dynamic_smem, flags));
      !r)
    return tl::unexpected(r.error());
  return blocks;
}
// Forwards to the driver layer: it takes a CUfunction and fails with a driver error, so its error
// codes must not be looked up in the table above.
driver::DriverResult<std::pair<int, int>> max_potential_block_size(CUfunction function,
                                                                   CUoccupancyB2DSize smem_callback,
                                                                   std::size_t dynamic_smem, int block_size_limit) {
  return driver::result::occupancy::max_potential_block_size(function, smem_callback, dynamic_smem, block_size_limit);
}
// The same forwarding with flags added; failures are again driver errors.
driver::DriverResult<std::pair<int, int>> max_potential_block_size_with_flags(CUfunction function,
                                                                              CUoccupancyB2DSize smem_callback,
                                                                              std::size_t dynamic_smem,
                                                                              int block_size_limit, unsigned flags) {
  return driver::result::occupancy::max_potential_block_size_with_flags(function, smem_callback, dynamic_smem,
                                                                        block_size_limit, flags);
}
}  // namespace occupancy

namespace stream {
// The caller owns the new stream and must pass it to destroy.
RuntimeResult<cudaStream_t> create(unsigned flags) {
  cudaStream_t stream = nullptr;
  if (auto r = check(RT(cudaStreamCreateWithFlags)(&stream, flags)); !r) return tl::unexpected(r.error());
  return stream;
}
// Blocks the host thread until the work already queued on the stream has finished, and can report
// an error from that earlier work.
RuntimeResult<void> synchronize(cudaStream_t stream) { return check(RT(cudaStreamSynchronize)(stream)); }
// Returns without waiting for queued work; the runtime releases the stream's resources once that
// work is done.
RuntimeResult<void> destroy(cudaStream_t stream) { return check(RT(cudaStreamDestroy)(stream)); }
// Makes later work on the stream wait for the event without blocking the host. If the event has
// never been recorded, there is nothing to wait for.
RuntimeResult<void> wait_event(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
  return check(RT(cudaStreamWaitEvent)(stream, event, flags));
}
}  // namespace stream

// The address is returned at once, but the allocation takes place in stream order: work on this
// stream queued afterwards may use it, while other streams must first be synchronised with it.
RuntimeResult<CUdeviceptr> malloc_async(cudaStream_t stream, std::size_t bytes) {
  void* address = nullptr;
  if (auto r = check(RT(cudaMallocAsync)(&address, bytes, stream)); !r) return tl::unexpected(r.error());
  return as_address(address);
}
RuntimeResult<CUdeviceptr> malloc_sync(std::size_t bytes) {
  void* address = nullptr;
  if (auto r = check(RT(cudaMalloc)(&address, bytes)); !r) return tl::unexpected(r.error());
  return as_address(address);
}
// The first value is the free memory and the second the total, both in bytes. They share a type,
// so swapping them would compile.
RuntimeResult<std::pair<std::size_t, std::size_t>> get_mem_info() {
  std::size_t free_bytes = 0, total = 0;
  if (auto r = check(RT(cudaMemGetInfo)(&free_bytes, &total)); !r) return tl::unexpected(r.error());
  return std::pair{free_bytes, total};
}
// Another name for get_mem_info, with the same order of values.
RuntimeResult<std::pair<std::size_t, std::size_t>> mem_get_info() { return get_mem_info(); }
// The release is queued on the stream, so work queued there earlier can still use the memory. Work
// on other streams must be ordered before it by the caller.
RuntimeResult<void> free_async(CUdeviceptr address, cudaStream_t stream) {
  return check(RT(cudaFreeAsync)(as_pointer(address), stream));
}
RuntimeResult<void> free_sync(CUdeviceptr address) { return check(RT(cudaFree)(as_pointer(address))); }
// Another name for free_sync. Memory from malloc_sync and addresses from get_mapped_buffer are
// both given back with it.
RuntimeResult<void> memory_free(CUdeviceptr address) { return free_sync(address); }
// Sets each byte to value, so the length counts bytes and not elements. Widening from an unsigned
// type keeps 0xFF as 255 rather than -1. The memory must stay allocated until the stream has run
// the operation.
RuntimeResult<void> memset_d8_async(CUdeviceptr address, std::uint8_t value, std::size_t bytes, cudaStream_t stream) {
  return check(RT(cudaMemsetAsync)(as_pointer(address), static_cast<int>(value), bytes, stream));
}
RuntimeResult<void> memset_d8_sync(CUdeviceptr address, std::uint8_t value, std::size_t bytes) {
  return check(RT(cudaMemset)(as_pointer(address), static_cast<int>(value), bytes));
}
// The direction is fixed, so both addresses must be device memory. Returning means the copy is
// queued, not finished: both ranges must remain valid, and the source unchanged, until the stream
// reaches it.
RuntimeResult<void> memcpy_dtod_async(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes, cudaStream_t stream) {
  return check(RT(cudaMemcpyAsync)(as_pointer(dst), as_pointer(src), bytes, cudaMemcpyDeviceToDevice, stream));
}
RuntimeResult<void> memcpy_dtod_sync(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes) {
  return check(RT(cudaMemcpy)(as_pointer(dst), as_pointer(src), bytes, cudaMemcpyDeviceToDevice));
}

namespace event {
// The flags decide whether the event can be timed: one created with cudaEventDisableTiming cannot
// be used with elapsed.
RuntimeResult<cudaEvent_t> create(unsigned flags) {
  cudaEvent_t event = nullptr;
  if (auto r = check(RT(cudaEventCreateWithFlags)(&event, flags)); !r) return tl::unexpected(r.error());
  return event;
}
// Captures the work queued on the stream so far, and the event completes when that work does.
// Recording again replaces the earlier capture.
RuntimeResult<void> record(cudaEvent_t event, cudaStream_t stream) { return check(RT(cudaEventRecord)(event, stream)); }
// Gives milliseconds from start to end. Both events must have been recorded and completed; if one
// is still pending, the call fails with cudaErrorNotReady (600) instead of waiting.
RuntimeResult<float> elapsed(cudaEvent_t start, cudaEvent_t end) {
  float ms = 0.0f;
  if (auto r = check(RT(cudaEventElapsedTime)(&ms, start, end)); !r) return tl::unexpected(r.error());
  return ms;
}
RuntimeResult<void> destroy(cudaEvent_t event) { return check(RT(cudaEventDestroy)(event)); }
}  // namespace event

namespace external_memory {
// Does not close fd on any path. After success the descriptor belongs to CUDA and must not be used
// by the caller; after a failure it is still the caller's to close. The driver layer's safe import
// differs in closing it on failure.
RuntimeResult<cudaExternalMemory_t> import_external_memory_opaque_fd(int fd, std::uint64_t size) {
  // Clearing the descriptor first keeps stray stack values out of its reserved and unused fields.
  cudaExternalMemoryHandleDesc desc{};
  desc.type = cudaExternalMemoryHandleTypeOpaqueFd;
  // The handle is a union, and the type set above tells the runtime to read its fd member, so the
  // two must agree.
  desc.handle.fd = fd;
  desc.size = size;
  desc.flags = 0;
  cudaExternalMemory_t memory = nullptr;
  if (auto r = check(RT(cudaImportExternalMemory)(&memory, &desc)); !r) return tl::unexpected(r.error());
  return memory;
}
// Buffers mapped from the import must be freed first, and the handle must not be used afterwards.
RuntimeResult<void> destroy_external_memory(cudaExternalMemory_t external_memory) {
  return check(RT(cudaDestroyExternalMemory)(external_memory));
}
// Maps size bytes starting at offset within the import. No range check is made here, so an
// unsuitable range has to be caught by the caller or reported by the runtime.
RuntimeResult<CUdeviceptr> get_mapped_buffer(cudaExternalMemory_t external_memory, std::uint64_t offset,
                                             std::uint64_t size) {
  cudaExternalMemoryBufferDesc desc{};
  desc.offset = offset;
  desc.size = size;
  desc.flags = 0;
  void* address = nullptr;
  if (auto r = check(RT(cudaExternalMemoryGetMappedBuffer)(&address, external_memory, &desc)); !r)
    return tl::unexpected(r.error());
  // The address is released with memory_free before the import itself is destroyed.
  return as_address(address);
}
}  // namespace external_memory

}  // namespace result
}  // namespace devkin::runtime
