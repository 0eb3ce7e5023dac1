// What an entry point that simgpu does not implement answers (see gen_stubs.cmake).
#include "core.hpp"

extern "C" int simgpu_stub_call(const char* name) {
  simgpu::Call c(name);
  if (c.injected()) return c.injected_result();
  return c.done(CUDA_ERROR_NOT_SUPPORTED);
}
