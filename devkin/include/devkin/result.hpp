// The driver result functions: one small function per driver entry point that turns the entry point's
// code into its out-values or a DriverError.
//
// Each loads the driver table on first use (a fault when no driver library is found), calls its one
// entry point and nothing else: it binds no context, touches no deferred error, retries nothing and
// keeps no state.
#pragma once

#include <cuda.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "devkin/driver_error.hpp"

namespace devkin::driver {
namespace result {

DriverResult<void> init();

namespace device {
DriverResult<CUdevice> get(int ordinal);
DriverResult<int> get_count();
DriverResult<std::size_t> total_mem(CUdevice device);
DriverResult<int> get_attribute(CUdevice device, CUdevice_attribute attribute);
// The device's name: the bytes up to the first zero byte of a 128-byte buffer, decoded as UTF-8 with
// invalid sequences replaced by U+FFFD. 128 bytes without a zero byte are a fault.
DriverResult<std::string> get_name(CUdevice device);
DriverResult<CUuuid> get_uuid(CUdevice device);
}  // namespace device

namespace function {
DriverResult<void> set_function_attribute(CUfunction f, CUfunction_attribute attribute, int value);
DriverResult<void> set_function_cache_config(CUfunction f, CUfunc_cache config);
}  // namespace function

namespace occupancy {
DriverResult<std::size_t> available_dynamic_shared_mem_per_block(CUfunction f, int num_blocks, int block_size);
DriverResult<int> max_active_block_per_multiprocessor(CUfunction f, int block_size, std::size_t dynamic_smem);
DriverResult<int> max_active_block_per_multiprocessor_with_flags(CUfunction f, int block_size, std::size_t dynamic_smem,
                                                                 unsigned flags);
// (minimum grid size, block size)
DriverResult<std::pair<int, int>> max_potential_block_size(CUfunction f, CUoccupancyB2DSize smem_callback,
                                                           std::size_t dynamic_smem, int block_size_limit);
DriverResult<std::pair<int, int>> max_potential_block_size_with_flags(CUfunction f, CUoccupancyB2DSize smem_callback,
                                                                      std::size_t dynamic_smem, int block_size_limit,
                                                                      unsigned flags);
}  // namespace occupancy

namespace primary_ctx {
DriverResult<CUcontext> retain(CUdevice device);
DriverResult<void> release(CUdevice device);
}  // namespace primary_ctx

namespace ctx {
DriverResult<void> set_current(CUcontext ctx);
// The calling thread's current context; absent when it has none (the driver gave back null).
DriverResult<std::optional<CUcontext>> get_current();
DriverResult<void> set_flags(unsigned flags);
DriverResult<void> synchronize();
}  // namespace ctx

namespace stream {
enum class StreamKind : unsigned { Default = 0, NonBlocking = 1 };
DriverResult<CUstream> create(StreamKind kind);
DriverResult<void> synchronize(CUstream stream);
DriverResult<void> destroy(CUstream stream);
DriverResult<void> wait_event(CUstream stream, CUevent event, unsigned flags);
DriverResult<void> attach_mem_async(CUstream stream, CUdeviceptr address, std::size_t bytes, unsigned flags);
DriverResult<void> launch_host_function(CUstream stream, CUhostFn function, void* user_data);
DriverResult<void> begin_capture(CUstream stream, CUstreamCaptureMode mode);
// The captured graph; null when the driver captured none.
DriverResult<CUgraph> end_capture(CUstream stream);
DriverResult<CUstreamCaptureStatus> is_capturing(CUstream stream);
}  // namespace stream

DriverResult<CUdeviceptr> malloc_async(CUstream stream, std::size_t bytes);
DriverResult<CUdeviceptr> malloc_sync(std::size_t bytes);
DriverResult<CUdeviceptr> malloc_managed(std::size_t bytes, unsigned flags);
DriverResult<void*> malloc_host(std::size_t bytes, unsigned flags);
DriverResult<void> free_host(void* host_address);
DriverResult<void> mem_advise(CUdeviceptr address, std::size_t bytes, CUmem_advise advice, CUmemLocation location);
// Flags 0.
DriverResult<void> mem_prefetch_async(CUdeviceptr address, std::size_t bytes, CUmemLocation location, CUstream stream);
DriverResult<void> free_async(CUdeviceptr address, CUstream stream);
DriverResult<void> memory_free(CUdeviceptr address);
DriverResult<void> memset_d8_async(CUdeviceptr address, unsigned char value, std::size_t count, CUstream stream);
DriverResult<void> memset_d8_sync(CUdeviceptr address, unsigned char value, std::size_t count);
DriverResult<void> memcpy_dtod_async(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes, CUstream stream);
DriverResult<void> memcpy_dtod_sync(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes);
// (free bytes, total bytes)
DriverResult<std::pair<std::size_t, std::size_t>> mem_get_info();

namespace module {
// `file_name` and `name` are owned zero-terminated texts, released after the call on every path. The
// caller has checked them for interior zero bytes.
DriverResult<CUmodule> load(std::string file_name);
DriverResult<CUmodule> load_data(const void* image);
DriverResult<CUfunction> get_function(CUmodule module, std::string name);
DriverResult<void> unload(CUmodule module);
}  // namespace module

namespace event {
DriverResult<CUevent> create(unsigned flags);
DriverResult<void> record(CUevent event, CUstream stream);
DriverResult<float> elapsed(CUevent start, CUevent end);
// An event that has not completed yields CUDA_ERROR_NOT_READY as a DriverError.
DriverResult<void> query(CUevent event);
DriverResult<void> synchronize(CUevent event);
DriverResult<void> destroy(CUevent event);
}  // namespace event

namespace external_memory {
// Handle type 1 (opaque file descriptor), the descriptor, the size, flags 0, reserved words 0.
DriverResult<CUexternalMemory> import_external_memory_opaque_fd(int fd, std::uint64_t size);
DriverResult<void> destroy_external_memory(CUexternalMemory external_memory);
// The offset, the size, flags 0, reserved words 0.
DriverResult<CUdeviceptr> get_mapped_buffer(CUexternalMemory external_memory, std::uint64_t offset, std::uint64_t size);
}  // namespace external_memory

namespace graph {
DriverResult<CUgraphExec> instantiate(CUgraph graph, unsigned long long flags);
DriverResult<void> exec_destroy(CUgraphExec graph_exec);
DriverResult<void> destroy(CUgraph graph);
DriverResult<void> launch(CUgraphExec graph_exec, CUstream stream);
}  // namespace graph

}  // namespace result
}  // namespace devkin::driver
