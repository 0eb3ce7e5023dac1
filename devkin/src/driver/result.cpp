/*
 * Wraps the CUDA driver API so that each call returns either its value or a DriverError, and turns
 * such errors into text. The wrappers share one pattern: an output variable is set to zero or
 * null, the driver fills it, and check decides whether it is returned. None of them keeps state or
 * owns what it creates, so each retain, create, allocation or import has to be paired with its
 * release by the caller. Many calls act on the context current on the calling thread, so init and
 * ctx::set_current come before them.
 */
#include "devkin/result.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "../util/code_names.hpp"
#include "../util/text.hpp"
#include "devkin/sys.hpp"
#include "kav/fault.hpp"

namespace devkin::driver {

namespace {

// The published driver result codes of the ABI we target (CUresult), by value, and our own code 1000.
// The toolkit we build with may know codes that this table leaves out; they print by number.
constexpr CodeName kCodeNames[] = {
    {0, "CUDA_SUCCESS"},
    {1, "CUDA_ERROR_INVALID_VALUE"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY"},
    {3, "CUDA_ERROR_NOT_INITIALIZED"},
    {4, "CUDA_ERROR_DEINITIALIZED"},
    {5, "CUDA_ERROR_PROFILER_DISABLED"},
    {6, "CUDA_ERROR_PROFILER_NOT_INITIALIZED"},
    {7, "CUDA_ERROR_PROFILER_ALREADY_STARTED"},
    {8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED"},
    {34, "CUDA_ERROR_STUB_LIBRARY"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE"},
    {100, "CUDA_ERROR_NO_DEVICE"},
    {101, "CUDA_ERROR_INVALID_DEVICE"},
    {102, "CUDA_ERROR_DEVICE_NOT_LICENSED"},
    {200, "CUDA_ERROR_INVALID_IMAGE"},
    {201, "CUDA_ERROR_INVALID_CONTEXT"},
    {202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT"},
    {205, "CUDA_ERROR_MAP_FAILED"},
    {206, "CUDA_ERROR_UNMAP_FAILED"},
    {207, "CUDA_ERROR_ARRAY_IS_MAPPED"},
    {208, "CUDA_ERROR_ALREADY_MAPPED"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
    {210, "CUDA_ERROR_ALREADY_ACQUIRED"},
    {211, "CUDA_ERROR_NOT_MAPPED"},
    {212, "CUDA_ERROR_NOT_MAPPED_AS_ARRAY"},
    {213, "CUDA_ERROR_NOT_MAPPED_AS_POINTER"},
    {214, "CUDA_ERROR_ECC_UNCORRECTABLE"},
    {215, "CUDA_ERROR_UNSUPPORTED_LIMIT"},
    {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE"},
    {217, "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED"},
    {218, "CUDA_ERROR_INVALID_PTX"},
    {219, "CUDA_ERROR_INVALID_GRAPHICS_CONTEXT"},
    {220, "CUDA_ERROR_NVLINK_UNCORRECTABLE"},
    {221, "CUDA_ERROR_JIT_COMPILER_NOT_FOUND"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
    {223, "CUDA_ERROR_JIT_COMPILATION_DISABLED"},
    {224, "CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY"},
    {225, "CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC"},
    {300, "CUDA_ERROR_INVALID_SOURCE"},
    {301, "CUDA_ERROR_FILE_NOT_FOUND"},
    {302, "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND"},
    {303, "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED"},
    {304, "CUDA_ERROR_OPERATING_SYSTEM"},
    {400, "CUDA_ERROR_INVALID_HANDLE"},
    {401, "CUDA_ERROR_ILLEGAL_STATE"},
    {402, "CUDA_ERROR_LOSSY_QUERY"},
    {500, "CUDA_ERROR_NOT_FOUND"},
    {600, "CUDA_ERROR_NOT_READY"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},
    {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT"},
    {703, "CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING"},
    {704, "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED"},
    {705, "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED"},
    {708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE"},
    {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED"},
    {710, "CUDA_ERROR_ASSERT"},
    {711, "CUDA_ERROR_TOO_MANY_PEERS"},
    {712, "CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED"},
    {713, "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED"},
    {714, "CUDA_ERROR_HARDWARE_STACK_ERROR"},
    {715, "CUDA_ERROR_ILLEGAL_INSTRUCTION"},
    {716, "CUDA_ERROR_MISALIGNED_ADDRESS"},
    {717, "CUDA_ERROR_INVALID_ADDRESS_SPACE"},
    {718, "CUDA_ERROR_INVALID_PC"},
    {719, "CUDA_ERROR_LAUNCH_FAILED"},
    {720, "CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE"},
    {800, "CUDA_ERROR_NOT_PERMITTED"},
    {801, "CUDA_ERROR_NOT_SUPPORTED"},
    {802, "CUDA_ERROR_SYSTEM_NOT_READY"},
    {803, "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH"},
    {804, "CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE"},
    {805, "CUDA_ERROR_MPS_CONNECTION_FAILED"},
    {806, "CUDA_ERROR_MPS_RPC_FAILURE"},
    {807, "CUDA_ERROR_MPS_SERVER_NOT_READY"},
    {808, "CUDA_ERROR_MPS_MAX_CLIENTS_REACHED"},
    {809, "CUDA_ERROR_MPS_MAX_CONNECTIONS_REACHED"},
    {810, "CUDA_ERROR_MPS_CLIENT_TERMINATED"},
    {811, "CUDA_ERROR_CDP_NOT_SUPPORTED"},
    {812, "CUDA_ERROR_CDP_VERSION_MISMATCH"},
    {900, "CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED"},
    {901, "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED"},
    {902, "CUDA_ERROR_STREAM_CAPTURE_MERGE"},
    {903, "CUDA_ERROR_STREAM_CAPTURE_UNMATCHED"},
    {904, "CUDA_ERROR_STREAM_CAPTURE_UNJOINED"},
    {905, "CUDA_ERROR_STREAM_CAPTURE_ISOLATION"},
    {906, "CUDA_ERROR_STREAM_CAPTURE_IMPLICIT"},
    {907, "CUDA_ERROR_CAPTURED_EVENT"},
    {908, "CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD"},
    {909, "CUDA_ERROR_TIMEOUT"},
    {910, "CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE"},
    {911, "CUDA_ERROR_EXTERNAL_DEVICE"},
    {912, "CUDA_ERROR_INVALID_CLUSTER_SIZE"},
    {913, "CUDA_ERROR_FUNCTION_NOT_LOADED"},
    {914, "CUDA_ERROR_INVALID_RESOURCE_TYPE"},
    {915, "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION"},
    {999, "CUDA_ERROR_UNKNOWN"},
    {KAV_ERROR_OUT_OF_FUEL, "KAV_ERROR_OUT_OF_FUEL"},
};
// Catches an entry lost or added by accident, which the order check below would not notice. A
// deliberate addition has to raise the number too.
static_assert(std::size(kCodeNames) == 98);

// A code placed out of order could be missed by the search although it is in the table, so this
// stops the build instead.
static_assert(codes_ascending(kCodeNames), "the name table is searched by bisection");

constexpr const char* kOutOfFuelMessage = "ran out of fuel";
constexpr const char* kErrorStringFallback = "<Failure when calling cuGetErrorString()>";

}  // namespace

// Gives null for a code outside the table. It does not call the driver, so it also works when the
// driver cannot be used.
const char* code_name(std::uint32_t code) noexcept { return find_code_name(kCodeNames, code); }

// Asks the driver for the name, unlike code_name, so it may know codes the table leaves out. A
// failure of that query is returned as a DriverError of its own, which may differ from the code
// being named.
tl::expected<const char*, DriverError> DriverError::error_name() const {
  // This code is not a CUresult, so the driver could not name it.
  if (code == KAV_ERROR_OUT_OF_FUEL) return "KAV_ERROR_OUT_OF_FUEL";
  const char* text = nullptr;
  if (auto r = check(sys::culib().cuGetErrorName(static_cast<CUresult>(code), &text)); !r)
    return tl::unexpected(r.error());
  // A driver that reports success without a text has not named the code; say so as its own failure.
  if (text == nullptr) return tl::unexpected(DriverError(CUDA_ERROR_INVALID_VALUE));
  return text;
}

// Works like error_name, but gives the descriptive message; the out-of-fuel code is again answered
// without the driver.
tl::expected<const char*, DriverError> DriverError::error_string() const {
  if (code == KAV_ERROR_OUT_OF_FUEL) return kOutOfFuelMessage;
  const char* text = nullptr;
  if (auto r = check(sys::culib().cuGetErrorString(static_cast<CUresult>(code), &text)); !r)
    return tl::unexpected(r.error());
  // As for error_name: success without a text is no message.
  if (text == nullptr) return tl::unexpected(DriverError(CUDA_ERROR_INVALID_VALUE));
  return text;
}

// Joins the table's name, or the number, with the quoted message. Code 2 starts as
// DriverError(CUDA_ERROR_OUT_OF_MEMORY, while an unlisted 950 starts as DriverError(950, and
// continues in the same way.
std::string DriverError::debug_text() const {
  std::string out = "DriverError(";
  if (const char* name = code_name(code))
    out += name;
  else
    out += std::to_string(code);  // outside the table: the number is the only name we have
  out += ", ";
  auto message = error_string();
  // A failed message query must not hide the original error, so a fixed text takes its place.
  text::append_quoted(out, message ? *message : kErrorStringFallback, text::Escape::Unicode);
  out += ')';
  return out;
}

// The DriverError travels along as the payload, so the code is kept beside the text.
kav::ErrorPtr to_error(DriverError error) { return kav::Error::with_payload<DriverError>(error, error.display_text()); }

namespace result {

namespace {

const sys::Lib& lib() { return sys::culib(); }

}  // namespace

// The driver requires the flags to be 0. This has to succeed before nearly every other driver
// call.
DriverResult<void> init() { return check(lib().cuInit(0)); }

namespace device {

// Ordinals run from 0 to get_count() - 1; with two devices, 2 is an error.
DriverResult<CUdevice> get(int ordinal) {
  CUdevice device = 0;
  if (auto r = check(lib().cuDeviceGet(&device, ordinal)); !r) return tl::unexpected(r.error());
  return device;
}

DriverResult<int> get_count() {
  int count = 0;
  if (auto r = check(lib().cuDeviceGetCount(&count)); !r) return tl::unexpected(r.error());
  return count;
}

// This is the device's whole memory, not what is free; mem_get_info reports both.
DriverResult<std::size_t> total_mem(CUdevice device) {
  std::size_t bytes = 0;
  if (auto r = check(lib().cuDeviceTotalMem_v2(&bytes, device)); !r) return tl::unexpected(r.error());
  return bytes;
}

// The driver takes the attribute before the device, the reverse of the order here.
DriverResult<int> get_attribute(CUdevice device, CUdevice_attribute attribute) {
  int value = 0;
  if (auto r = check(lib().cuDeviceGetAttribute(&value, attribute, device)); !r) return tl::unexpected(r.error());
  return value;
}

// Reads the name into a fixed buffer and cuts it at the first zero byte: if that is at index 8,
// the text is 8 bytes long. Bytes that are not valid UTF-8 are replaced, not reported.
DriverResult<std::string> get_name(CUdevice device) {
  std::array<unsigned char, 128> buffer{};
  if (auto r =
          check(lib().cuDeviceGetName(reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), device));
      !r)
    return tl::unexpected(r.error());
  // This relies on the iterators of std::array being plain pointers, as they are in the common
  // standard libraries.
  const auto* zero = std::find(buffer.begin(), buffer.end(), 0);
  // Without a terminator the length is unknown, so this is a fault and not a DriverError.
  if (zero == buffer.end()) kav::fault("No null byte was present");
  return text::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(zero - buffer.begin())));
}

DriverResult<CUuuid> get_uuid(CUdevice device) {
  CUuuid uuid{};
  if (auto r = check(lib().cuDeviceGetUuid(&uuid, device)); !r) return tl::unexpected(r.error());
  return uuid;
}

}  // namespace device

namespace function {

// The setting belongs to the function and so affects its later launches, not just the next one.
DriverResult<void> set_function_attribute(CUfunction f, CUfunction_attribute attribute, int value) {
  return check(lib().cuFuncSetAttribute(f, attribute, value));
}

DriverResult<void> set_function_cache_config(CUfunction f, CUfunc_cache config) {
  return check(lib().cuFuncSetCacheConfig(f, config));
}

}  // namespace function

namespace occupancy {

// Answers how many bytes of dynamic shared memory each block may use if num_blocks blocks of
// block_size threads are to fit on one multiprocessor.
DriverResult<std::size_t> available_dynamic_shared_mem_per_block(CUfunction f, int num_blocks, int block_size) {
  std::size_t bytes = 0;
  if (auto r = check(lib().cuOccupancyAvailableDynamicSMemPerBlock(&bytes, f, num_blocks, block_size)); !r)
    return tl::unexpected(r.error());
  return bytes;
}

// The reverse question to the one above: block size and shared memory are given, and the number of
// blocks that fit is returned.
DriverResult<int> max_active_block_per_multiprocessor(CUfunction f, int block_size, std::size_t dynamic_smem) {
  int blocks = 0;
  if (auto r = check(lib().cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, f, block_size, dynamic_smem)); !r)
    return tl::unexpected(r.error());
  return blocks;
}

DriverResult<int> max_active_block_per_multiprocessor_with_flags(CUfunction f, int block_size, std::size_t dynamic_smem,
                                                                 unsigned flags) {
  int blocks = 0;
  if (auto r = check(
          lib().cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, block_size, dynamic_smem, flags));
      !r)
    return tl::unexpected(r.error());
  return blocks;
}

// Returns the smallest grid size that can fill the device first, and the suggested block size
// second; both are int, so swapping them goes unnoticed. The driver uses dynamic_smem only if
// smem_callback is null, and otherwise asks the callback for the size.
DriverResult<std::pair<int, int>> max_potential_block_size(CUfunction f, CUoccupancyB2DSize smem_callback,
                                                           std::size_t dynamic_smem, int block_size_limit) {
  int min_grid = 0, block = 0;
  if (auto r = check(
          lib().cuOccupancyMaxPotentialBlockSize(&min_grid, &block, f, smem_callback, dynamic_smem, block_size_limit));
      !r)
    return tl::unexpected(r.error());
  return std::pair{min_grid, block};
}

// Same pair and same order as above, with flags passed last.
DriverResult<std::pair<int, int>> max_potential_block_size_with_flags(CUfunction f, CUoccupancyB2DSize smem_callback,
                                                                      std::size_t dynamic_smem, int block_size_limit,
                                                                      unsigned flags) {
  int min_grid = 0, block = 0;
  if (auto r = check(lib().cuOccupancyMaxPotentialBlockSizeWithFlags(&min_grid, &block, f, smem_callback, dynamic_smem,
                                                                     block_size_limit, flags));
      !r)
    return tl::unexpected(r.error());
  return std::pair{min_grid, block};
}

}  // namespace occupancy

namespace primary_ctx {

// The primary context is shared and counted per device: two retains need two releases. Retaining
// does not make the context current; ctx::set_current does that.
DriverResult<CUcontext> retain(CUdevice device) {
  CUcontext ctx = nullptr;
  if (auto r = check(lib().cuDevicePrimaryCtxRetain(&ctx, device)); !r) return tl::unexpected(r.error());
  return ctx;
}

DriverResult<void> release(CUdevice device) { return check(lib().cuDevicePrimaryCtxRelease_v2(device)); }

}  // namespace primary_ctx

namespace ctx {

// Affects only the calling thread. A null ctx leaves the thread with no current context.
DriverResult<void> set_current(CUcontext ctx) { return check(lib().cuCtxSetCurrent(ctx)); }

// Having no current context is a normal answer and not an error, so it is returned as an empty
// optional instead of a null handle.
DriverResult<std::optional<CUcontext>> get_current() {
  CUcontext ctx = nullptr;
  if (auto r = check(lib().cuCtxGetCurrent(&ctx)); !r) return tl::unexpected(r.error());
  if (ctx == nullptr) return std::optional<CUcontext>();
  return std::optional<CUcontext>(ctx);
}

DriverResult<void> set_flags(unsigned flags) { return check(lib().cuCtxSetFlags(flags)); }

// Blocks the calling thread until the work of the current context is done, on all of its streams.
DriverResult<void> synchronize() { return check(lib().cuCtxSynchronize()); }

}  // namespace ctx

namespace stream {

// The kind is passed to the driver as its flag word, so the values of StreamKind must be those of
// the driver's stream flags.
DriverResult<CUstream> create(StreamKind kind) {
  CUstream stream = nullptr;
  if (auto r = check(lib().cuStreamCreate(&stream, static_cast<unsigned>(kind))); !r) return tl::unexpected(r.error());
  return stream;
}

DriverResult<void> synchronize(CUstream stream) { return check(lib().cuStreamSynchronize(stream)); }

// The driver lets work that is already queued finish before it frees the stream's resources, so
// this does not wait for it.
DriverResult<void> destroy(CUstream stream) { return check(lib().cuStreamDestroy_v2(stream)); }

// Holds back work queued on the stream after this call until the event completes; the host thread
// does not wait.
DriverResult<void> wait_event(CUstream stream, CUevent event, unsigned flags) {
  return check(lib().cuStreamWaitEvent(stream, event, flags));
}

// The address must belong to managed memory.
DriverResult<void> attach_mem_async(CUstream stream, CUdeviceptr address, std::size_t bytes, unsigned flags) {
  return check(lib().cuStreamAttachMemAsync(stream, address, bytes, flags));
}

// The function runs later on a driver thread, so user_data has to stay valid until then. It must
// not call CUDA functions itself.
DriverResult<void> launch_host_function(CUstream stream, CUhostFn function, void* user_data) {
  return check(lib().cuLaunchHostFunc(stream, function, user_data));
}

// Until end_capture, work sent to the stream is recorded into a graph and not executed.
DriverResult<void> begin_capture(CUstream stream, CUstreamCaptureMode mode) {
  return check(lib().cuStreamBeginCapture_v2(stream, mode));
}

// The caller owns the returned graph and frees it with graph::destroy.
DriverResult<CUgraph> end_capture(CUstream stream) {
  CUgraph graph = nullptr;
  if (auto r = check(lib().cuStreamEndCapture(stream, &graph)); !r) return tl::unexpected(r.error());
  return graph;
}

// The status also tells an invalidated capture from an active one, so it is not a plain yes or no.
DriverResult<CUstreamCaptureStatus> is_capturing(CUstream stream) {
  CUstreamCaptureStatus status = CU_STREAM_CAPTURE_STATUS_NONE;
  if (auto r = check(lib().cuStreamIsCapturing(stream, &status)); !r) return tl::unexpected(r.error());
  return status;
}

}  // namespace stream

// The allocation takes its place in the stream's order, so the address may be used by work queued
// later on that stream; other streams must be synchronized with it first.
DriverResult<CUdeviceptr> malloc_async(CUstream stream, std::size_t bytes) {
  CUdeviceptr address = 0;
  if (auto r = check(lib().cuMemAllocAsync(&address, bytes, stream)); !r) return tl::unexpected(r.error());
  return address;
}

// The driver rejects a request for 0 bytes with CUDA_ERROR_INVALID_VALUE, so empty buffers need
// handling by the caller.
DriverResult<CUdeviceptr> malloc_sync(std::size_t bytes) {
  CUdeviceptr address = 0;
  if (auto r = check(lib().cuMemAlloc_v2(&address, bytes)); !r) return tl::unexpected(r.error());
  return address;
}

// Managed memory can be reached from host and device, and is released with memory_free.
DriverResult<CUdeviceptr> malloc_managed(std::size_t bytes, unsigned flags) {
  CUdeviceptr address = 0;
  if (auto r = check(lib().cuMemAllocManaged(&address, bytes, flags)); !r) return tl::unexpected(r.error());
  return address;
}

// Returns page-locked host memory, which has to go back through free_host and not through free or
// delete.
DriverResult<void*> malloc_host(std::size_t bytes, unsigned flags) {
  void* address = nullptr;
  if (auto r = check(lib().cuMemHostAlloc(&address, bytes, flags)); !r) return tl::unexpected(r.error());
  return address;
}

DriverResult<void> free_host(void* host_address) { return check(lib().cuMemFreeHost(host_address)); }

DriverResult<void> mem_advise(CUdeviceptr address, std::size_t bytes, CUmem_advise advice, CUmemLocation location) {
  return check(lib().cuMemAdvise_v2(address, bytes, advice, location));
}

// The 0 fills a flags parameter that the driver reserves. Like other queued work, the move may
// still be under way on return.
DriverResult<void> mem_prefetch_async(CUdeviceptr address, std::size_t bytes, CUmemLocation location, CUstream stream) {
  return check(lib().cuMemPrefetchAsync_v2(address, bytes, location, 0, stream));
}

// The memory must not be touched by work ordered after this point, but work queued earlier on the
// stream may still use it.
DriverResult<void> free_async(CUdeviceptr address, CUstream stream) {
  return check(lib().cuMemFreeAsync(address, stream));
}

DriverResult<void> memory_free(CUdeviceptr address) { return check(lib().cuMemFree_v2(address)); }

// count is in bytes, since D8 sets single bytes: clearing 10 floats takes a count of 40.
DriverResult<void> memset_d8_async(CUdeviceptr address, unsigned char value, std::size_t count, CUstream stream) {
  return check(lib().cuMemsetD8Async(address, value, count, stream));
}

DriverResult<void> memset_d8_sync(CUdeviceptr address, unsigned char value, std::size_t count) {
  return check(lib().cuMemsetD8_v2(address, value, count));
}

// The destination comes first; both addresses have the same type, so the compiler cannot catch a
// swap. The two ranges must stay allocated until the copy has run on the stream.
DriverResult<void> memcpy_dtod_async(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes, CUstream stream) {
  return check(lib().cuMemcpyDtoDAsync_v2(dst, src, bytes, stream));
}

DriverResult<void> memcpy_dtod_sync(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes) {
  return check(lib().cuMemcpyDtoD_v2(dst, src, bytes));
}

// Free bytes come first and the total second, both for the device of the current context.
DriverResult<std::pair<std::size_t, std::size_t>> mem_get_info() {
  std::size_t free_bytes = 0, total_bytes = 0;
  if (auto r = check(lib().cuMemGetInfo_v2(&free_bytes, &total_bytes)); !r) return tl::unexpected(r.error());
  return std::pair{free_bytes, total_bytes};
}

namespace module {

// The name is held by value so that c_str() stays valid during the call. The driver reads it up to
// the first zero byte.
DriverResult<CUmodule> load(std::string file_name) {
  CUmodule module = nullptr;
  const CUresult status = lib().cuModuleLoad(&module, file_name.c_str());
  if (auto r = check(status); !r) return tl::unexpected(r.error());
  return module;
}

// No length is passed, so the image must mark its own end: PTX text needs a terminating zero,
// while a cubin or fatbin carries its size.
DriverResult<CUmodule> load_data(const void* image) {
  CUmodule module = nullptr;
  if (auto r = check(lib().cuModuleLoadData(&module, image)); !r) return tl::unexpected(r.error());
  return module;
}

// The function belongs to the module: it has no destroy call of its own and must not be used after
// unload.
DriverResult<CUfunction> get_function(CUmodule module, std::string name) {
  CUfunction function = nullptr;
  const CUresult status = lib().cuModuleGetFunction(&function, module, name.c_str());
  if (auto r = check(status); !r) return tl::unexpected(r.error());
  return function;
}

DriverResult<void> unload(CUmodule module) { return check(lib().cuModuleUnload(module)); }

}  // namespace module

namespace event {

DriverResult<CUevent> create(unsigned flags) {
  CUevent event = nullptr;
  if (auto r = check(lib().cuEventCreate(&event, flags)); !r) return tl::unexpected(r.error());
  return event;
}

DriverResult<void> record(CUevent event, CUstream stream) { return check(lib().cuEventRecord(event, stream)); }

// The result is in milliseconds. Both events must have been recorded and completed, and must have
// been created with timing enabled.
DriverResult<float> elapsed(CUevent start, CUevent end) {
  float ms = 0.0f;
  if (auto r = check(lib().cuEventElapsedTime(&ms, start, end)); !r) return tl::unexpected(r.error());
  return ms;
}

// Does not block. The driver reports unfinished work as code 600, CUDA_ERROR_NOT_READY, so a
// caller has to tell that apart from real failures.
DriverResult<void> query(CUevent event) { return check(lib().cuEventQuery(event)); }

DriverResult<void> synchronize(CUevent event) { return check(lib().cuEventSynchronize(event)); }

DriverResult<void> destroy(CUevent event) { return check(lib().cuEventDestroy_v2(event)); }

}  // namespace event

namespace external_memory {

// After a successful import the driver owns fd, and the caller must not use or close it any more.
// After a failed one it still belongs to the caller.
DriverResult<CUexternalMemory> import_external_memory_opaque_fd(int fd, std::uint64_t size) {
  CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};  // flags and reserved words 0
  desc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  desc.handle.fd = fd;
  desc.size = size;
  CUexternalMemory external_memory = nullptr;
  if (auto r = check(lib().cuImportExternalMemory(&external_memory, &desc)); !r) return tl::unexpected(r.error());
  return external_memory;
}

// Buffers mapped from this memory have to be freed first.
DriverResult<void> destroy_external_memory(CUexternalMemory external_memory) {
  return check(lib().cuDestroyExternalMemory(external_memory));
}

// The range must lie within the imported size: with 4096 bytes imported, offset 1024 allows a size
// of up to 3072. The address is released with memory_free.
DriverResult<CUdeviceptr> get_mapped_buffer(CUexternalMemory external_memory, std::uint64_t offset,
                                            std::uint64_t size) {
  CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc{};  // flags and reserved words 0
  desc.offset = offset;
  desc.size = size;
  CUdeviceptr address = 0;
  if (auto r = check(lib().cuExternalMemoryGetMappedBuffer(&address, external_memory, &desc)); !r)
    return tl::unexpected(r.error());
  return address;
}

}  // namespace external_memory

namespace graph {

// The executable graph is a snapshot: later changes to graph do not reach it, and the two are
// destroyed separately.
DriverResult<CUgraphExec> instantiate(CUgraph graph, unsigned long long flags) {
  CUgraphExec exec = nullptr;
  if (auto r = check(lib().cuGraphInstantiateWithFlags(&exec, graph, flags)); !r) return tl::unexpected(r.error());
  return exec;
}

DriverResult<void> exec_destroy(CUgraphExec graph_exec) { return check(lib().cuGraphExecDestroy(graph_exec)); }

DriverResult<void> destroy(CUgraph graph) { return check(lib().cuGraphDestroy(graph)); }

// Queues the whole graph on the stream and returns without waiting. Launches of the same
// graph_exec do not overlap; a second one waits for the first.
DriverResult<void> launch(CUgraphExec graph_exec, CUstream stream) {
  return check(lib().cuGraphLaunch(graph_exec, stream));
}

}  // namespace graph

}  // namespace result
}  // namespace devkin::driver
