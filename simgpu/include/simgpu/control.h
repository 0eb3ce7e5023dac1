/* Test control of the simulated CUDA driver (libcuda.so.1 built by simgpu).
 *
 * These functions are exported from the same shared object as the driver entry points, so a test
 * reaches the very instance the device layer opened with dlopen. From C++ use simgpu/control.hpp,
 * which looks them up at run time; linking the driver directly works too.
 *
 * Unless said otherwise every function is thread-safe and may be called at any time. Names of entry
 * points are the exported symbol names ("cuMemAllocAsync", "cuStreamDestroy_v2", ...).
 */
#ifndef SIMGPU_CONTROL_H
#define SIMGPU_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Waits until every stream is idle, then destroys all driver state: contexts (primary contexts go
 * back to a reference count of 0), streams, events, allocations, loaded modules, the per-thread
 * current contexts of every thread. Restores the defaults below, clears the call log, the call counts
 * and all injected failures. The driver is initialised again (cuInit not yet called).
 * Handles obtained before the reset are dangling afterwards. */
void simgpu_reset(void);

/* Device memory size in bytes reported by cuDeviceTotalMem_v2 / cuMemGetInfo_v2 and enforced by
 * every allocation (over the limit: CUDA_ERROR_OUT_OF_MEMORY). Default 80 GiB, which may exceed the
 * host's memory: device memory costs host memory only for the pages that are written (fresh memory,
 * and memory filled with zero bytes, is not). Applies to all devices.
 * Lowering it below what is allocated makes only later allocations fail. */
void simgpu_set_device_memory(uint64_t bytes);
/* Bytes currently allocated on device `ordinal` (plain and stream-ordered; a stream-ordered
 * allocation counts from the cuMemAllocAsync call until its free has executed on the stream). */
uint64_t simgpu_device_memory_used(int ordinal);
/* Number of live device allocations on device `ordinal`. */
uint64_t simgpu_live_allocations(int ordinal);

/* Value of CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED (115). Default 1. With 0, cuMemAllocAsync and
 * cuMemFreeAsync return CUDA_ERROR_NOT_SUPPORTED. */
void simgpu_set_memory_pools_supported(int supported);
/* Overrides any device attribute returned by cuDeviceGetAttribute (115 included). */
void simgpu_set_device_attribute(int attribute, int value);
/* Number of devices, 1 to 8. Default 1. Takes effect at the next simgpu_reset(). */
void simgpu_set_device_count(int count);

/* Failure injection. Calls to `name` are counted from the moment of the request: calls number `nth`
 * to `nth + count - 1` (nth >= 1; count 0 means every call from `nth` on) return `code` and do
 * nothing else: no argument is read, no out-value written, nothing enqueued.
 * Several injections may be active for one name; the earliest matching one wins. */
void simgpu_fail_call_range(const char* name, uint64_t nth, uint64_t count, int code);
/* The `nth` next call of `name` returns `code` (simgpu_fail_call_range with count 1). */
void simgpu_fail_call(const char* name, uint64_t nth, int code);
/* Removes every injected failure that has not fired yet. */
void simgpu_clear_failures(void);

/* Call log: one entry per call of a driver entry point, in the order the calls return:
 *   "<name>(<key>=<value>, ...) = <result>[ (injected)][ -> <out>=<value>, ...]"
 * Handles, addresses and streams are written in hex as printf's %p does ("0x7f1c2c000b70", a null
 * handle as "(nil)"), sizes, flags and codes in decimal, names (kernel and file names) in double
 * quotes. Values an entry point hands back (allocated address, new handle) follow " -> " on success.
 * Examples:
 *   "cuMemAllocAsync(bytes=80, stream=0x55d0c4a1e2f0) = 0 -> dptr=0x7f3a2c000f40"
 *   "cuModuleGetFunction(module=0x55d0c4a1f000, name=\"missing\") = 500"
 *   "cuMemFreeAsync(dptr=0x7f3a2c000f40, stream=(nil)) = 2 (injected)"
 * An entry point that simgpu does not implement is logged as "<name>() = 801".
 * Logging is on by default; simgpu_reset turns it on again. The log keeps the first 2^20 entries
 * after a reset or clear and drops later ones; simgpu_call_count keeps counting. */
void simgpu_call_log_enable(int enabled);
void simgpu_call_log_clear(void);
size_t simgpu_call_log_size(void);
/* Copies entry `index` (0-based) as a NUL-terminated text into `buffer` (truncated to `capacity`
 * bytes including the NUL) and returns its full length without the NUL; returns 0 and writes nothing
 * for an index beyond the log. */
size_t simgpu_call_log_entry(size_t index, char* buffer, size_t capacity);
/* Number of calls of `name` since the last reset or simgpu_call_log_clear, counted even while the
 * log itself is disabled. */
uint64_t simgpu_call_count(const char* name);

/* Every operation that a stream worker executes (kernel, copy, fill, free, event record) first sleeps
 * this many microseconds, so that missing synchronisation shows up reliably in tests. Default 0. */
void simgpu_set_stream_delay_us(uint32_t microseconds);

/* Live object counts, for checking that releases happen (all contexts). */
uint64_t simgpu_live_streams(void); /* created streams not yet destroyed; default streams excluded */
uint64_t simgpu_live_events(void);
uint64_t simgpu_live_modules(void);
/* Reference count of device `ordinal`'s primary context (retains minus releases). */
int simgpu_primary_ctx_refcount(int ordinal);

/* Size of the worker pool that runs kernel blocks; a value of 0 restores the default: the environment
 * variable KAV_SIM_WORKERS (a count from 1 to 1024; any other text ends the process with a message),
 * else the number of hardware threads, looked up at the first launch after a reset. Takes effect at the
 * next launch. */
void simgpu_set_worker_threads(unsigned threads);
unsigned simgpu_worker_threads(void);

#ifdef __cplusplus
}
#endif

#endif /* SIMGPU_CONTROL_H */
