# The CUDA toolkit, found once for the whole tree: its headers (cuda.h, cudaTypedefs.h, the runtime's
# records) are used at build time by the device layer, simgpu and the tests; nothing links against it.
# CMake's own search honours CUDAToolkit_ROOT, CUDA_PATH, nvcc on PATH and /usr/local/cuda, in that order.
find_package(CUDAToolkit QUIET)
if(NOT CUDAToolkit_FOUND OR NOT EXISTS "${CUDAToolkit_INCLUDE_DIRS}/cuda.h")
  message(FATAL_ERROR "no CUDA toolkit found (looked at CUDAToolkit_ROOT, CUDA_PATH, nvcc on PATH and "
                      "/usr/local/cuda): install it, or point CUDAToolkit_ROOT at it")
endif()
set(KAV_CUDA_INCLUDE ${CUDAToolkit_INCLUDE_DIRS})
