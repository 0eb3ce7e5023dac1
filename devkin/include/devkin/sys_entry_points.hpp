// The CUDA driver entry points that the device layer binds, one X(name, type) per entry point, in the
// order they are bound (alphabetical by exported symbol name). `name` is the exported symbol that is
// looked up with dlsym (it is stringised, never macro-expanded, for that); `type` is the toolkit's
// function-pointer typedef of exactly that symbol's version (cudaTypedefs.h, cudaProfilerTypedefs.h).
//
// The toolkit is newer than the driver ABI we target, so some names are also macros in cuda.h that
// point at later versions (cuDeviceGetUuid -> cuDeviceGetUuid_v2, cuEventElapsedTime ->
// cuEventElapsedTime_v2). We bind the older symbol all the same; only the C++ member name of the
// table follows the macro, identically at every use, so calling code is unaffected. A driver stand-in
// must export the stringised names below.
//
// This header has no includes, so code that must not see cuda.h (fake drivers in tests) can expand
// the list too.
#pragma once

// clang-format off
#define DEVKIN_DRIVER_ENTRY_POINTS(X)                                                                \
  X(cuCtxGetCurrent, PFN_cuCtxGetCurrent_v4000)                                                    \
  X(cuCtxSetCurrent, PFN_cuCtxSetCurrent_v4000)                                                    \
  X(cuCtxSetFlags, PFN_cuCtxSetFlags_v12010)                                                       \
  X(cuCtxSynchronize, PFN_cuCtxSynchronize_v2000)                                                  \
  X(cuDestroyExternalMemory, PFN_cuDestroyExternalMemory_v10000)                                   \
  X(cuDeviceGet, PFN_cuDeviceGet_v2000)                                                            \
  X(cuDeviceGetAttribute, PFN_cuDeviceGetAttribute_v2000)                                          \
  X(cuDeviceGetCount, PFN_cuDeviceGetCount_v2000)                                                  \
  X(cuDeviceGetName, PFN_cuDeviceGetName_v2000)                                                    \
  X(cuDeviceGetUuid, PFN_cuDeviceGetUuid_v9020)                                                    \
  X(cuDevicePrimaryCtxRelease_v2, PFN_cuDevicePrimaryCtxRelease_v11000)                            \
  X(cuDevicePrimaryCtxRetain, PFN_cuDevicePrimaryCtxRetain_v7000)                                  \
  X(cuDeviceTotalMem_v2, PFN_cuDeviceTotalMem_v3020)                                               \
  X(cuEventCreate, PFN_cuEventCreate_v2000)                                                        \
  X(cuEventDestroy_v2, PFN_cuEventDestroy_v4000)                                                   \
  X(cuEventElapsedTime, PFN_cuEventElapsedTime_v2000)                                              \
  X(cuEventQuery, PFN_cuEventQuery_v2000)                                                          \
  X(cuEventRecord, PFN_cuEventRecord_v2000)                                                        \
  X(cuEventSynchronize, PFN_cuEventSynchronize_v2000)                                              \
  X(cuExternalMemoryGetMappedBuffer, PFN_cuExternalMemoryGetMappedBuffer_v10000)                   \
  X(cuFuncSetAttribute, PFN_cuFuncSetAttribute_v9000)                                              \
  X(cuFuncSetCacheConfig, PFN_cuFuncSetCacheConfig_v3000)                                          \
  X(cuGetErrorName, PFN_cuGetErrorName_v6000)                                                      \
  X(cuGetErrorString, PFN_cuGetErrorString_v6000)                                                  \
  X(cuGraphDestroy, PFN_cuGraphDestroy_v10000)                                                     \
  X(cuGraphExecDestroy, PFN_cuGraphExecDestroy_v10000)                                             \
  X(cuGraphInstantiateWithFlags, PFN_cuGraphInstantiateWithFlags_v11040)                           \
  X(cuGraphLaunch, PFN_cuGraphLaunch_v10000)                                                       \
  X(cuImportExternalMemory, PFN_cuImportExternalMemory_v10000)                                     \
  X(cuInit, PFN_cuInit_v2000)                                                                      \
  X(cuLaunchHostFunc, PFN_cuLaunchHostFunc_v10000)                                                 \
  X(cuLaunchKernel, PFN_cuLaunchKernel_v4000)                                                      \
  X(cuMemAdvise_v2, PFN_cuMemAdvise_v12020)                                                        \
  X(cuMemAllocAsync, PFN_cuMemAllocAsync_v11020)                                                   \
  X(cuMemAllocManaged, PFN_cuMemAllocManaged_v6000)                                                \
  X(cuMemAlloc_v2, PFN_cuMemAlloc_v3020)                                                           \
  X(cuMemFreeAsync, PFN_cuMemFreeAsync_v11020)                                                     \
  X(cuMemFreeHost, PFN_cuMemFreeHost_v2000)                                                        \
  X(cuMemFree_v2, PFN_cuMemFree_v3020)                                                             \
  X(cuMemGetInfo_v2, PFN_cuMemGetInfo_v3020)                                                       \
  X(cuMemHostAlloc, PFN_cuMemHostAlloc_v2020)                                                      \
  X(cuMemPrefetchAsync_v2, PFN_cuMemPrefetchAsync_v12020)                                          \
  X(cuMemcpyDtoDAsync_v2, PFN_cuMemcpyDtoDAsync_v3020)                                             \
  X(cuMemcpyDtoD_v2, PFN_cuMemcpyDtoD_v3020)                                                       \
  X(cuMemcpyDtoHAsync_v2, PFN_cuMemcpyDtoHAsync_v3020)                                             \
  X(cuMemcpyHtoDAsync_v2, PFN_cuMemcpyHtoDAsync_v3020)                                             \
  X(cuMemsetD8Async, PFN_cuMemsetD8Async_v3020)                                                    \
  X(cuMemsetD8_v2, PFN_cuMemsetD8_v3020)                                                           \
  X(cuModuleGetFunction, PFN_cuModuleGetFunction_v2000)                                            \
  X(cuModuleLoad, PFN_cuModuleLoad_v2000)                                                          \
  X(cuModuleLoadData, PFN_cuModuleLoadData_v2000)                                                  \
  X(cuModuleUnload, PFN_cuModuleUnload_v2000)                                                      \
  X(cuOccupancyAvailableDynamicSMemPerBlock, PFN_cuOccupancyAvailableDynamicSMemPerBlock_v10020)   \
  X(cuOccupancyMaxActiveBlocksPerMultiprocessor, PFN_cuOccupancyMaxActiveBlocksPerMultiprocessor_v6050) \
  X(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags,                                          \
    PFN_cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags_v7000)                                \
  X(cuOccupancyMaxActiveClusters, PFN_cuOccupancyMaxActiveClusters_v11070)                         \
  X(cuOccupancyMaxPotentialBlockSize, PFN_cuOccupancyMaxPotentialBlockSize_v6050)                  \
  X(cuOccupancyMaxPotentialBlockSizeWithFlags, PFN_cuOccupancyMaxPotentialBlockSizeWithFlags_v7000) \
  X(cuOccupancyMaxPotentialClusterSize, PFN_cuOccupancyMaxPotentialClusterSize_v11070)             \
  X(cuProfilerStart, PFN_cuProfilerStart_v4000)                                                    \
  X(cuProfilerStop, PFN_cuProfilerStop_v4000)                                                      \
  X(cuStreamAttachMemAsync, PFN_cuStreamAttachMemAsync_v6000)                                      \
  X(cuStreamBeginCapture_v2, PFN_cuStreamBeginCapture_v10010)                                      \
  X(cuStreamCreate, PFN_cuStreamCreate_v2000)                                                      \
  X(cuStreamDestroy_v2, PFN_cuStreamDestroy_v4000)                                                 \
  X(cuStreamEndCapture, PFN_cuStreamEndCapture_v10000)                                             \
  X(cuStreamIsCapturing, PFN_cuStreamIsCapturing_v10000)                                           \
  X(cuStreamSynchronize, PFN_cuStreamSynchronize_v2000)                                            \
  X(cuStreamWaitEvent, PFN_cuStreamWaitEvent_v3020)
// clang-format on
