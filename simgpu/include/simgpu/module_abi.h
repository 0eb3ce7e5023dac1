/* The interface between simgpu and a kernel module built for it (a shared object from kernels/).
 *
 * A module exports one C function, simgpu_module(), returning its kernel table. simgpu copies a
 * launch's parameters with the kernel's pack() while cuLaunchKernel runs (the driver reads the values
 * then, not later), hands the packed copy to run_blocks() on its worker threads, and frees it with
 * release() once every block has run. run_blocks() runs a range of blocks, in linear block order
 * (x fastest, then y, then z), on the calling thread, one block after the other.
 */
#ifndef SIMGPU_MODULE_ABI_H
#define SIMGPU_MODULE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIMGPU_MODULE_ABI_VERSION 1u

typedef struct simgpu_launch_shape {
  uint32_t grid[3];
  uint32_t block[3];
  uint32_t dynamic_shared_bytes;
} simgpu_launch_shape;

typedef struct simgpu_kernel {
  const char* name;
  uint32_t param_count;
  /* Non-zero when the kernel reaches __syncthreads: its threads run as fibers. */
  uint32_t uses_barriers;
  void* (*pack)(void* const* params);
  void (*release)(void* packed);
  void (*run_blocks)(const void* packed, const simgpu_launch_shape* shape, uint64_t first_block, uint64_t end_block);
} simgpu_kernel;

typedef struct simgpu_module_table {
  uint32_t abi_version;
  uint32_t kernel_count;
  const simgpu_kernel* kernels;
} simgpu_module_table;

typedef const simgpu_module_table* (*simgpu_module_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* SIMGPU_MODULE_ABI_H */
