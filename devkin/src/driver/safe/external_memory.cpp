// External memory, stream capture and the profiler. Unmetered host-side code.
#include "devkin/external_memory.hpp"

#include <unistd.h>

#include <utility>

#include "devkin/result.hpp"
#include "devkin/sys.hpp"
#include "kav/fault.hpp"

namespace devkin::driver {

namespace {}  // namespace

// ---------------------------------------------------------------------------------------------------
// ExternalMemory

ExternalMemory::ExternalMemory(ExternalMemory&& other) noexcept
    : ctx(std::move(other.ctx)),
      external_memory(std::exchange(other.external_memory, nullptr)),
      size(std::exchange(other.size, 0)),
      fd(std::exchange(other.fd, -1)) {}

// Releases the import this object already holds before taking over the other's, since overwriting
// the handle first would lose the one value that can destroy it. The self-assignment test matters
// for the same reason: without it, release() would destroy the handle that is about to be kept.
ExternalMemory& ExternalMemory::operator=(ExternalMemory&& other) noexcept {
  if (this != &other) {
    release();
    ctx = std::move(other.ctx);
    external_memory = std::exchange(other.external_memory, nullptr);
    size = std::exchange(other.size, 0);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

ExternalMemory::~ExternalMemory() { release(); }

// Shared by the destructor and move assignment, neither of which can return an error, so a failure
// is stored in the context. Resetting ctx at the end marks the object as empty and makes a second
// call do nothing.
void ExternalMemory::release() noexcept {
  if (!ctx) return;  // moved from
  ctx->bind_or_defer();
  if (auto r = result::external_memory::destroy_external_memory(external_memory); !r) ctx->store_error(r.error());
  external_memory = nullptr;
  // The descriptor is the driver's now; it is not closed here.
  ctx.reset();
}

// Takes over the descriptor whatever the outcome: both failure paths close it, and after a
// successful import it belongs to the driver. The caller must not close or reuse fd after this
// call. The size is in bytes and later bounds what map_range accepts.
DriverResult<ExternalMemory> import_external_memory(const CudaContext& ctx, int fd, std::uint64_t size) {
  if (auto bound = ctx.bind_to_thread(); !bound) {
    ::close(fd);
    return failure(bound.error());
  }
  auto imported = result::external_memory::import_external_memory_opaque_fd(fd, size);
  if (!imported) {
    ::close(fd);
    return failure(imported.error());
  }
  return ExternalMemory(ctx.share(), *imported, size, fd);
}

// ---------------------------------------------------------------------------------------------------
// MappedBuffer

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : memory(std::move(other.memory)),
      event(std::exchange(other.event, std::nullopt)),
      stream(std::move(other.stream)),
      device_ptr(std::exchange(other.device_ptr, 0)),
      len(std::exchange(other.len, 0)) {}

// Frees the mapped range before the external memory it came from, because the address is valid
// just as long as the import exists. A non-null stream is the sign that this object still owns
// something.
MappedBuffer::~MappedBuffer() {
  if (!stream) return;  // moved from
  // This reference reaches through the stream, so it must not be used after stream.reset() below.
  const CudaContext& ctx = *stream->ctx;
  ctx.bind_or_defer();
  if (event) {
    // Queues the wait on the stream, which orders it behind the work the event recorded. A failed
    // wait is stored and the teardown goes on, so the range is still given back.
    if (auto r = stream->wait(*event); !r) ctx.store_error(r.error());
  }
  if (auto r = result::memory_free(device_ptr); !r) ctx.store_error(r.error());
  // Then the event, the stream and the external memory, each by its own release.
  event.reset();
  stream.reset();
  // Moving the import into a local makes its release run at the end of this body, after the event
  // and the stream have gone.
  ExternalMemory released(std::move(memory));
}

// Maps the bytes from start up to, but not including, end. With a size of 4096, start 1024 and end
// 3072 pass both checks and map 2048 bytes at offset 1024. A bound beyond the size raises a fault,
// while a driver failure comes back as an error.
DriverResult<MappedBuffer> map_range(ExternalMemory memory, std::uint64_t start, std::uint64_t end) {
  if (!(start <= memory.size)) kav::fault("assertion failed: start <= size");
  if (!(end <= memory.size)) kav::fault("assertion failed: end <= size");
  // The subtraction is unsigned, so a reversed range such as start 3072 and end 1024 would wrap to
  // a huge length; it gives 0 instead, and the driver decides what to do with that.
  const std::uint64_t len = end >= start ? end - start : 0;

  // On the failure paths below `memory` goes out of scope, which releases the import.
  auto mapped = result::external_memory::get_mapped_buffer(memory.external_memory, start, len);
  if (!mapped) return failure(mapped.error());

  auto event = memory.ctx->new_event();
  if (!event) {
    // Give the range back rather than leak the mapping; a failure of that is deferred like any
    // release's.
    if (auto r = result::memory_free(*mapped); !r) memory.ctx->store_error(r.error());
    return failure(event.error());
  }
  // Fetched in a statement of its own because it needs memory.ctx, which the move in the next line
  // empties.
  Shared<CudaStream> stream = memory.ctx->default_stream();
  return MappedBuffer(std::move(memory), std::move(*event), std::move(stream), *mapped, len);
}

DriverResult<MappedBuffer> map_all(ExternalMemory memory) {
  // Read before the call, since the order in which arguments are evaluated is unspecified and the
  // move could empty memory first.
  const std::uint64_t size = memory.size;
  return map_range(std::move(memory), 0, size);
}

// ---------------------------------------------------------------------------------------------------
// Stream capture

CudaGraph::CudaGraph(CudaGraph&& other) noexcept
    : stream(std::move(other.stream)),
      cu_graph(std::exchange(other.cu_graph, nullptr)),
      cu_graph_exec(std::exchange(other.cu_graph_exec, nullptr)) {}

// Destroys the executable graph before the graph it was instantiated from. The handles are swapped
// for null as they are taken, and the stream goes last because ctx is reached through it.
CudaGraph::~CudaGraph() {
  if (!stream) return;  // moved from
  const CudaContext& ctx = *stream->ctx;
  if (CUgraphExec exec = std::exchange(cu_graph_exec, nullptr); exec != nullptr) {
    if (auto r = result::graph::exec_destroy(exec); !r) ctx.store_error(r.error());
  }
  if (CUgraph graph = std::exchange(cu_graph, nullptr); graph != nullptr) {
    if (auto r = result::graph::destroy(graph); !r) ctx.store_error(r.error());
  }
  stream.reset();
}

// Runs the executable graph on the stream it was captured from. The graph must not have been moved
// from, as the stream is dereferenced without a test.
DriverResult<void> CudaGraph::launch() const {
  if (auto bound = stream->ctx->bind_to_thread(); !bound) return bound;
  return result::graph::launch(cu_graph_exec, stream->cu_stream);
}

DriverResult<void> begin_capture(const CudaStream& stream, CUstreamCaptureMode mode) {
  if (auto bound = stream.ctx->bind_to_thread(); !bound) return bound;
  return result::stream::begin_capture(stream.cu_stream, mode);
}

// Ends the capture and makes its graph launchable. There are three outcomes: an error, an empty
// optional when the driver reports success with a null graph, and a CudaGraph that owns both
// handles.
DriverResult<std::optional<CudaGraph>> end_capture(const CudaStream& stream, unsigned long long flags) {
  if (auto bound = stream.ctx->bind_to_thread(); !bound) return failure(bound.error());
  auto graph = result::stream::end_capture(stream.cu_stream);
  if (!graph) return failure(graph.error());
  if (*graph == nullptr) return std::optional<CudaGraph>();
  auto exec = result::graph::instantiate(*graph, flags);
  if (!exec) {
    // The captured graph is nobody's after this, so destroy it rather than leak it.
    if (auto r = result::graph::destroy(*graph); !r) stream.ctx->store_error(r.error());
    return failure(exec.error());
  }
  // The graph takes its own share of the stream, which launch() and the destructor both need
  // later.
  return std::optional<CudaGraph>(std::in_place, stream.share(), *graph, *exec);
}

DriverResult<CUstreamCaptureStatus> capture_status(const CudaStream& stream) {
  if (auto bound = stream.ctx->bind_to_thread(); !bound) return failure(bound.error());
  return result::stream::is_capturing(stream.cu_stream);
}

// ---------------------------------------------------------------------------------------------------
// Profiler

DriverResult<void> profiler_start() { return check(sys::culib().cuProfilerStart()); }

DriverResult<void> profiler_stop() { return check(sys::culib().cuProfilerStop()); }

// Stops the profiler at scope exit and drops the status; a caller who needs it uses
// profiler_stop().
Profiler::~Profiler() {
  // Without a loaded driver nothing can have started the profiler, and loading one here could fault
  // inside a destructor.
  if (sys::culib_is_loaded()) (void)sys::culib().cuProfilerStop();
}

}  // namespace devkin::driver
