#include "device.hpp"

#include <cstring>
#include <filesystem>
#include <utility>

#include "kav/fault.hpp"

namespace kav_host {

namespace {

using devkin::driver::CudaContext;
using devkin::driver::DriverResult;

template <class T>
kav::Result<T> checked(DriverResult<T>&& result, const std::string& what) {
  if (!result) return kav::fail(kav::Error::context(devkin::driver::to_error(result.error()), what));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The device-layer faults that the host can meet (no driver found, a driver without an entry point)
// have written their diagnostic already; the host reports them as errors instead of ending.
template <class F>
auto guarded(const std::string& what, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const kav::Fault& fault) {
    return kav::fail(what + ": " + fault.message());
  }
}

kav::Result<cudaDeviceProp> read_properties(const CudaContext& ctx) {
  cudaDeviceProp p{};
  auto name = checked(ctx.name(), "cannot read the device name");
  if (!name) return tl::unexpected(std::move(name.error()));
  std::strncpy(p.name, name->c_str(), sizeof p.name - 1);
  struct Field {
    CUdevice_attribute attribute;
    int* field;
  };
  const Field fields[] = {
      {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, &p.maxThreadsPerBlock},
      {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, &p.maxThreadsDim[0]},
      {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, &p.maxThreadsDim[1]},
      {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, &p.maxThreadsDim[2]},
      {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, &p.maxGridSize[0]},
      {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, &p.maxGridSize[1]},
      {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z, &p.maxGridSize[2]},
      {CU_DEVICE_ATTRIBUTE_WARP_SIZE, &p.warpSize},
      {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, &p.multiProcessorCount},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, &p.major},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, &p.minor},
  };
  for (const Field& f : fields) {
    auto value = checked(ctx.attribute(f.attribute), "cannot read a device attribute");
    if (!value) return tl::unexpected(std::move(value.error()));
    *f.field = *value;
  }
  int shared_per_block = 0;
  if (auto value = ctx.attribute(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK)) shared_per_block = *value;
  p.sharedMemPerBlock = static_cast<std::size_t>(shared_per_block);
  return p;
}

}  // namespace

kav::Result<Device> Device::open(const DeviceOptions& options) {
  return guarded("cannot open the device", [&]() -> kav::Result<Device> {
    // Checked here so that a wrong path reads as such, not as a driver failure.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(options.module_path, ec))
      return kav::fail("kernel module " + options.module_path + " does not exist (give it with --module)");
    Device device;
    auto ctx = checked(CudaContext::new_(static_cast<std::uint64_t>(options.ordinal)),
                       "cannot open device " + std::to_string(options.ordinal));
    if (!ctx) return tl::unexpected(std::move(ctx.error()));
    device.ctx_ = std::move(*ctx);
    if (options.memory_limit) device.ctx_->enable_memory_tracking(*options.memory_limit);
    device.stream_ = options.fuel_check ? device.ctx_->fuel_check_stream() : device.ctx_->default_stream();
    auto module = checked(device.ctx_->load_module(devkin::Ptx::from_file(options.module_path)),
                          "cannot load the kernel module " + options.module_path);
    if (!module) return tl::unexpected(std::move(module.error()));
    device.module_ = std::move(*module);
    auto properties = read_properties(*device.ctx_);
    if (!properties) return tl::unexpected(std::move(properties.error()));
    device.properties_ = *properties;
    return device;
  });
}

Device::~Device() {
  if (ctx_) (void)ctx_->synchronize();
  module_.reset();
  stream_.reset();
  ctx_.reset();
}

kav::Result<Challenge> Device::generate(const Seed& seed, std::uint32_t num_hyperedges) const {
  return guarded("generation faulted", [&]() -> kav::Result<Challenge> {
    const kav_challenges::hypergraph::Track track{num_hyperedges};
    auto challenge = kav_challenges::hypergraph::generate_instance(seed, track, module_, stream_);
    if (!challenge) return kav::fail(kav::Error::context(std::move(challenge.error()), "generation failed"));
    return challenge;
  });
}

kav::Result<std::uint32_t> Device::evaluate(const Challenge& challenge, const Solution& solution) const {
  return guarded("evaluation faulted", [&]() -> kav::Result<std::uint32_t> {
    return kav_challenges::hypergraph::evaluate_connectivity_metric(challenge, solution, module_, stream_);
  });
}

kav::Result<std::vector<std::int32_t>> Device::download(const devkin::driver::CudaSlice<std::int32_t>& buffer) const {
  return guarded("read-back faulted", [&]() -> kav::Result<std::vector<std::int32_t>> {
    return checked(stream_->memcpy_dtov(buffer), "cannot read the instance back");
  });
}

}  // namespace kav_host
