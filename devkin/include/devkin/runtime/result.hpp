// The CUDA runtime's result layer: one function per runtime entry point, turning its result code into
// its out-values or a RuntimeError. Unmetered and stateless: no binding, no deferred error, no retry.
// The two potential-block-size functions ask the driver instead and report a DriverError.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "devkin/driver_error.hpp"

namespace devkin::runtime {

namespace sys {
// The runtime's result codes (cudaError_t).
using cudaError = ::cudaError;
}  // namespace sys

// A runtime result code other than cudaSuccess. A plain value.
struct RuntimeError {
  std::uint32_t code = 0;

  constexpr explicit RuntimeError(std::uint32_t c) noexcept : code(c) {}
  friend constexpr bool operator==(RuntimeError, RuntimeError) = default;

  // The runtime's own texts for the code (cudaGetErrorName, cudaGetErrorString).
  std::string_view error_name() const;
  std::string_view error_string() const;
  // RuntimeError(<name>, "<message>"): the name from our table of cudaError_t names, the message from
  // error_string, quoted with escapes.
  std::string debug_text() const;
  std::string display_text() const { return debug_text(); }
};

// The published cudaError_t name of a code, or null outside the enumeration.
const char* runtime_error_name(std::uint32_t code) noexcept;

template <class T>
using RuntimeResult = tl::expected<T, RuntimeError>;

// The device-properties record in the CUDA 12 layout that cudaGetDeviceProperties_v2 fills: 1032
// bytes, larger than the toolkit's cudaDeviceProp, so it is kept as bytes with accessors for the
// leading fields, whose layout the two share.
struct DeviceProp {
  alignas(8) unsigned char bytes[1032];

  std::string name() const;
  std::size_t total_global_mem() const noexcept;
  int max_threads_per_block() const noexcept;
};
static_assert(sizeof(DeviceProp) == 1032);

namespace result {

namespace version {
RuntimeResult<int> get();
RuntimeResult<int> get_runtime_version();
RuntimeResult<int> get_driver_version();
}  // namespace version

namespace device {
RuntimeResult<void> set(int device);
RuntimeResult<int> get();
RuntimeResult<DeviceProp> get_device_prop(int device);
RuntimeResult<int> get_count();
RuntimeResult<std::size_t> total_mem();
RuntimeResult<std::size_t> free_mem();
RuntimeResult<int> get_attribute(int device, cudaDeviceAttr attribute);
RuntimeResult<void> reset();
RuntimeResult<void> free(CUdeviceptr address);
}  // namespace device

namespace function {
RuntimeResult<void> set_function_attribute(const void* function, cudaFuncAttribute attribute, int value);
RuntimeResult<cudaFuncAttributes> get_function_attributes(const void* function);
RuntimeResult<void*> get_function_by_symbol(const void* symbol);
RuntimeResult<void> set_function_cache_config(const void* function, cudaFuncCache config);
}  // namespace function

namespace occupancy {
RuntimeResult<std::size_t> available_dynamic_shared_mem_per_block(const void* function, int num_blocks, int block_size);
RuntimeResult<int> max_active_block_per_multiprocessor(const void* function, int block_size, std::size_t dynamic_smem);
RuntimeResult<int> max_active_block_per_multiprocessor_with_flags(const void* function, int block_size,
                                                                  std::size_t dynamic_smem, unsigned flags);
// Through the driver's table: (minimum grid size, block size).
driver::DriverResult<std::pair<int, int>> max_potential_block_size(CUfunction function,
                                                                   CUoccupancyB2DSize smem_callback,
                                                                   std::size_t dynamic_smem, int block_size_limit);
driver::DriverResult<std::pair<int, int>> max_potential_block_size_with_flags(CUfunction function,
                                                                              CUoccupancyB2DSize smem_callback,
                                                                              std::size_t dynamic_smem,
                                                                              int block_size_limit, unsigned flags);
}  // namespace occupancy

namespace stream {
RuntimeResult<cudaStream_t> create(unsigned flags);
RuntimeResult<void> synchronize(cudaStream_t stream);
RuntimeResult<void> destroy(cudaStream_t stream);
RuntimeResult<void> wait_event(cudaStream_t stream, cudaEvent_t event, unsigned flags);
}  // namespace stream

RuntimeResult<CUdeviceptr> malloc_async(cudaStream_t stream, std::size_t bytes);
RuntimeResult<CUdeviceptr> malloc_sync(std::size_t bytes);
// (free bytes, total bytes)
RuntimeResult<std::pair<std::size_t, std::size_t>> get_mem_info();
RuntimeResult<std::pair<std::size_t, std::size_t>> mem_get_info();
RuntimeResult<void> free_async(CUdeviceptr address, cudaStream_t stream);
RuntimeResult<void> free_sync(CUdeviceptr address);
RuntimeResult<void> memory_free(CUdeviceptr address);
RuntimeResult<void> memset_d8_async(CUdeviceptr address, std::uint8_t value, std::size_t bytes, cudaStream_t stream);
RuntimeResult<void> memset_d8_sync(CUdeviceptr address, std::uint8_t value, std::size_t bytes);
// Always copy kind 3, device to device.
RuntimeResult<void> memcpy_dtod_async(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes, cudaStream_t stream);
RuntimeResult<void> memcpy_dtod_sync(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes);

namespace event {
RuntimeResult<cudaEvent_t> create(unsigned flags);
RuntimeResult<void> record(cudaEvent_t event, cudaStream_t stream);
RuntimeResult<float> elapsed(cudaEvent_t start, cudaEvent_t end);
RuntimeResult<void> destroy(cudaEvent_t event);
}  // namespace event

namespace external_memory {
// Handle type 1 (opaque file descriptor), flags 0.
RuntimeResult<cudaExternalMemory_t> import_external_memory_opaque_fd(int fd, std::uint64_t size);
RuntimeResult<void> destroy_external_memory(cudaExternalMemory_t external_memory);
// Flags 0.
RuntimeResult<CUdeviceptr> get_mapped_buffer(cudaExternalMemory_t external_memory, std::uint64_t offset,
                                             std::uint64_t size);
}  // namespace external_memory

}  // namespace result
}  // namespace devkin::runtime
