// What kav-host finds in its build tree by default, relative to its own executable.
#pragma once

#include <string>

namespace kav_host {

struct BuildPaths {
  // The kernel module that simgpu loads (a shared object) and the one a CUDA driver loads (a fat binary
  // of PTX and native code); without --module, the host takes the one for the driver it finds.
  std::string simulated_module;
  std::string gpu_module;
  // The folder of simgpu's libcuda.so.1, named when no driver is found.
  std::string simulated_driver_folder;
};

}  // namespace kav_host
