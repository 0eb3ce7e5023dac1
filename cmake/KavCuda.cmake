# The CUDA toolkit, found once for the whole tree: its headers (cuda.h, cudaTypedefs.h, the runtime's
# records) are used at build time by the device layer, simgpu and the tests; nothing links against it.
# CMake's own search honours CUDAToolkit_ROOT, CUDA_PATH, nvcc on PATH and /usr/local/cuda, in that order.
find_package(CUDAToolkit QUIET)
if(NOT CUDAToolkit_FOUND OR NOT EXISTS "${CUDAToolkit_INCLUDE_DIRS}/cuda.h")
  message(FATAL_ERROR "no CUDA toolkit found (looked at CUDAToolkit_ROOT, CUDA_PATH, nvcc on PATH and "
                      "/usr/local/cuda): install it, or point CUDAToolkit_ROOT at it")
endif()
set(KAV_CUDA_INCLUDE ${CUDAToolkit_INCLUDE_DIRS})

# The toolkit's compilers for the GPU module (kernels/CMakeLists.txt): nvcc, ptxas and fatbinary.
foreach(tool nvcc ptxas fatbinary)
  string(TOUPPER ${tool} var)
  find_program(KAV_${var} ${tool} HINTS ${CUDAToolkit_BIN_DIR} NO_DEFAULT_PATH)
  if(NOT KAV_${var})
    message(FATAL_ERROR "the CUDA toolkit at ${CUDAToolkit_BIN_DIR} has no ${tool}, which the GPU module needs")
  endif()
endforeach()
