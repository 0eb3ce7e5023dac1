// Contexts, streams, events, modules and kernel handles. Unmetered code: the buffer operations and the
// launch protocol, which are metered, live in their own translation units.
#include "devkin/core.hpp"

#include <string>
#include <utility>
#include <variant>

#include "../../util/text.hpp"
#include "devkin/launch.hpp"
#include "devkin/sys.hpp"
#include "faults.hpp"
#include "kav/fault.hpp"

namespace devkin::driver {

namespace {

using text::result_check_text;

bool is_pending(std::uint32_t code) noexcept { return code != 0 && code != kNoErrorMarker; }

CUlaunchConfig launch_config(const LaunchDims& dims, const CudaStream& stream) {
  CUlaunchConfig config{};
  config.gridDimX = dims.grid_dim.x;
  config.gridDimY = dims.grid_dim.y;
  config.gridDimZ = dims.grid_dim.z;
  config.blockDimX = dims.block_dim.x;
  config.blockDimY = dims.block_dim.y;
  config.blockDimZ = dims.block_dim.z;
  config.sharedMemBytes = dims.shared_mem_bytes;
  config.hStream = stream.cu_stream;
  config.attrs = nullptr;
  config.numAttrs = 0;
  return config;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Context

bool same_context(const CudaContext& a, const CudaContext& b) noexcept {
  return &a == &b || (a.cu_device == b.cu_device && a.cu_ctx == b.cu_ctx && a.ordinal == b.ordinal);
}

DriverResult<void> CudaContext::check_err() const {
  const std::uint32_t old = error_state.exchange(0, std::memory_order_relaxed);
  if (is_pending(old)) return failure(DriverError(old));
  return {};
}

DriverResult<void> CudaContext::bind_to_thread() const {
  if (auto pending = check_err(); !pending) return pending;
  auto current = result::ctx::get_current();
  if (!current) return failure(current.error());
  if (current->has_value() && **current == cu_ctx) return {};
  return result::ctx::set_current(cu_ctx);
}

void CudaContext::store_error(const DriverError& error) const noexcept {
  error_state.store(error.code, std::memory_order_relaxed);
}

void CudaContext::bind_or_defer() const noexcept {
  // A pending code is reported by bind_to_thread and stored straight back, so it survives the caller.
  if (auto bound = bind_to_thread(); !bound) store_error(bound.error());
}

DriverResult<Shared<CudaContext>> CudaContext::new_(std::uint64_t ordinal) {
  if (auto r = result::init(); !r) return failure(r.error());
  auto device = result::device::get(static_cast<int>(static_cast<std::uint32_t>(ordinal)));
  if (!device) return failure(device.error());
  auto primary = result::primary_ctx::retain(*device);
  if (!primary) return failure(primary.error());
  auto pools = result::device::get_attribute(*device, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED);
  if (!pools) {
    // No record exists yet whose release would give the primary context back, so do it here rather
    // than leak a retain on every failed attempt.
    (void)result::primary_ctx::release(*device);
    return failure(pools.error());
  }
  auto* record = new CudaContext();
  record->cu_ctx = *primary;
  record->ordinal = ordinal;
  record->cu_device = *device;
  record->has_async_alloc = *pools > 0;
  auto handle = Shared<CudaContext>::adopt(record);
  // On failure the handle goes here, and its release gives the primary context back.
  if (auto bound = handle->bind_to_thread(); !bound) return failure(bound.error());
  return handle;
}

DriverResult<std::int32_t> CudaContext::device_count() {
  if (auto r = result::init(); !r) return failure(r.error());
  return result::device::get_count();
}

void CudaContext::destroy_shared(CudaContext* last) noexcept {
  last->bind_or_defer();
  if (CUcontext ctx = std::exchange(last->cu_ctx, nullptr); ctx != nullptr) {
    if (auto r = result::primary_ctx::release(last->cu_device); !r) last->store_error(r.error());
  }
  delete last;
}

DriverResult<std::string> CudaContext::name() const {
  if (auto pending = check_err(); !pending) return failure(pending.error());
  return result::device::get_name(cu_device);
}

DriverResult<CUuuid> CudaContext::uuid() const {
  if (auto pending = check_err(); !pending) return failure(pending.error());
  return result::device::get_uuid(cu_device);
}

DriverResult<std::int32_t> CudaContext::attribute(CUdevice_attribute attribute) const {
  if (auto pending = check_err(); !pending) return failure(pending.error());
  return result::device::get_attribute(cu_device, attribute);
}

DriverResult<void> CudaContext::synchronize() const {
  if (auto bound = bind_to_thread(); !bound) return bound;
  return result::ctx::synchronize();
}

DriverResult<void> CudaContext::set_flags(unsigned flags) const {
  if (auto bound = bind_to_thread(); !bound) return bound;
  return result::ctx::set_flags(flags);
}

DriverResult<void> CudaContext::set_blocking_synchronize() const { return set_flags(CU_CTX_SCHED_BLOCKING_SYNC); }

bool CudaContext::is_in_multi_stream_mode() const noexcept { return num_streams.load(std::memory_order_relaxed) != 0; }

bool CudaContext::is_event_tracking() const noexcept { return event_tracking.load(std::memory_order_relaxed); }
void CudaContext::enable_event_tracking() noexcept { event_tracking.store(true, std::memory_order_relaxed); }
void CudaContext::disable_event_tracking() noexcept { event_tracking.store(false, std::memory_order_relaxed); }

DriverResult<CudaEvent> CudaContext::new_event(std::optional<unsigned> flags) const {
  if (auto bound = bind_to_thread(); !bound) return failure(bound.error());
  auto event = result::event::create(flags.value_or(CU_EVENT_DISABLE_TIMING));
  if (!event) return failure(event.error());
  return CudaEvent(share(), *event);
}

void CudaContext::enable_memory_tracking(std::uint64_t limit) noexcept {
  // The first call wins, also when two threads race: only the one that turns the flag on sets a limit.
  bool off = false;
  if (!memory_tracking.compare_exchange_strong(off, true, std::memory_order_release, std::memory_order_relaxed)) return;
  memory_limit.store(limit, std::memory_order_release);
}

std::uint64_t CudaContext::get_host_memory_usage() const {
  auto usage = host_memory_usage.read();
  if (!usage) kav::fault(result_check_text(usage.error().debug()));
  return **usage;
}

// ---------------------------------------------------------------------------------------------------
// Streams

namespace {

Shared<CudaStream> make_stream(Shared<CudaContext> ctx, CUstream cu_stream, std::uint8_t fuel_check) {
  auto* record = new CudaStream();
  record->ctx = std::move(ctx);
  record->cu_stream = cu_stream;
  record->fuel_check = fuel_check;
  return Shared<CudaStream>::adopt(record);
}

}  // namespace

Shared<CudaStream> CudaContext::fuel_check_stream() const { return make_stream(share(), nullptr, 1); }

Shared<CudaStream> CudaContext::default_stream() const { return make_stream(share(), nullptr, 0); }

DriverResult<Shared<CudaStream>> CudaContext::new_stream() const {
  if (auto bound = bind_to_thread(); !bound) return failure(bound.error());
  const std::uint64_t before = num_streams.fetch_add(1, std::memory_order_relaxed);
  // A failed creation gives its count back, so a stream that never existed cannot hold the context in
  // multi-stream mode.
  if (before == 0 && is_event_tracking()) {
    if (auto synced = synchronize(); !synced) {
      num_streams.fetch_sub(1, std::memory_order_relaxed);
      return failure(synced.error());
    }
  }
  auto created = result::stream::create(result::stream::StreamKind::NonBlocking);
  if (!created) {
    num_streams.fetch_sub(1, std::memory_order_relaxed);
    return failure(created.error());
  }
  return make_stream(share(), *created, 0);
}

DriverResult<Shared<CudaStream>> CudaStream::fork() const {
  if (auto bound = ctx->bind_to_thread(); !bound) return failure(bound.error());
  ctx->num_streams.fetch_add(1, std::memory_order_relaxed);
  auto created = result::stream::create(result::stream::StreamKind::NonBlocking);
  if (!created) {
    // As in new_stream: the count goes back down when no stream was made.
    ctx->num_streams.fetch_sub(1, std::memory_order_relaxed);
    return failure(created.error());
  }
  auto forked = make_stream(ctx, *created, 0);
  // On failure the new stream is released here, which lowers the count and destroys it.
  if (auto joined = forked->join(*this); !joined) return failure(joined.error());
  return forked;
}

DriverResult<void> CudaStream::join(const CudaStream& other) const {
  auto event = other.record_event();
  if (!event) return failure(event.error());
  return wait(*event);
}

DriverResult<void> CudaStream::wait(const CudaEvent& event) const {
  if (!same_context(*ctx, *event.ctx)) return failure(DriverError(CUDA_ERROR_INVALID_CONTEXT));
  if (auto bound = ctx->bind_to_thread(); !bound) return bound;
  return result::stream::wait_event(cu_stream, event.cu_event, 0);
}

DriverResult<CudaEvent> CudaStream::record_event(std::optional<unsigned> flags) const {
  auto event = ctx->new_event(flags);
  if (!event) return failure(event.error());
  if (auto recorded = event->record(*this); !recorded) return failure(recorded.error());
  return std::move(*event);
}

DriverResult<void> CudaStream::synchronize() const {
  if (auto bound = ctx->bind_to_thread(); !bound) return bound;
  return result::stream::synchronize(cu_stream);
}

void CudaStream::destroy_shared(CudaStream* last) noexcept {
  const CudaContext& ctx = *last->ctx;
  ctx.bind_or_defer();
  if (last->cu_stream != nullptr) {
    ctx.num_streams.fetch_sub(1, std::memory_order_relaxed);
    if (auto r = result::stream::destroy(last->cu_stream); !r) ctx.store_error(r.error());
  }
  // Dropping the record drops its context reference last.
  delete last;
}

// ---------------------------------------------------------------------------------------------------
// Events

CudaEvent::CudaEvent(CudaEvent&& other) noexcept
    : ctx(std::move(other.ctx)), cu_event(std::exchange(other.cu_event, nullptr)) {}

CudaEvent& CudaEvent::operator=(CudaEvent&& other) noexcept {
  if (this != &other) {
    release();
    ctx = std::move(other.ctx);
    cu_event = std::exchange(other.cu_event, nullptr);
  }
  return *this;
}

CudaEvent::~CudaEvent() { release(); }

void CudaEvent::release() noexcept {
  if (!ctx) return;
  ctx->bind_or_defer();
  // Destroyed also when the binding failed.
  if (auto r = result::event::destroy(std::exchange(cu_event, nullptr)); !r) ctx->store_error(r.error());
  ctx.reset();
}

DriverResult<void> CudaEvent::record(const CudaStream& stream) const {
  if (!same_context(*ctx, *stream.ctx)) return failure(DriverError(CUDA_ERROR_INVALID_CONTEXT));
  if (auto bound = ctx->bind_to_thread(); !bound) return bound;
  return result::event::record(cu_event, stream.cu_stream);
}

DriverResult<void> CudaEvent::synchronize() const {
  if (auto bound = ctx->bind_to_thread(); !bound) return bound;
  return result::event::synchronize(cu_event);
}

DriverResult<float> CudaEvent::elapsed_ms(const CudaEvent& end) const {
  if (!same_context(*ctx, *end.ctx)) return failure(DriverError(CUDA_ERROR_INVALID_CONTEXT));
  if (auto bound = ctx->bind_to_thread(); !bound) return failure(bound.error());
  if (auto r = synchronize(); !r) return failure(r.error());
  if (auto r = end.synchronize(); !r) return failure(r.error());
  return result::event::elapsed(cu_event, end.cu_event);
}

bool CudaEvent::is_complete() const { return result::event::query(cu_event).has_value(); }

// ---------------------------------------------------------------------------------------------------
// SyncOnDrop

SyncOnDrop::SyncOnDrop(SyncOnDrop&& other) noexcept
    : event_(std::exchange(other.event_, nullptr)),
      stream_(std::exchange(other.stream_, nullptr)),
      sync_(other.sync_) {}

SyncOnDrop::~SyncOnDrop() {
  const CudaEvent* event = std::exchange(event_, nullptr);
  const CudaStream* stream = std::exchange(stream_, nullptr);
  if (stream == nullptr) return;
  if (sync_) {
    if (auto r = stream->synchronize(); !r) stream->ctx->store_error(r.error());
  } else if (event != nullptr) {
    if (auto r = event->record(*stream); !r) stream->ctx->store_error(r.error());
  }
}

// ---------------------------------------------------------------------------------------------------
// Modules and kernel handles

DriverResult<CudaFunction> CudaModule::load_function(std::string_view name) const {
  if (const auto nul = name.find('\0'); nul != std::string_view::npos)
    kav::fault(result_check_text(text::nul_error_debug(name, nul)));
  auto function = result::module::get_function(cu_module, std::string(name));
  if (!function) return failure(function.error());
  return CudaFunction{share(), *function};
}

void CudaModule::destroy_shared(CudaModule* last) noexcept {
  const CudaContext& ctx = *last->ctx;
  // With a pending error the binding is skipped and the error stays pending; the unload runs anyway.
  ctx.bind_or_defer();
  if (auto r = result::module::unload(last->cu_module); !r) ctx.store_error(r.error());
  delete last;
}

DriverResult<Shared<CudaModule>> CudaContext::load_module(Ptx ptx) const {
  // Taken over: the container is released on every path when this function returns.
  const Ptx owned = std::move(ptx);
  if (auto bound = bind_to_thread(); !bound) return failure(bound.error());
  DriverResult<CUmodule> loaded = std::visit(
      [](const auto& kind) -> DriverResult<CUmodule> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Ptx::File>) {
          if (!text::is_valid_utf8(kind.path)) kav::fault(kav::kValueCheckFailed);
          if (const auto nul = kind.path.find('\0'); nul != std::string::npos)
            kav::fault(result_check_text(text::nul_error_debug(kind.path, nul)));
          return result::module::load(kind.path);
        } else if constexpr (std::is_same_v<Kind, Ptx::Text>) {
          if (const auto nul = kind.text.find('\0'); nul != std::string::npos)
            kav::fault(result_check_text(text::nul_error_debug(kind.text, nul)));
          return result::module::load_data(kind.text.c_str());
        } else {
          // The driver reads an image up to its own end, with no length, so the NUL must be there.
          if (kind.bytes.empty() || kind.bytes.back() != '\0')
            kav::fault(result_check_text("an image of " + std::to_string(kind.bytes.size()) +
                                         " bytes that does not end with a NUL byte"));
          return result::module::load_data(kind.bytes.data());
        }
      },
      owned.kind);
  if (!loaded) return failure(loaded.error());
  auto* record = new CudaModule();
  record->ctx = share();
  record->cu_module = *loaded;
  return Shared<CudaModule>::adopt(record);
}

DriverResult<std::uint64_t> CudaFunction::occupancy_available_dynamic_smem_per_block(std::uint32_t num_blocks,
                                                                                     std::uint32_t block_size) const {
  auto r = result::occupancy::available_dynamic_shared_mem_per_block(cu_function, static_cast<int>(num_blocks),
                                                                     static_cast<int>(block_size));
  if (!r) return failure(r.error());
  return static_cast<std::uint64_t>(*r);
}

DriverResult<std::uint32_t> CudaFunction::occupancy_max_active_blocks_per_multiprocessor(
    std::uint32_t block_size, std::uint64_t dynamic_smem_size, std::optional<unsigned> flags) const {
  auto r = result::occupancy::max_active_block_per_multiprocessor_with_flags(cu_function, static_cast<int>(block_size),
                                                                             dynamic_smem_size, flags.value_or(0));
  if (!r) return failure(r.error());
  return static_cast<std::uint32_t>(*r);
}

DriverResult<std::uint32_t> CudaFunction::occupancy_max_active_clusters(const LaunchDims& dims,
                                                                        const CudaStream& stream) const {
  const CUlaunchConfig config = launch_config(dims, stream);
  int clusters = 0;
  if (auto r = check(sys::culib().cuOccupancyMaxActiveClusters(&clusters, cu_function, &config)); !r)
    return failure(r.error());
  return static_cast<std::uint32_t>(clusters);
}

DriverResult<std::pair<std::uint32_t, std::uint32_t>> CudaFunction::occupancy_max_potential_block_size(
    CUoccupancyB2DSize block_size_to_dynamic_smem_size, std::uint64_t dynamic_smem_size, std::uint32_t block_size_limit,
    std::optional<unsigned> flags) const {
  auto r = result::occupancy::max_potential_block_size_with_flags(cu_function, block_size_to_dynamic_smem_size,
                                                                  dynamic_smem_size, static_cast<int>(block_size_limit),
                                                                  flags.value_or(0));
  if (!r) return failure(r.error());
  return std::pair{static_cast<std::uint32_t>(r->first), static_cast<std::uint32_t>(r->second)};
}

DriverResult<std::uint32_t> CudaFunction::occupancy_max_potential_cluster_size(const LaunchDims& dims,
                                                                               const CudaStream& stream) const {
  const CUlaunchConfig config = launch_config(dims, stream);
  int size = 0;
  if (auto r = check(sys::culib().cuOccupancyMaxPotentialClusterSize(&size, cu_function, &config)); !r)
    return failure(r.error());
  return static_cast<std::uint32_t>(size);
}

DriverResult<void> CudaFunction::set_attribute(CUfunction_attribute attribute, std::int32_t value) const {
  return result::function::set_function_attribute(cu_function, attribute, value);
}

DriverResult<void> CudaFunction::set_function_cache_config(CUfunc_cache config) const {
  return result::function::set_function_cache_config(cu_function, config);
}

// ---------------------------------------------------------------------------------------------------
// Faults of the buffer operations (see faults.hpp).

namespace detail {

void fault_alloc_budget_lock(const PoisonError& error) { kav::fault(result_check_text(error.debug())); }
void fault_alloc_accounting_lock(const PoisonError& error) { kav::fault(result_check_text(error.debug())); }
void fault_release_read_lock(const PoisonError& error) { kav::fault(result_check_text(error.debug())); }
void fault_release_write_lock(const PoisonError& error) { kav::fault(result_check_text(error.debug())); }
void fault_upload_length() { kav::fault("assertion failed: dst.len() >= src.len()"); }
void fault_clone_length() { kav::fault("assertion failed: dst.len() >= src.len()"); }
void fault_capacity_overflow() { kav::fault("capacity overflow"); }
void fault_buffer_copy(const DriverError& error) { kav::fault(result_check_text(error.debug_text())); }

}  // namespace detail

}  // namespace devkin::driver
