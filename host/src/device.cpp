/*
 * Opens a CUDA device for one run and carries the challenge's operations out on it: generating,
 * uploading, evaluating and reading back. open() must come first, since it fills the context,
 * stream and module that the other methods share and that the destructor gives up again. Two
 * wrappers carry the error handling: checked() turns a driver status into an error with a context
 * line, and guarded() turns a thrown kav::Fault into one. The public operations run their device
 * calls inside guarded(), so both kinds of failure reach the caller as a kav::Result.
 */
#include "device.hpp"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "devkin/lib.hpp"
#include "devkin/sys.hpp"
#include "kav/fault.hpp"

namespace kav_host {

namespace {

using devkin::driver::CudaContext;
using devkin::driver::DriverResult;

// Takes the driver's result as an rvalue and moves the value out of it, so a result can be passed
// through here only once. A DriverResult<void> has no value to move, hence the separate branch.
// The driver's error stays inside the returned one beneath `what`.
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
  // The body's return type is also this function's, so it has to be a kav::Result that kav::fail()
  // can convert to. Exceptions other than kav::Fault pass through.
  try {
    return body();
  } catch (const kav::Fault& fault) {
    return kav::fail(what + ": " + fault.message());
  }
}

// Fills the few fields named here; the rest of the structure stays zero from its initialisation.
// The first attribute that cannot be read ends the whole query with an error.
kav::Result<cudaDeviceProp> read_properties(const CudaContext& ctx) {
  cudaDeviceProp p{};
  auto name = checked(ctx.name(), "cannot read the device name");
  if (!name) return tl::unexpected(std::move(name.error()));
  // strncpy writes no terminator when the name fills the space, so one byte less than the array is
  // copied and the zeroed last byte ends the string. A longer name is cut.
  std::strncpy(p.name, name->c_str(), sizeof p.name - 1);
  struct Field {
    CUdevice_attribute attribute;
    int* field;
  };
  // A table of attribute and destination lets one loop do the reading and the error check. The
  // pointers lead into the local p, so the table must not outlive this call.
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
  // Unlike the attributes above, this one is optional: if the driver does not give it, the field
  // is 0 and the query still succeeds.
  if (auto value = ctx.attribute(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK)) shared_per_block = *value;
  p.sharedMemPerBlock = static_cast<std::size_t>(shared_per_block);
  return p;
}

// Whether the driver library that the device layer will open is simgpu, which alone exports its test
// controls. The search is the device layer's own (the same names in the same order), made first so
// that a machine without a driver gets one plain line instead of the device layer's fault. The
// library stays open: the device layer opens it again and keeps it.
kav::Result<bool> driver_is_simgpu(const BuildPaths& build) {
  // The first name that dlopen can open settles the answer, even if a later name would lead to
  // simgpu. The order of the candidates therefore matters.
  for (const std::string_view base : devkin::sys::kDriverBaseNames)
    for (const std::string& name : devkin::get_lib_name_candidates(base))
      if (void* library = dlopen(name.c_str(), RTLD_LAZY)) return dlsym(library, "simgpu_reset") != nullptr;
  return kav::fail(
      "no CUDA driver found (no libcuda.so.1 on the library search path, nor another name of the driver library); "
      "for the simulated device, put " +
      build.simulated_driver_folder + " on LD_LIBRARY_PATH");
}

}  // namespace

kav::Result<Device> Device::open(const DeviceOptions& options) {
  return guarded("cannot open the device", [&]() -> kav::Result<Device> {
    auto simgpu = driver_is_simgpu(options.build);
    if (!simgpu) return tl::unexpected(std::move(simgpu.error()));
    // A module path given by the user wins over both built ones, whichever driver was found. Only
    // without one does the driver decide between the simulated and the GPU module.
    const std::string& module_path = !options.module_path.empty() ? options.module_path
                                     : *simgpu                    ? options.build.simulated_module
                                                                  : options.build.gpu_module;
    // Checked here so that a wrong path reads as such, not as a driver failure.
    std::error_code ec;
    // The overload with an error code gives false for a path that cannot be examined. The throwing
    // one would raise an exception that guarded() does not catch.
    if (!std::filesystem::is_regular_file(module_path, ec))
      return kav::fail("kernel module " + module_path + " does not exist (give it with --module)");
    // Filled step by step. A return on a later failure destroys this partly opened object, so the
    // destructor has to cope with a context that was never set.
    Device device;
    auto ctx = checked(CudaContext::new_(static_cast<std::uint64_t>(options.ordinal)),
                       "cannot open device " + std::to_string(options.ordinal));
    if (!ctx) return tl::unexpected(std::move(ctx.error()));
    device.ctx_ = std::move(*ctx);
    // The limit is set before the stream is taken and the module loaded, because it covers only
    // allocations made after this point.
    if (options.memory_limit) device.ctx_->enable_memory_tracking(*options.memory_limit);
    device.stream_ = options.fuel_check ? device.ctx_->fuel_check_stream() : device.ctx_->default_stream();
    auto module = checked(device.ctx_->load_module(devkin::Ptx::from_file(module_path)),
                          "cannot load the kernel module " + module_path);
    if (!module) return tl::unexpected(std::move(module.error()));
    device.module_ = std::move(*module);
    auto properties = read_properties(*device.ctx_);
    if (!properties) return tl::unexpected(std::move(properties.error()));
    device.properties_ = *properties;
    return device;
  });
}

Device::~Device() {
  // The context is empty if open() failed before binding it, and then there is nothing to wait
  // for. A destructor cannot report a failed wait, so the status is dropped.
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

kav::Result<Challenge> Device::upload(const ParsedInstance& instance) const {
  // Needs at least one entry in hyperedge_offsets, or the subtraction wraps around. parse_hmetis()
  // ensures that, and also that there are no more nodes than hyperedges, which keeps each node
  // index within `degrees`.
  const std::size_t num_hyperedges = instance.hyperedge_offsets.size() - 1;
  const std::size_t num_nodes = instance.num_nodes;
  std::vector<std::int32_t> sizes(num_hyperedges);
  // node_degrees has one entry per hyperedge, like a generated instance's; the first num_nodes count.
  std::vector<std::int32_t> degrees(num_hyperedges, 0);
  for (std::size_t e = 0; e < num_hyperedges; ++e) {
    sizes[e] = instance.hyperedge_offsets[e + 1] - instance.hyperedge_offsets[e];
    for (std::int32_t k = instance.hyperedge_offsets[e]; k < instance.hyperedge_offsets[e + 1]; ++k)
      ++degrees[static_cast<std::size_t>(instance.hyperedge_nodes[static_cast<std::size_t>(k)])];
  }
  // Turns the hyperedge lists round into node lists by a counting sort. With hyperedge 0 = {0, 1}
  // and hyperedge 1 = {1}, the degrees are 1 and 2, node_offsets becomes 0, 1, 3 and
  // node_hyperedges becomes 0, 0, 1.
  std::vector<std::int32_t> node_offsets(num_nodes + 1, 0);
  for (std::size_t v = 0; v < num_nodes; ++v) node_offsets[v + 1] = node_offsets[v] + degrees[v];
  std::vector<std::int32_t> node_hyperedges(instance.hyperedge_nodes.size());
  // The next free slot of each node, starting at the node's offset. It is a copy because the loop
  // below advances it while node_offsets must stay as it is for the upload. Hyperedges are visited
  // in rising order, so each node's list comes out sorted.
  std::vector<std::int32_t> fill(node_offsets.begin(), node_offsets.end() - 1);
  for (std::size_t e = 0; e < num_hyperedges; ++e)
    for (std::int32_t k = instance.hyperedge_offsets[e]; k < instance.hyperedge_offsets[e + 1]; ++k)
      node_hyperedges[static_cast<std::size_t>(
          fill[static_cast<std::size_t>(instance.hyperedge_nodes[static_cast<std::size_t>(k)])]++)] =
          static_cast<std::int32_t>(e);

  return guarded("upload faulted", [&]() -> kav::Result<Challenge> {
    Challenge challenge;
    const struct {
      devkin::driver::CudaSlice<std::int32_t>* buffer;
      const std::vector<std::int32_t>* data;
    } buffers[] = {
        {&challenge.hyperedge_sizes, &sizes},
        {&challenge.hyperedge_offsets, &instance.hyperedge_offsets},
        {&challenge.hyperedge_nodes, &instance.hyperedge_nodes},
        {&challenge.node_degrees, &degrees},
        {&challenge.node_offsets, &node_offsets},
        {&challenge.node_hyperedges, &node_hyperedges},
    };
    // The first failed upload ends the loop, and the buffers already filled go with the local
    // challenge.
    for (const auto& b : buffers) {
      auto uploaded = checked(stream_->memcpy_stod(*b.data), "cannot upload the instance");
      if (!uploaded) return tl::unexpected(std::move(uploaded.error()));
      *b.buffer = std::move(*uploaded);
    }
    challenge.seed = instance.seed;
    challenge.num_hyperedges = static_cast<std::uint32_t>(num_hyperedges);
    challenge.num_nodes = instance.num_nodes;
    challenge.num_parts = instance.num_parts;
    challenge.max_part_size = instance.max_part_size;
    challenge.total_connections = static_cast<std::uint32_t>(instance.hyperedge_nodes.size());
    challenge.baseline_connectivity_metric = instance.baseline_connectivity_metric;
    return challenge;
  });
}

kav::Result<std::uint32_t> Device::evaluate(const Challenge& challenge, const Solution& solution) const {
  return guarded("evaluation faulted", [&]() -> kav::Result<std::uint32_t> {
    auto metric = kav_challenges::hypergraph::evaluate_connectivity_metric(challenge, solution, module_, stream_);
    if (metric) return metric;
    // The evaluation's own errors carry no driver code: those are the rules the partition breaks.
    if (metric.error()->find_payload<devkin::driver::DriverError>() != nullptr)
      return kav::fail(kav::Error::context(std::move(metric.error()), "cannot evaluate the partition"));
    // The payload is what lets a caller tell a broken rule from a failed evaluation; the message
    // keeps the rule's own text.
    return kav::fail(kav::Error::with_payload(InvalidPartition{}, metric.error()->to_string()));
  });
}

kav::Result<std::vector<std::int32_t>> Device::download(const devkin::driver::CudaSlice<std::int32_t>& buffer) const {
  return guarded("read-back faulted", [&]() -> kav::Result<std::vector<std::int32_t>> {
    return checked(stream_->memcpy_dtov(buffer), "cannot read the instance back");
  });
}

}  // namespace kav_host
