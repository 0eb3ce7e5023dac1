// The host's side of the device: one context on a device, one stream, the kernel module, and the
// challenge operations run on them.
#pragma once

#include <driver_types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "devkin/core.hpp"
#include "files.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/error.hpp"
#include "seed.hpp"

namespace kav_host {

using kav_challenges::hypergraph::Challenge;
using kav_challenges::hypergraph::Solution;

// The payload of an evaluation error that the challenge's rules gave (the partition is invalid), as
// opposed to a failure of the evaluation itself.
struct InvalidPartition {};

struct DeviceOptions {
  // The kernel module; empty: the build's module for the driver found (BuildPaths).
  std::string module_path;
  BuildPaths build;
  int ordinal = 0;
  // Launches on the stream run the fuel finalize step.
  bool fuel_check = true;
  // A device-memory budget in bytes, covering every tracked allocation made afterwards.
  std::optional<std::uint64_t> memory_limit;
};

class Device {
 public:
  // Opens the driver (found through the library search path, as a real driver is), binds device
  // `ordinal`'s primary context and loads the module. No driver on the search path is an Error of one
  // line; the device layer's own faults (a driver lacking an entry point) have written their diagnostic
  // and come back here as an Error.
  static kav::Result<Device> open(const DeviceOptions& options);

  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) = delete;
  // Waits for queued work, then gives up the module, the stream and the context, in that order.
  ~Device();

  kav::Result<Challenge> generate(const Seed& seed, std::uint32_t num_hyperedges) const;
  // An instance read from a file, with its node side (each node's hyperedges in increasing order)
  // built on the host; the seed and counts are the file's.
  kav::Result<Challenge> upload(const ParsedInstance& instance) const;
  // The partition's connectivity metric. A partition that breaks a rule is an InvalidPartition error
  // with the rule's message; a failure of the device or a fault of the device layer is none.
  kav::Result<std::uint32_t> evaluate(const Challenge& challenge, const Solution& solution) const;
  // The instance's hyperedge adjacency on the host.
  kav::Result<std::vector<std::int32_t>> download(const devkin::driver::CudaSlice<std::int32_t>& buffer) const;

  const cudaDeviceProp& properties() const noexcept { return properties_; }
  const devkin::Shared<devkin::driver::CudaContext>& context() const noexcept { return ctx_; }
  const devkin::Shared<devkin::driver::CudaStream>& stream() const noexcept { return stream_; }
  const devkin::Shared<devkin::driver::CudaModule>& module() const noexcept { return module_; }

 private:
  Device() = default;

  devkin::Shared<devkin::driver::CudaContext> ctx_;
  devkin::Shared<devkin::driver::CudaStream> stream_;
  devkin::Shared<devkin::driver::CudaModule> module_;
  cudaDeviceProp properties_{};
};

}  // namespace kav_host
