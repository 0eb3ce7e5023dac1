// A kernel module for simgpu without kernels: the release tests only load and unload it.
#include "simgpu/module_abi.h"

extern "C" __attribute__((visibility("default"))) const simgpu_module_table* simgpu_module(void) {
  static const simgpu_module_table table{SIMGPU_MODULE_ABI_VERSION, 0, nullptr};
  return &table;
}
